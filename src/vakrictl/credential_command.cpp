/*
 * Implements the vakrictl credential subcommands: list, show, delete, import and issue work
 * against a credential vault, while fetch-jwks needs none. run_credential_command dispatches on
 * the alternative held in cli.command. For vault commands it first opens the vault picked by
 * open_selected_vault, then opens a telemetry span named after the command, and passes both to the
 * matching run_ function. Records become CredentialView values through credential_view, which
 * parses SD-JWT disclosures, and are then rendered as text or JSON. Each run_ function prints its
 * result to stdout, reports failures to stderr through fail, and returns the process exit code.
 */
#include "vakrictl/credential_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_secrets/secret_store.h"
#include "agent_transport_drav/agent_identity.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json_nlohmann.h"
#include "base/utf8.h"
#include "vakri_credential/sd_jwt.h"
#include "vakri_telemetry/lib.h"
#include "vakrictl/credential_issue.h"

namespace vakrictl::credential_command {

namespace vc = vakri_credential;
namespace tel = vakri_telemetry;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view TARGET = "vakrictl::credential_command";

// Returns 1 so callers can write `return fail(...)` and hand back the exit code directly.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

void print(const std::string& text) { std::printf("%s\n", text.c_str()); }

// NotFound yields just the key name; any other store error appends its own text after the name.
std::string store_failure_text(const std::string& name, agent_secrets::SecretStoreError e) {
  if (e == agent_secrets::SecretStoreError::NotFound) return fmt::format("missing VAKRI key: {}", name);
  return fmt::format("missing VAKRI key: {}: {}", name, agent_secrets::to_string(e));
}

// An explicit backend name always wins; otherwise the db and key options decide. SqlCipher needs a
// key, taken from cli.key or from the secret store under cli.key_name. The Keychain backend gets
// no key, so key stays empty for it.
tl::expected<std::unique_ptr<vc::CredentialVault>, std::string> open_selected_vault(const CredentialCli& cli) {
  vc::VaultBackend backend;
  if (cli.backend) {
    auto b = parse_vault_backend(*cli.backend);
    if (!b) return tl::unexpected(b.error());
    backend = *b;
  } else if (!cli.db && !cli.key) {
    backend = secret_store_unavailable() ? vc::VaultBackend::SqlCipher : vc::VaultBackend::Keychain;
  } else {
    // A db path or key given without a backend implies SqlCipher.
    backend = vc::VaultBackend::SqlCipher;
  }
  std::optional<base::SecretString> key;
  if (backend == vc::VaultBackend::SqlCipher) {
    if (cli.key) {
      // An explicitly supplied key must not be empty.
      if (cli.key->empty()) return tl::unexpected(std::string("VAKRI_CREDENTIAL_KEY is empty"));
      key.emplace(*cli.key);
    } else {
      auto store = agent_secrets::open_default_store();
      auto value = store->get(cli.key_name);
      if (!value) return tl::unexpected(store_failure_text(cli.key_name, value.error()));
      // The stored value is raw bytes; it is viewed as text without copying, checked as UTF-8, and
      // only then copied into the SecretString.
      std::string_view text(reinterpret_cast<const char*>(value->data()), value->size());
      if (!base::is_valid_utf8(text)) return tl::unexpected(std::string("the credential vault key is not utf-8"));
      key.emplace(std::string(text));
    }
  }
  auto vault = vc::open_vault(backend, cli.db, key);
  if (!vault) return tl::unexpected(vault.error().to_string());
  return std::move(*vault);
}

// ordered_json keeps insertion order, so fields print in the order written here. expires_at is
// written as null when absent. The disclosed and unreadable keys appear only when set.
ordered_json view_json(const CredentialView& v) {
  ordered_json j;
  j["id"] = v.id;
  j["credential_type"] = v.credential_type;
  j["format"] = v.format;
  j["issuer"] = v.issuer;
  j["agent_did"] = v.agent_did;
  j["created_at"] = v.created_at;
  j["expires_at"] = v.expires_at ? ordered_json(*v.expires_at) : ordered_json(nullptr);
  j["claims"] = v.claims;
  if (v.disclosed) {
    ordered_json list = ordered_json::array();
    for (const auto& d : *v.disclosed) {
      ordered_json e;
      e["name"] = d.name ? ordered_json(*d.name) : ordered_json(nullptr);
      // value_json is JSON text built by credential_view (a compact dump or "null"), so it is
      // parsed back and nests as a JSON value rather than a quoted string.
      e["value"] = ordered_json::parse(d.value_json);
      list.push_back(std::move(e));
    }
    j["disclosed"] = std::move(list);
  }
  if (v.unreadable) j["unreadable"] = *v.unreadable;
  return j;
}

// Credentials are printed to whoever asked; keep control characters in
// stored texts from reaching a terminal raw.
std::string pretty(const ordered_json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }
// One-line form of pretty (indent -1), with the same replace handler so invalid UTF-8 is
// substituted instead of throwing.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Shared by import and issue output, and callers add "status" afterwards. Unlike view_json it
// omits created_at and claims.
nlohmann::json record_summary(const vc::CredentialRecord& r) {
  nlohmann::json j;  // keys sort in byte order
  j["agent_did"] = r.agent_did;
  j["credential_type"] = r.credential_type;
  j["expires_at"] = r.expires_at ? nlohmann::json(*r.expires_at) : nlohmann::json(nullptr);
  j["format"] = r.format;
  j["id"] = r.id;
  j["issuer"] = r.issuer;
  return j;
}

// Views are built without disclosure, so disclosed stays unset and the JSON output omits it.
int run_list(const vc::CredentialVault& vault, const CredentialListArgs& args) {
  auto records = vault.list();
  if (!records) return fail(records.error().to_string());
  std::vector<CredentialView> views;
  for (const auto& r : *records) views.push_back(credential_view(r, false));
  if (args.json) {
    ordered_json arr = ordered_json::array();
    for (const auto& v : views) arr.push_back(view_json(v));
    print(pretty(arr));
  } else {
    print(render_list(views));
  }
  return 0;
}

// The id goes on the span before the lookup, so failed lookups are tagged too. get distinguishes a
// vault error (outer) from a missing record (empty inner optional).
int run_show(const vc::CredentialVault& vault, const CredentialShowArgs& args, tel::Span& span) {
  span.record("credential.id", args.id);
  auto record = vault.get(args.id);
  if (!record) return fail(record.error().to_string());
  if (!*record) return fail(fmt::format("no credential with id {}", args.id));
  auto view = credential_view(**record, args.disclose);
  print(args.json ? view_pretty_json(view) : render_view(view));
  return 0;
}

// The id is recorded before removal. Whatever remove returns is printed under "deleted".
int run_delete(const vc::CredentialVault& vault, const CredentialDeleteArgs& args, tel::Span& span) {
  span.record("credential.id", args.id);
  auto removed = vault.remove(args.id);
  if (!removed) return fail(removed.error().to_string());
  print(compact(nlohmann::json{{"deleted", *removed}}));
  return 0;
}

// The current unix time is passed to import_credential. The span gets the id only once the import
// succeeds, since the id comes from the new record.
int run_import(const vc::CredentialVault& vault, const CredentialImportArgs& args, tel::Span& span) {
  auto text = base::read_text_file(args.file);
  if (!text) return fail(fmt::format("failed to read {}: {}", args.file.string(), text.error()));
  auto now = agent_transport_drav::unix_now();
  if (!now) return fail(now.error());
  auto record = vc::import_credential(vault, *text, *now);
  if (!record) return fail(record.error().to_string());
  span.record("credential.id", record->id);
  auto j = record_summary(*record);
  j["status"] = "imported";
  print(compact(j));
  return 0;
}

// When DID auth is selected, the key comes from the environment and the secret store is not
// touched. Otherwise the secret name is "<prefix>/<agent>/private", e.g. prefix "vakri" and agent
// "a1" give "vakri/a1/private", and its value must be base64 of a 32-byte signing key.
tl::expected<vakri_identity::SigningKey, std::string> load_agent_key(const std::string& prefix, const std::string& agent) {
  if (agent_transport_drav::did_auth_selected()) {
    auto key = agent_transport_drav::did_jwt_agent_key_from_env(agent);
    if (!key) return tl::unexpected(key.error().to_string());
    return std::move(*key);
  }
  std::string name = fmt::format("{}/{}/private", prefix, agent);
  auto store = agent_secrets::open_default_store();
  auto value = store->get(name);
  if (!value) return tl::unexpected(store_failure_text(name, value.error()));
  std::string_view text(reinterpret_cast<const char*>(value->data()), value->size());
  auto decoded = base::encoding::base64_decode(text);
  if (!decoded) return tl::unexpected(fmt::format("the secret {} is not base64", name));
  // The decoded bytes are moved into SecretBytes before use.
  base::SecretBytes bytes(std::move(*decoded));
  auto key = vakri_identity::signing_key_from_bytes(bytes.expose());
  // A parse failure and a wrong length report the same message.
  if (!key || bytes.size() != 32) return tl::unexpected(fmt::format("the secret {} is not a 32-byte signing key", name));
  return std::move(*key);
}

// All agent keys are loaded before any HTTP client is built, so one bad key aborts the run before
// any issuing. Every outcome is printed in one JSON array, and the exit code is 1 if any agent
// failed, even when others succeeded.
int run_issue(const vc::CredentialVault& vault, const CredentialIssueArgs& args, tel::Span& span) {
  namespace ci = credential_issue;
  std::vector<ci::Agent> agents;
  std::set<std::string> seen;
  for (const auto& name : args.agent) {
    // insert reports false for a repeat, so each name is handled once in first-seen order; agents
    // a, b, a yield two entries.
    if (!seen.insert(name).second) continue;
    auto key = load_agent_key(args.key_prefix, name);
    if (!key) return fail(key.error());
    agents.push_back({name, std::move(*key)});
  }
  span.record("credential.agents", static_cast<std::uint64_t>(agents.size()));
  auto client = ci::build_http_client();
  if (!client) return fail(client.error());
  ci::HttpTransport transport(*client);
  ci::SystemClock clock;
  auto outcomes = ci::issue_credentials(*client, transport, vault, agents,
                                        {args.idp, args.client_id, args.email, args.configuration_id}, clock);
  if (!outcomes) return fail(outcomes.error());
  nlohmann::json out = nlohmann::json::array();
  bool failed = false;
  for (const auto& o : *outcomes) {
    nlohmann::json j;
    j["agent"] = o.agent;
    // Each outcome holds either a stored record or an error string.
    if (const auto* r = std::get_if<vc::CredentialRecord>(&o.result)) {
      j.update(record_summary(*r));
      j["status"] = "issued";
    } else {
      j["error"] = std::get<std::string>(o.result);
      j["status"] = "failed";
      failed = true;
    }
    out.push_back(std::move(j));
  }
  print(compact(out));
  return failed ? 1 : 0;
}

// The fetched JWKS is pinned into a fresh registry to check it, its usable keys are counted, and
// then the same text is written to args.out through a temp file that is renamed into place.
int run_fetch_jwks(const CredentialFetchJwksArgs& args) {
  namespace ci = credential_issue;
  auto client = ci::build_http_client();
  if (!client) return fail(client.error());
  ci::HttpTransport transport(*client);
  auto fetched = ci::fetch_issuer_jwks(*client, transport, args.idp);
  if (!fetched) return fail(fetched.error());
  // One text is both checked and written: the document re-serialised
  // compactly with sorted members.
  nlohmann::json doc = base::json::to_nlohmann(fetched->jwks);
  std::string text = compact(doc);
  vc::IssuerKeyRegistry registry;
  if (auto pinned = registry.pin_jwks(fetched->issuer, text, "the JWKS"); !pinned) return fail(pinned.error().to_string());
  std::size_t usable = 0;
  // A key counts as usable only if it is an object with a string kid that the registry resolves
  // for this issuer.
  if (doc.contains("keys") && doc["keys"].is_array()) {
    for (const auto& k : doc["keys"])
      if (k.is_object() && k.contains("kid") && k["kid"].is_string() &&
          registry.key_for(fetched->issuer, k["kid"].get<std::string>()))
        ++usable;
  }
  std::filesystem::path dir = args.out.parent_path();
  // parent_path is empty for a bare file name; "." keeps the temp file in the current directory,
  // beside the target, so rename replaces it in one step.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ".vakri-jwks-XXXXXX").string();
  // mkstemp rewrites the XXXXXX in tmpl in place, so tmpl afterwards names the created file used
  // by unlink and rename.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(fmt::format("failed to create a temp file in {}: {}", dir.string(), base::os_error(errno)));
  std::size_t off = 0;
  // write may be partial, so the loop advances off until all bytes are out; EINTR retries the same
  // chunk.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero return is also treated as failure so the loop cannot spin. errno is saved before
    // close and unlink can overwrite it.
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return fail(fmt::format("failed to write {}: {}", args.out.string(), base::os_error(e)));
    }
    off += static_cast<std::size_t>(n);
  }
  // The conditions short-circuit in order. fsync runs before rename so the content is on disk
  // before it appears under the target name.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmpl.c_str(), args.out.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail(fmt::format("failed to write {}: {}", args.out.string(), base::os_error(e)));
  }
  print(fmt::format("issuer: {}\nusable keys: {}\nwrote: {}", fetched->issuer, usable, args.out.string()));
  return 0;
}

}  // namespace

