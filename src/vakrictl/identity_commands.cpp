/*
 * Carries out the identity commands: DID documents from an OpenPGP certificate, an SSH key or a
 * user's published key, and agent identities derived from a root secret and an agent name. Key
 * material comes from a secret-store entry or a file, and the store entry wins when both are
 * given. Results go to the store under "<prefix>/<name>/..." keys (or "github/<user>/..."), to
 * pretty JSON files, or both, and each command prints its lines only after the writes they report.
 * Verification derives the key again and compares it with the stored public key, DID and optional
 * human binding. Every failure comes back as ready-to-print text.
 */
#include "vakrictl/identity_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agent_secrets/secret_store.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/utf8.h"
#include "vakri_identity/agent.h"
#include "vakri_identity/did_key.h"
#include "vakri_identity/openpgp.h"
#include "vakri_identity/openssh.h"
#include "vakrictl/dispatch.h"
#include "vakrictl/published_keys.h"

namespace vakrictl::identity_commands {

namespace {

using Failure = tl::unexpected<std::string>;
using vakri_identity::ByteView;

// With a missing entry the message is exactly this text; other store errors get the kind appended.
std::string lookup_failed(std::string_view key) { return fmt::format("keychain lookup failed for {}", key); }

// fwrite takes the length, so the whole string is written even if it holds a NUL byte.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Wraps store.get so every lookup reports failures through secret_store_error_message with the
// caller's context.
tl::expected<base::SecretBytes, std::string> get_secret(const agent_secrets::SecretStore& store, std::string_view key,
                                                        const std::string& context) {
  auto v = store.get(key);
  if (!v) return Failure(secret_store_error_message(context, v.error()));
  return std::move(*v);
}

// A value that is present but not UTF-8 fails in secret_to_string, after the lookup itself
// succeeded.
tl::expected<base::SecretString, std::string> get_text(const agent_secrets::SecretStore& store, std::string_view key,
                                                       const std::string& context) {
  auto v = get_secret(store, key, context);
  if (!v) return Failure(v.error());
  return policy_helpers::secret_to_string(v->expose());
}

// The text is stored as its bytes; the error names the key and the store's error kind, whatever
// that kind is.
tl::expected<void, std::string> put(const agent_secrets::SecretStore& store, const std::string& key,
                                    std::string_view value) {
  auto r = store.put(key, base::encoding::as_bytes(value));
  if (!r) return Failure(fmt::format("failed to store secret {}: {}", key, agent_secrets::to_string(r.error())));
  return {};
}

// Created or truncated and written whole; documents are public data.
tl::expected<void, std::string> write_document(const Path& path, const std::string& pretty_json) {
  // The file always ends with one newline after the JSON.
  const std::string content = pretty_json + "\n";
  auto fail = [&](int err) { return Failure(fmt::format("failed to write {}: {}", path.string(), base::os_error(err))); };
  // O_TRUNC replaces an existing file's content; the 0644 mode applies only when the file is
  // created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    // Partial writes continue from done; an interrupted write is retried.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is also reported as a failed write.
  if (::close(fd) != 0) return fail(errno);
  return {};
}

// Turns the library's error into its text so the commands can return it directly.
tl::expected<vakri_identity::DidDocumentOutput, std::string> did_result(ByteView key_material) {
  auto doc = vakri_identity::did_document(key_material);
  if (!doc) return Failure(doc.error().to_string());
  return std::move(*doc);
}

tl::expected<base::SecretBytes, std::string> load_ssh_root_seed(const std::optional<std::string>& key_ref,
                                                                const std::optional<Path>& input,
                                                                const std::optional<std::string>& passphrase_key) {
  // The option named in the missing-input message is --human-secret.
  auto key = read_key_material("--human-secret", key_ref, input);
  if (!key) return Failure(key.error());
  auto passphrase = resolve_ssh_passphrase(passphrase_key);
  if (!passphrase) return Failure(passphrase.error());
  std::optional<std::string_view> pw;
  // Without a passphrase the parser gets nullopt, not an empty string.
  if (*passphrase) pw = (*passphrase)->expose();
  // The seed parsed from the private key, not the raw file, becomes the root secret.
  auto seed = vakri_identity::parse_openssh_private_key(key->expose(), pw);
  if (!seed) return Failure(seed.error().to_string());
  return std::move(*seed);
}

tl::expected<base::SecretBytes, std::string> root_secret(IdentitySource source,
                                                         const std::optional<std::string>& human_key_ref,
                                                         const std::optional<Path>& input,
                                                         const std::optional<std::string>& passphrase_key) {
  // Only the SSH source is parsed; any other source uses the raw material itself as the root.
  if (source == IdentitySource::Ssh) return load_ssh_root_seed(human_key_ref, input, passphrase_key);
  return read_key_material("--human-secret", human_key_ref, input);
}

tl::expected<vakri_identity::SigningKey, std::string> derive_agent_keypair(const base::SecretBytes& root,
                                                                           std::string_view name) {
  auto key = vakri_identity::derive_agent_key(root.expose(), name);
  if (!key) return Failure(key.error().to_string());
  return std::move(*key);
}

// The five store keys that belong to one agent.
struct AgentKeys {
  std::string private_key;
  std::string public_key;
  std::string did;
  std::string diddoc;
  std::string human_did;
};

// Example: prefix "agents" and name "bot" give "agents/bot/private", "agents/bot/public" and so on
// up to "agents/bot/human_did".
AgentKeys agent_keys(const std::string& prefix, const std::string& name) {
  return {fmt::format("{}/{}/private", prefix, name), fmt::format("{}/{}/public", prefix, name),
          fmt::format("{}/{}/did", prefix, name), fmt::format("{}/{}/diddoc", prefix, name),
          fmt::format("{}/{}/human_did", prefix, name)};
}

tl::expected<void, std::string> store_agent_identity(const std::string& prefix, const std::string& name,
                                                     const vakri_identity::SigningKey& key, const std::string& did,
                                                     const std::string& document,
                                                     const std::optional<base::SecretString>& human_did) {
  const AgentKeys keys = agent_keys(prefix, name);
  auto store = agent_secrets::open_default_store();
  // The private seed is stored base64-encoded, and so is the public key; the DID and the document
  // are stored as plain text.
  base::SecretString seed_b64(base::encoding::base64_encode(key.seed()));
  // Writes go in order and stop at the first failure, leaving the entries already written in the
  // store.
  if (auto r = put(*store, keys.private_key, seed_b64.expose()); !r) return r;
  if (auto r = put(*store, keys.public_key, base::encoding::base64_encode(key.public_key())); !r) return r;
  if (auto r = put(*store, keys.did, did); !r) return r;
  if (auto r = put(*store, keys.diddoc, document); !r) return r;
  // Without a human DID the human_did entry is neither written nor cleared.
  if (human_did) {
    if (auto r = put(*store, keys.human_did, human_did->expose()); !r) return r;
  }
  return {};
}

// The human binding line is left to the caller, which alone knows whether one was stored.
void print_stored_lines(const AgentKeys& keys) {
  print_line(fmt::format("Stored private key: {}", keys.private_key));
  print_line(fmt::format("Stored public key: {}", keys.public_key));
  print_line(fmt::format("Stored DID: {}", keys.did));
  print_line(fmt::format("Stored DID Document: {}", keys.diddoc));
}

}  // namespace

// Strips every trailing slash: "agents//" becomes "agents", and "/" becomes empty, which yields
// keys like "/bot/private".
std::string effective_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}

