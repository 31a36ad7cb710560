/*
 * Turns command-line entries and matching policy-file rules into a delivery plan, then carries
 * that plan out for one child command. plan_delivery resolves the launched program and each rule's
 * program to canonical paths. It appends only the rules whose path matches, after checking any
 * pinned executable digest and the shape of secret-policy rules. prepare_protocol then checks the
 * plan's KEY=NAME, NAME=PROGRAM and NAME=ENV strings against each other and against the launched
 * program, reads each secret from the default store and turns it into a readable descriptor with
 * deliver. The caller must close the returned descriptors, through close_handles.
 */
#include "vakrictl/trusted_secret_delivery.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "agent_secrets/secret_store.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/utf8.h"

namespace fs = std::filesystem;

namespace vakrictl::trusted_secret_delivery {
namespace {

using vakri_sandbox::ChildCommand;
using vakri_sandbox::SecretAction;

// Splits at the first '=', so a value may itself hold '=', and an empty key or value gives
// nullopt: "a=b=c" gives ("a", "b=c"), while "=x" and "x=" give nullopt.
std::optional<std::pair<std::string, std::string>> split_entry(const std::string& entry) {
  auto eq = entry.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) return std::nullopt;
  return std::pair{entry.substr(0, eq), entry.substr(eq + 1)};
}

std::string os_text(const std::error_code& ec) { return base::os_error(ec.value()); }

// Relative programs are resolved against the command's own working directory when it has one, else
// against this process's current directory.
tl::expected<fs::path, std::string> command_base(const ChildCommand& command) {
  if (command.working_directory) return *command.working_directory;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return tl::unexpected(os_text(ec));
  return cwd;
}

// Both resolvers share command_base, so the launched program and every policy rule program are
// resolved from the same directory; only the error prefix differs.
tl::expected<fs::path, std::string> resolve_launched_command(const ChildCommand& command) {
  auto base = command_base(command);
  if (!base) return tl::unexpected(base.error());
  auto resolved = resolve_program(command.program, *base);
  if (!resolved) return tl::unexpected(fmt::format("failed to resolve launched command: {}", resolved.error()));
  return resolved;
}

tl::expected<fs::path, std::string> resolve_policy_program(const ChildCommand& command, const std::string& program) {
  auto base = command_base(command);
  if (!base) return tl::unexpected(base.error());
  auto resolved = resolve_program(program, *base);
  if (!resolved)
    return tl::unexpected(fmt::format("failed to resolve policy program {}: {}", program, resolved.error()));
  return resolved;
}

// Compares component by component with no normalisation of its own; every caller passes paths that
// came back from resolve_program, which are canonical.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A missing key gets the short message; every other store error has its text appended.
std::string lookup_error(const std::string& key, agent_secrets::SecretStoreError e) {
  if (e == agent_secrets::SecretStoreError::NotFound) return fmt::format("keychain lookup failed for {}", key);
  return fmt::format("keychain lookup failed for {}: {}", key, agent_secrets::to_string(e));
}

// A descriptor that yields exactly `value` and then end of file. A pipe is
// grown to hold the value; one larger than any pipe may be goes into a
// sealed memory file opened read-only, which reads the same way.
tl::expected<int, std::string> deliver(const base::SecretBytes& value) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(base::os_error(errno));
  if (value.size() > 0) {
    // The pipe is grown only when its current capacity is below the value's size, and the request
    // is capped at INT32_MAX because fcntl takes an int.
    int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity >= 0 && static_cast<std::size_t>(capacity) < value.size())
      capacity = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(value.size(), INT32_MAX)));
    // If the pipe cannot hold the whole value, the write loop below would block with no reader
    // yet, so the pipe is dropped for a memory file whose writes do not wait on a reader.
    if (capacity < 0 || static_cast<std::size_t>(capacity) < value.size()) {
      ::close(fds[0]);
      ::close(fds[1]);
      int mem = ::memfd_create("vakri-trusted-secret", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (mem < 0) return tl::unexpected(base::os_error(errno));
      // fds[0] == -1 marks the memory-file path for the code after the write loop.
      fds[0] = -1;
      fds[1] = mem;
    }
  }
  // Writes may be partial, so the loop advances by what each call took; EINTR is retried, and a
  // write of zero bytes is reported as EIO.
  std::size_t done = 0;
  while (done < value.size()) {
    ssize_t n = ::write(fds[1], value.data() + done, value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      if (fds[0] >= 0) ::close(fds[0]);
      ::close(fds[1]);
      return tl::unexpected(base::os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fds[0] < 0) {
    // Memory file: seal it and hand out a read-only descriptor at offset 0.
    ::fcntl(fds[1], F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    // Opening through /proc gives a new read-only open file with its own offset at 0, independent
    // of the writer's offset, which sits at the end.
    fds[0] = ::open(fmt::format("/proc/self/fd/{}", fds[1]).c_str(), O_RDONLY | O_CLOEXEC);
    // errno is saved before close can change it.
    int err = errno;
    ::close(fds[1]);
    if (fds[0] < 0) return tl::unexpected(base::os_error(err));
    return fds[0];
  }
  ::close(fds[1]);
  return fds[0];
}

}  // namespace

// An absolute path is canonicalised as it stands, a path of two or more components such as
// "bin/tool" or "./tool" is taken relative to base, and a single name is searched on PATH; every
// success is canonical, with symlinks resolved.
tl::expected<fs::path, std::string> resolve_program(const std::string& program, const fs::path& base) {
  fs::path p(program);
  std::error_code ec;
  auto canonical = [&](const fs::path& candidate) -> tl::expected<fs::path, std::string> {
    fs::path c = fs::canonical(candidate, ec);
    if (ec) return tl::unexpected(os_text(ec));
    return c;
  };
  if (p.is_absolute()) return canonical(p);
  if (std::distance(p.begin(), p.end()) >= 2) return canonical(base / p);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return tl::unexpected(std::string("PATH is not set"));
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry stands for the current directory: with PATH "/bin::/usr/bin" and program
    // cat, the candidates are /bin/cat, ./cat, /usr/bin/cat.
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / p;
    // The first candidate that exists wins, executable or not, and a failure to canonicalise it is
    // returned rather than trying later entries.
    if (fs::exists(candidate, ec)) return canonical(candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return tl::unexpected(fmt::format("{} was not found on PATH", program));
}

// Surrounding ASCII whitespace is trimmed first; then exactly 64 hex digits of either case are
// required, and the error names the first bad pair.
tl::expected<std::array<std::uint8_t, 32>, std::string> parse_sha256_hex(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 64) return tl::unexpected(std::string("expected 64 hex characters"));
  std::array<std::uint8_t, 32> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return tl::unexpected(fmt::format("invalid hex byte '{}'", text.substr(2 * i, 2)));
    // Each pair becomes one byte, high digit first: "a5" gives 10*16+5 = 165.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Streams the file through the hash in 8 KiB reads, retrying on EINTR; a read of 0 ends the loop.
tl::expected<std::array<std::uint8_t, 32>, std::string> sha256_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(base::os_error(errno));
  base::crypto::Sha256 hash;
  std::uint8_t buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(base::os_error(err));
    }
    if (n == 0) break;
    hash.update(base::crypto::ByteView(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hash.finish();
}

// A name that is not UTF-8 never counts as a relay. Otherwise the name is ASCII-lowercased and
// loses its last extension unless that dot is the leading one: "Python3.12" becomes "python3" and
// matches the python prefix, "bash.exe" becomes "bash", and "bashful" matches nothing.
bool is_relay_binary(const fs::path& resolved) {
  std::string name = resolved.filename().string();
  if (!base::is_valid_utf8(name)) return false;
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  for (const char* exact : {"sh", "zsh", "ksh", "env", "bash", "dash", "fish", "osascript"})
    if (name == exact) return true;
  // A prefix match takes versioned names such as python3 or nodejs, and also any other name that
  // starts with these letters.
  for (const char* prefix : {"python", "node", "ruby", "perl", "php", "lua"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

tl::expected<DeliveryPlan, std::string> plan_delivery(const ChildCommand& command, const CliEntries& cli,
                                                      const vakri_sandbox::PolicyFile& file) {
  // Command-line entries come first, in their order, and the entries of matching rules are
  // appended after them.
  DeliveryPlan plan;
  plan.injection_entries = cli.inject_keychain;
  plan.trusted_entries = cli.trusted_secret;
  plan.consumer_mappings = cli.trusted_secret_exec;
  plan.handle_mappings = cli.trusted_secret_fd_env;

  // The launched command is resolved only when a rule has to be matched
  // against it: a program that cannot be found is otherwise the launch's
  // own failure to report.
  const bool has_rules = !file.process_inject_keychain.empty() || !file.process_trusted_secret.empty() ||
                         !file.process_secret_policy.empty();
  if (!has_rules) return plan;
  auto launched = resolve_launched_command(command);
  if (!launched) return tl::unexpected(launched.error());

  // Yields an empty optional when the rule's program resolves elsewhere and the canonical path on
  // a match; a rule program that cannot be resolved fails the whole plan even if it would not have
  // matched.
  auto applies = [&](const std::string& program) -> tl::expected<std::optional<fs::path>, std::string> {
    auto resolved = resolve_policy_program(command, program);
    if (!resolved) return tl::unexpected(resolved.error());
    if (!same_path(*resolved, *launched)) return std::optional<fs::path>{};
    return std::optional<fs::path>{*resolved};
  };

  for (const auto& rule : file.process_inject_keychain) {
    auto match = applies(rule.program);
    if (!match) return tl::unexpected(match.error());
    // Injection rules become KEY=ENV entries.
    if (*match) plan.injection_entries.push_back(rule.key + "=" + rule.env);
  }
  for (const auto& rule : file.process_trusted_secret) {
    auto match = applies(rule.program);
    if (!match) return tl::unexpected(match.error());
    if (!*match) continue;
    // A pinned digest is parsed before any hashing, then compared in constant time with the hash
    // of the resolved executable as it is on disk at this moment.
    if (rule.exec_sha256) {
      auto pinned = parse_sha256_hex(*rule.exec_sha256);
      if (!pinned)
        return tl::unexpected(
            fmt::format("process trusted secret '{}' has invalid exec_sha256: {}", rule.key, pinned.error()));
      auto actual = sha256_file(**match);
      if (!actual)
        return tl::unexpected(
            fmt::format("process trusted secret '{}' executable could not be hashed: {}", rule.key, actual.error()));
      if (!base::crypto::constant_time_equal(*pinned, *actual))
        return tl::unexpected(
            fmt::format("process trusted secret '{}' exec_sha256 does not match current executable", rule.key));
    }
    // One rule yields three entries tied by its name: KEY=NAME, NAME=canonical path and NAME=ENV,
    // which prepare_protocol joins back together.
    plan.trusted_entries.push_back(rule.key + "=" + rule.name);
    plan.consumer_mappings.push_back(rule.name + "=" + (*match)->string());
    plan.handle_mappings.push_back(rule.name + "=" + rule.fd_env);
  }
  for (const auto& rule : file.process_secret_policy) {
    auto match = applies(rule.program);
    if (!match) return tl::unexpected(match.error());
    if (!*match) continue;
    const std::string& s = rule.secret;
    // The checks below run in this order, and the first failure is returned.
    bool delegate = std::find(rule.actions.begin(), rule.actions.end(), SecretAction::DelegateToChild) !=
                    rule.actions.end();
    if (rule.actions.empty())
      return tl::unexpected(fmt::format("process secret policy for '{}' must declare at least one action", s));
    if (delegate && rule.children.empty())
      return tl::unexpected(
          fmt::format("process secret policy for '{}' uses delegate-to-child but does not declare any children", s));
    if (!rule.child_sha256.empty() && rule.child_sha256.size() != rule.children.size())
      return tl::unexpected(fmt::format("process secret policy for '{}' declares {} child sha256 values for {} children",
                                        s, rule.child_sha256.size(), rule.children.size()));
    if (delegate && (!rule.name || rule.name->empty()))
      return tl::unexpected(
          fmt::format("process secret policy for '{}' uses delegate-to-child but does not declare a name", s));
    if (delegate && (!rule.fd_env || rule.fd_env->empty()))
      return tl::unexpected(
          fmt::format("process secret policy for '{}' uses delegate-to-child but does not declare fd_env", s));
    if (!delegate && !rule.children.empty())
      return tl::unexpected(
          fmt::format("process secret policy for '{}' declares children without delegate-to-child", s));
    // A delegating rule that passed every check above is still refused, so only non-delegating
    // rules reach the plan.
    if (delegate)
      return tl::unexpected(fmt::format(
          "process secret policy for '{}' uses delegate-to-child, which is not supported on this platform", s));
    // children and child_digests stay empty, while name and fd_env are copied as given.
    plan.secret_policy_entries.push_back(SecretPolicyEntry{s, rule.actions, {}, {}, rule.name, rule.fd_env});
  }
  return plan;
}

void close_handles(std::vector<int>& handles) {
  for (int& fd : handles) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

tl::expected<std::vector<int>, std::string> prepare_protocol(ChildCommand& command, const DeliveryPlan& plan) {
  // delegates is true when any planned secret-policy entry delegates to a child.
  bool delegates = false;
  for (const auto& e : plan.secret_policy_entries)
    delegates = delegates ||
                std::find(e.actions.begin(), e.actions.end(), SecretAction::DelegateToChild) != e.actions.end();
  // With no trusted entries and no delegation, the command is left untouched and the launched
  // program is never resolved, so neither a relay nor an unresolvable program is refused here.
  if (plan.trusted_entries.empty() && !delegates) return std::vector<int>{};

  auto launched = resolve_launched_command(command);
  if (!launched) return tl::unexpected(launched.error());
  // The relay check looks only at the launched program; the consumer mappings are then required to
  // resolve to that same path.
  if (is_relay_binary(*launched))
    return tl::unexpected(fmt::format("trusted secret target '{}' is a relay binary; use a direct trusted consumer",
                                      launched->string()));

  std::map<std::string, fs::path> consumers;
  for (const auto& entry : plan.consumer_mappings) {
    auto kv = split_entry(entry);
    if (!kv) return tl::unexpected(std::string("trusted-secret-exec must be in NAME=PROGRAM format"));
    // Consumer programs are resolved against this process's current directory, not the command's
    // working directory.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return tl::unexpected(os_text(ec));
    auto resolved = resolve_program(kv->second, cwd);
    if (!resolved)
      return tl::unexpected(fmt::format("invalid trusted executable {}: {}", kv->second, resolved.error()));
    // A NAME may map to only one program, and a second mapping is refused even when it is
    // identical.
    if (!consumers.emplace(kv->first, *resolved).second)
      return tl::unexpected(fmt::format("trusted-secret-exec has duplicate mapping for '{}'", kv->first));
  }
  std::map<std::string, std::string> handle_envs;
  for (const auto& entry : plan.handle_mappings) {
    auto kv = split_entry(entry);
    if (!kv) return tl::unexpected(std::string("trusted-secret-fd-env must be in NAME=ENV format"));
    if (!handle_envs.emplace(kv->first, kv->second).second)
      return tl::unexpected(fmt::format("trusted-secret-fd-env must be in NAME=ENV format: duplicate mapping for '{}'",
                                        kv->first));
  }

  // Every refusal above happens before the store is opened or the command changed; from here on,
  // the command carries the protocol variable even if a later entry is refused.
  auto store = agent_secrets::open_default_store();
  command.set_env(std::string(PROTOCOL_ENV), std::string(PROTOCOL_NAME));

  std::vector<int> handles;
  std::vector<std::string> handle_texts;
  std::vector<std::string> seen;
  // Each refusal from here on goes through fail, which closes the descriptors made so far.
  auto fail = [&](std::string text) -> tl::expected<std::vector<int>, std::string> {
    close_handles(handles);
    return tl::unexpected(std::move(text));
  };
  for (const auto& entry : plan.trusted_entries) {
    auto kv = split_entry(entry);
    if (!kv) return fail("trusted-secret must be in KEY=NAME format");
    const auto& [key, name] = *kv;
    // Each NAME is delivered once, and a repeated NAME is refused even with the same key.
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      return fail(fmt::format("trusted secret '{}' is configured more than once", name));
    seen.push_back(name);
    auto consumer = consumers.find(name);
    if (consumer == consumers.end())
      return fail(fmt::format("trusted secret '{}' is missing a trusted-secret-exec mapping", name));
    // The consumer mapped for NAME must be the launched program itself.
    if (!same_path(consumer->second, *launched))
      return fail(fmt::format("trusted secret '{}' targets {}, but launched command resolves to {}", name,
                              consumer->second.string(), launched->string()));
    auto env = handle_envs.find(name);
    if (env == handle_envs.end())
      return fail(fmt::format("trusted secret '{}' is missing a trusted-secret-fd-env mapping", name));
    // The secret is fetched only after every mapping for this entry has checked out.
    auto value = store->get(key);
    if (!value) return fail(lookup_error(key, value.error()));
    auto fd = deliver(*value);  // the value is wiped when it leaves scope
    if (!fd) return fail(fd.error());
    handles.push_back(*fd);
    handle_texts.push_back(std::to_string(*fd));
    // The variable named by the mapping receives the descriptor number as decimal text.
    command.set_env(env->second, handle_texts.back());
  }
  // The list joins all descriptor numbers with commas, so descriptors 5 and 7 give "5,7", and it
  // is set only when at least one secret was delivered.
  if (!handles.empty())
    command.set_env(std::string(vakri_sandbox::TRUSTED_SECRET_HANDLES_ENV), fmt::format("{}", fmt::join(handle_texts, ",")));
  return handles;
}

}  // namespace vakrictl::trusted_secret_delivery