// Only ASCII A-Z are lowered, so "SQLCipher" and "KEYCHAIN" are accepted. The error echoes the
// lowered name.
tl::expected<vc::VaultBackend, std::string> parse_vault_backend(std::string_view name) {
  std::string lowered(name);
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "sqlcipher") return vc::VaultBackend::SqlCipher;
  if (lowered == "keychain") return vc::VaultBackend::Keychain;
  return tl::unexpected(fmt::format("unknown vault backend: {}", lowered));
}

bool secret_store_unavailable() { return !agent_secrets::open_default_store()->is_available(); }

// A record with an unsupported format or an unparsable token still yields a view, with unreadable
// set and no claims. Claim names come from the disclosures, with unnamed (array element)
// disclosures shown as "<array element>".
CredentialView credential_view(const vc::CredentialRecord& r, bool disclose) {
  CredentialView v{r.id, r.credential_type, r.format, r.issuer, r.agent_did, r.created_at, r.expires_at, {}, {}, {}};
  if (r.format != vc::SD_JWT_FORMAT) {
    v.unreadable = fmt::format("unsupported format {}", r.format);
    return v;
  }
  auto parsed = vc::parse_sd_jwt(r.raw);
  if (!parsed) {
    v.unreadable = parsed.error().to_string();
    return v;
  }
  for (const auto& d : parsed->disclosures) v.claims.push_back(d.name ? *d.name : "<array element>");
  if (disclose) {
    v.disclosed.emplace();
    for (const auto& d : parsed->disclosures) {
      // Re-serialise the disclosed value from its own encoded text so the
      // output is the issuer's JSON, not a reading of it.
      auto bytes = base::encoding::base64url_decode(d.encoded);
      // An SD-JWT disclosure decodes to a JSON array whose last element is the value. The
      // non-throwing parse returns a discarded value on bad input, which is not an array, so the
      // value becomes "null".
      auto arr = nlohmann::json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
      v.disclosed->push_back({d.name, arr.is_array() && !arr.empty() ? compact(arr.back()) : "null"});
    }
  }
  return v;
}