tl::expected<base::SecretBytes, std::string> read_key_material(std::string_view option,
                                                               const std::optional<std::string>& key_ref,
                                                               const std::optional<Path>& input) {
  // A store key wins over --in when both are given.
  if (key_ref) {
    auto store = agent_secrets::open_default_store();
    return get_secret(*store, *key_ref, lookup_failed(*key_ref));
  }
  if (input) {
    const int fd = ::open(input->c_str(), O_RDONLY | O_CLOEXEC);
    auto fail = [&](int err) {
      return Failure(fmt::format("failed to read {}: {}", input->string(), base::os_error(err)));
    };
    if (fd < 0) return fail(errno);
    base::SecretBytes data;
    // Reads in 4096-byte chunks into a stack buffer that is zeroed on both the error path and the
    // success path, so no key bytes stay in it.
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // End of file; an empty file gives empty material without an error here.
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        base::secure_zero(buf, sizeof buf);
        return fail(err);
      }
      data.expose_mut().insert(data.expose_mut().end(), buf, buf + n);
    }
    ::close(fd);
    base::secure_zero(buf, sizeof buf);
    return data;
  }
  // Example: option "--key" gives "missing --key or --in".
  return Failure(fmt::format("missing {} or --in", option));
}

tl::expected<std::optional<base::SecretString>, std::string> resolve_ssh_passphrase(
    const std::optional<std::string>& passphrase_key) {
  // A store entry wins over the environment variable, and its lookup failure is an error.
  if (passphrase_key) {
    auto store = agent_secrets::open_default_store();
    auto text = get_text(*store, *passphrase_key, lookup_failed(*passphrase_key));
    if (!text) return Failure(text.error());
    return std::optional<base::SecretString>(std::move(*text));
  }
  const char* env = std::getenv(SSH_PASSPHRASE_ENV);
  // An unset, empty or non-UTF-8 variable means no passphrase rather than an error.
  if (env == nullptr || *env == '\0' || !base::is_valid_utf8(env)) return std::optional<base::SecretString>();
  return std::optional<base::SecretString>(base::SecretString(env));
}

tl::expected<void, std::string> run_did_from_gpg(const DidFromGpgArgs& args) {
  auto cert = read_key_material("--key", args.key_ref, args.input);
  if (!cert) return Failure(cert.error());
  // The certificate bytes must yield an Ed25519 key; otherwise the library's error text is
  // returned.
  auto key = vakri_identity::ed25519_key_from_openpgp_cert(cert->expose());
  if (!key) return Failure(key.error().to_string());
  auto doc = did_result(*key);
  if (!doc) return Failure(doc.error());
  // The document file is written before any line is printed, so a failed write prints nothing.
  if (auto w = write_document(args.out_file, doc->pretty()); !w) return w;
  print_line(fmt::format("DID: {}", doc->did));
  print_line(fmt::format("Verification Method ID: {}", doc->verification_method_id));
  print_line(fmt::format("Wrote DID Document: {}", args.out_file.string()));
  return {};
}

tl::expected<void, std::string> run_did_from_ssh(const DidFromSshArgs& args) {
  auto material = read_key_material("--key", args.key_ref, args.input);
  if (!material) return Failure(material.error());
  // Which kind of key it is is read from the text; bytes that are not UTF-8
  // become replacement characters, as for any text of unknown encoding.
  const base::SecretString text(base::to_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(material->data()), material->size())));
  vakri_identity::PublicKey public_key{};
  // Any text holding this marker is treated as a private key, and everything else as a public key
  // line.
  if (text.expose().find("OPENSSH PRIVATE KEY") != std::string::npos) {
    // The passphrase is looked up only for a private key.
    auto passphrase = resolve_ssh_passphrase(args.passphrase_secret);
    if (!passphrase) return Failure(passphrase.error());
    std::optional<std::string_view> pw;
    if (*passphrase) pw = (*passphrase)->expose();
    // The private key parser gets the raw bytes, not the lossy text.
    auto key = vakri_identity::public_key_from_openssh_private_key(material->expose(), pw);
    if (!key) return Failure(key.error().to_string());
    public_key = *key;
  } else {
    auto key = vakri_identity::parse_ssh_public_key(text.expose());
    if (!key) return Failure(key.error().to_string());
    public_key = *key;
  }
  auto doc = did_result(public_key);
  if (!doc) return Failure(doc.error());
  if (auto w = write_document(args.out_file, doc->pretty()); !w) return w;
  // Unlike from-gpg, the written path is printed before the DID lines.
  print_line(fmt::format("Wrote DID Document: {}", args.out_file.string()));
  print_line(fmt::format("DID: {}", doc->did));
  print_line(fmt::format("Verification Method ID: {}", doc->verification_method_id));
  return {};
}