// The claims line shows the unreadable reason, "(none)", or the names joined by ", ". Expiry
// prints as the raw number or "never".
std::string render_view(const CredentialView& v) {
  std::string claims;
  if (v.unreadable) claims = fmt::format("(unreadable: {})", *v.unreadable);
  else if (v.claims.empty()) claims = "(none)";
  else
    for (const auto& c : v.claims) claims += (claims.empty() ? "" : ", ") + c;
  std::string out = fmt::format("{}\n  type:      {}\n  format:    {}\n  issuer:    {}\n  agent:     {}\n  expires:   {}\n  claims:    {}",
                                v.id, v.credential_type, v.format, v.issuer, v.agent_did,
                                v.expires_at ? std::to_string(*v.expires_at) : "never", claims);
  if (v.disclosed) {
    out += "\n  disclosed:";
    for (const auto& d : *v.disclosed) out += fmt::format("\n    {}: {}", d.name ? *d.name : "<array element>", d.value_json);
  }
  return out;
}

std::string render_list(const std::vector<CredentialView>& views) {
  if (views.empty()) return "no credentials";
  std::string out;
  // Views are separated by a blank line.
  for (const auto& v : views) out += (out.empty() ? "" : "\n\n") + render_view(v);
  return out;
}

std::string view_pretty_json(const CredentialView& view) { return pretty(view_json(view)); }