tl::expected<void, std::string> run_did_from_github(const DidFromGitHubArgs& args) {
  // Fetches the user's published key of the given type; its error text is passed on unchanged.
  auto key = published_keys::published_key(args.user, args.key_type);
  if (!key) return Failure(key.error());
  auto doc = did_result(*key);
  if (!doc) return Failure(doc.error());
  const std::string pretty = doc->pretty();
  // These keys are fixed under github/<user>/ and ignore any prefix.
  const std::string did_key = fmt::format("github/{}/did", args.user);
  const std::string doc_key = fmt::format("github/{}/diddoc", args.user);
  {
    // The store is written before the optional file, so a failing file write leaves both entries
    // stored.
    auto store = agent_secrets::open_default_store();
    if (auto r = put(*store, did_key, doc->did); !r) return r;
    if (auto r = put(*store, doc_key, pretty); !r) return r;
  }
  if (args.out_file) {
    if (auto w = write_document(*args.out_file, pretty); !w) return w;
  }
  print_line(fmt::format("DID: {}", doc->did));
  print_line(fmt::format("Verification Method ID: {}", doc->verification_method_id));
  print_line(fmt::format("Stored DID in secret key: {}", did_key));
  print_line(fmt::format("Stored DID Document in secret key: {}", doc_key));
  if (args.out_file) print_line(fmt::format("Wrote DID Document: {}", args.out_file->string()));
  return {};
}

tl::expected<void, std::string> run_derive_agent_did(const DeriveAgentDidArgs& args) {
  // Here the missing-input message names --secret.
  auto root = read_key_material("--secret", args.key_ref, args.input);
  if (!root) return Failure(root.error());
  auto key = derive_agent_keypair(*root, args.agent_name);
  if (!key) return Failure(key.error());
  auto doc = did_result(key->public_key());
  if (!doc) return Failure(doc.error());
  const std::string pretty = doc->pretty();
  const std::string prefix = effective_prefix(args.prefix);
  // This command never stores a human binding.
  if (auto r = store_agent_identity(prefix, args.agent_name, *key, doc->did, pretty, std::nullopt); !r) return r;
  if (args.out_file) {
    if (auto w = write_document(*args.out_file, pretty); !w) return w;
  }
  print_line(fmt::format("DID: {}", doc->did));
  print_line(fmt::format("Verification Method ID: {}", doc->verification_method_id));
  print_stored_lines(agent_keys(prefix, args.agent_name));
  if (args.out_file) print_line(fmt::format("Wrote DID Document: {}", args.out_file->string()));
  return {};
}

tl::expected<void, std::string> run_derive_agent_identity(const DeriveAgentIdentityArgs& args) {
  auto root = root_secret(args.source, args.human_key_ref, args.input, args.ssh_passphrase_secret);
  if (!root) return Failure(root.error());
  std::optional<base::SecretString> human_did;
  // The human DID is read once, before any agent, and bound to every agent of the run.
  if (args.human_did_key) {
    auto store = agent_secrets::open_default_store();
    auto text = get_text(*store, *args.human_did_key, lookup_failed(*args.human_did_key));
    if (!text) return Failure(text.error());
    human_did = std::move(*text);
  }
  const std::string prefix = effective_prefix(args.prefix);
  if (args.out_dir) {
    std::error_code ec;
    // An existing directory is not an error; the directory is made before any agent is handled.
    std::filesystem::create_directories(*args.out_dir, ec);
    if (ec) return Failure(fmt::format("failed to create {}: {}", args.out_dir->string(), base::os_error(ec.value())));
  }
  // Agents are handled in order and the first failure stops the run, leaving earlier agents
  // stored, written and printed; an empty list succeeds with no output.
  for (const auto& name : args.agent_names) {
    auto key = derive_agent_keypair(*root, name);
    if (!key) return Failure(key.error());
    auto doc = did_result(key->public_key());
    if (!doc) return Failure(doc.error());
    const std::string pretty = doc->pretty();
    // With no_store set and no out_dir, the identity is only printed.
    if (!args.no_store) {
      if (auto r = store_agent_identity(prefix, name, *key, doc->did, pretty, human_did); !r) return r;
    }
    if (args.out_dir) {
      // Example: name "bot" gives "<out_dir>/bot.did.json".
      const Path file = *args.out_dir / fmt::format("{}.did.json", name);
      if (auto w = write_document(file, pretty); !w) return w;
      print_line(fmt::format("Wrote DID Document: {}", file.string()));
    }
    print_line(fmt::format("Agent: {}", name));
    print_line(fmt::format("DID: {}", doc->did));
    print_line(fmt::format("Verification Method ID: {}", doc->verification_method_id));
    if (!args.no_store) {
      const AgentKeys keys = agent_keys(prefix, name);
      print_stored_lines(keys);
      if (human_did) print_line(fmt::format("Stored human binding: {}", keys.human_did));
    }
  }
  return {};
}