// fetch-jwks is handled before the vault is opened, so it works without any vault key.
int run_credential_command(const CredentialCli& cli) {
  if (const auto* fetch = std::get_if<CredentialFetchJwksArgs>(&cli.command)) return run_fetch_jwks(*fetch);
  auto vault = open_selected_vault(cli);
  if (!vault) return fail(vault.error());
  // Indexed by cli.command.index(), so the order must follow the alternatives of the command
  // variant.
  static constexpr const char* NAMES[] = {"list", "show", "delete", "import", "issue"};
  tel::Span span(tel::Level::Info, TARGET, "vakri.credential.command",
                 {{"credential.command", NAMES[cli.command.index()]}});
  // The span lives until the visit returns, so each run_ function can add attributes to it.
  return std::visit(
      [&](const auto& args) -> int {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, CredentialListArgs>) return run_list(**vault, args);
        else if constexpr (std::is_same_v<T, CredentialShowArgs>) return run_show(**vault, args, span);
        else if constexpr (std::is_same_v<T, CredentialDeleteArgs>) return run_delete(**vault, args, span);
        else if constexpr (std::is_same_v<T, CredentialImportArgs>) return run_import(**vault, args, span);
        else if constexpr (std::is_same_v<T, CredentialIssueArgs>) return run_issue(**vault, args, span);
        else return 1;
      },
      cli.command);
}

}  // namespace vakrictl::credential_command