tl::expected<void, std::string> run_verify_agent_identity(const VerifyAgentIdentityArgs& args) {
  auto root = root_secret(args.source, args.human_key_ref, args.input, args.ssh_passphrase_secret);
  if (!root) return Failure(root.error());
  auto key = derive_agent_keypair(*root, args.agent_name);
  if (!key) return Failure(key.error());
  auto doc = did_result(key->public_key());
  if (!doc) return Failure(doc.error());

  const std::string prefix = effective_prefix(args.prefix);
  const AgentKeys keys = agent_keys(prefix, args.agent_name);
  // Explicit keys override the defaults under the prefix; the human binding key below always uses
  // the default.
  const std::string public_key_key = args.public_key_key.value_or(keys.public_key);
  const std::string did_key = args.did_key.value_or(keys.did);

  auto store = agent_secrets::open_default_store();
  auto stored_public = get_text(*store, public_key_key, lookup_failed(public_key_key));
  if (!stored_public) return Failure(stored_public.error());
  // The stored public key must be base64 text, as store_agent_identity writes it.
  auto decoded = base::encoding::base64_decode(stored_public->expose());
  if (!decoded) return Failure(fmt::format("failed to decode {}: {}", public_key_key, decoded.error()));
  // The four-iterator std::equal also fails when the lengths differ.
  if (!std::equal(decoded->begin(), decoded->end(), key->public_key().begin(), key->public_key().end()))
    return Failure(std::string("agent public key mismatch: derived key does not match stored key"));

  auto stored_did = get_text(*store, did_key, lookup_failed(did_key));
  if (!stored_did) return Failure(stored_did.error());
  // The DID must match exactly, byte for byte.
  if (stored_did->expose() != doc->did)
    return Failure(std::string("agent DID mismatch: derived DID does not match stored DID"));

  if (args.require_human_binding || args.human_did_key) {
    // A missing binding reports just this message; the binding is checked whenever it is required
    // or an expected human DID is named.
    auto bound = get_text(*store, keys.human_did, fmt::format("missing human binding at {}", keys.human_did));
    if (!bound) return Failure(bound.error());
    if (args.human_did_key) {
      auto expected = get_text(*store, *args.human_did_key, lookup_failed(*args.human_did_key));
      if (!expected) return Failure(expected.error());
      // Both values are compared as exact text.
      if (bound->expose() != expected->expose())
        return Failure(std::string("human binding mismatch: agent bound DID does not match expected human DID"));
    }
  }

  // Printed only after every check passed.
  print_line("verified: true");
  print_line(fmt::format("agent: {}", args.agent_name));
  print_line(fmt::format("stored_public_key: {}", public_key_key));
  print_line(fmt::format("stored_did: {}", did_key));
  print_line(fmt::format("derived_did: {}", doc->did));
  return {};
}

}  // namespace vakrictl::identity_commands
