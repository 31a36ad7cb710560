/*
 * Turns profile defaults, a policy file and command-line overrides into one SandboxPolicy, and
 * provides the tests later run on it. resolve_policy layers its inputs in a fixed order: command
 * sets, network mode, network entries, then read and write grants from profile, file and command
 * line, and finally deny entries. Grants are stored as realpath results and deduplicated
 * component-wise. is_denied, path_within and paths_equal compare stored paths component by
 * component without touching the disk. policy_diagnostics and printable_policy canonicalize again
 * to relate entries to each other.
 */
#include "vakri_sandbox/resolve.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "vakri_telemetry/lib.h"

namespace vakri_sandbox::resolve {
namespace {

constexpr std::string_view INVALID_PATH = "invalid {} path {}: {}";
constexpr std::string_view READ_STAYS_WRITABLE =
    "warning: --read {} stays writable: {} is granted write (start vakrictl outside it, or drop that grant)";

// The components that decide equality: repeated separators and "." are
// dropped, so "a//b/./c/" and "a/b/c" compare equal.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  // Iterating a path yields the root "/" as its own element, so "/a" gives ["/", "a"] and "a"
  // gives ["a"]; absolute and relative paths therefore never compare equal. A trailing slash
  // yields an empty element, which is skipped. ".." is kept as a component, not resolved.
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool contains_path(const std::vector<std::filesystem::path>& list, const std::filesystem::path& p) {
  for (const auto& q : list) {
    if (paths_equal(q, p)) return true;
  }
  return false;
}

void push_unique(std::vector<std::filesystem::path>& list, std::filesystem::path p) {
  // Keeps first-seen order, so the order in which sources are added is the order stored.
  if (!contains_path(list, p)) list.push_back(std::move(p));
}

void add_path(SandboxPolicy& policy, PathKind kind, const std::filesystem::path& canonical) {
  // An Allow grant is pushed into both lists, which is how printable_policy later tells it apart
  // from read-only and write-only grants.
  if (kind == PathKind::Read || kind == PathKind::Allow) push_unique(policy.read_paths, canonical);
  if (kind == PathKind::Write || kind == PathKind::Allow) push_unique(policy.write_paths, canonical);
}

// Decodes one UTF-8 code point at s[i]; returns its length (1 on a bad byte).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte picks the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three and
  // 11110xxx four. A continuation byte or 0xF8 and above counts as a single byte.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the string falls back to one byte, so s is never read past
  // its end.
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
  // 0x7F >> len keeps the payload bits of the lead byte. For example, with len 2 the mask is 0x1F,
  // so bytes 0xC3 0x89 give (0x03 << 6) | 0x09 = 0xC9.
  cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_unicode_space(char32_t c) {
  // Covers tab through carriage return, space, NEL, no-break space and the Unicode space, line and
  // paragraph separators. Zero-width characters are not counted as space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(s, start, cp);
    if (!is_unicode_space(cp)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: walk forward remembering where the last non-space ended.
  std::size_t end = 0;
  // Each non-space code point moves end past itself. If the rest is all space, end stays 0 and an
  // empty view is returned.
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decode_at(s, i, cp);
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace

std::string_view path_kind_label(PathKind k) {
  switch (k) {
    case PathKind::Read:
      return "read";
    case PathKind::Write:
      return "write";
    case PathKind::Allow:
      return "allow";
  }
  return "read";
}

std::string PolicyDiagnostic::to_string() const {
  // The format is a runtime string_view, hence fmt::runtime. The read path fills the first slot
  // and the containing write grant the second.
  return fmt::format(fmt::runtime(READ_STAYS_WRITABLE), read_path.string(), write_path.string());
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  // This is a prefix test on components, so "/a/bc" is not within "/a/b" despite the shared text,
  // and every absolute path is within "/".
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

tl::expected<std::filesystem::path, std::string> canonicalize(const std::filesystem::path& p) {
  // realpath opens every component, follows links and reports the final
  // name; an empty path is refused the way the system refuses to open it.
  if (p.empty()) return tl::unexpected(base::os_error(ENOENT));
  // A relative path resolves against the current working directory, so the profiles' "." becomes
  // whatever directory the process is in at resolution time.
  char buf[PATH_MAX];
  // Failure carries errno, such as ENOENT for a missing component, which the tests see as "No such
  // file or directory (os error 2)".
  if (::realpath(p.c_str(), buf) == nullptr) return tl::unexpected(base::os_error(errno));
  return std::filesystem::path(buf);
}

std::filesystem::path expand_home(const std::filesystem::path& entry) {
  const std::string& s = entry.native();
  // Only "~" alone or a "~/" prefix expands; "~bob/a", "~\a" and "/x/~/a" are returned unchanged.
  if (s != "~" && !s.starts_with("~/")) return entry;
  const char* home = std::getenv("HOME");
  // An unset or non-UTF-8 HOME leaves the entry as written, so canonicalize then looks for a
  // literal "~" directory.
  if (home == nullptr || !base::is_valid_utf8(home)) return entry;
  if (s == "~") return std::filesystem::path(home);
  // substr(2) drops the "~/", so "~/a/b" becomes HOME/a/b.
  return std::filesystem::path(home) / s.substr(2);
}

tl::expected<SandboxPolicy, std::string> resolve_policy(const PolicyFile& file, const CliOverrides& cli) {
  SandboxPolicy policy;
  // The profile has no say over command sets. Blocked names are the defaults plus the file's
  // additions, and allowed names come from both the file and the command line.
  policy.blocked_commands = default_blocked_commands();
  for (const auto& c : file.block_command) policy.blocked_commands.insert(c);
  for (const auto& c : file.allow_command) policy.allowed_commands.insert(c);
  for (const auto& c : cli.allow_command) policy.allowed_commands.insert(c);

  const Profile profile = cli.profile.value_or(DEFAULT_PROFILE);
  const ProfileDefaults defaults = profile_defaults(profile);
  vakri_telemetry::Span span(vakri_telemetry::Level::Info, "vakri_sandbox::resolve", "vakri.policy.resolve",
                             {{"policy.profile", profile_name(profile)}});

  // Only the command-line flag forces the network shut over a file that
  // opens it; otherwise the file's explicit choice beats the profile.
  if (cli.net_block) {
    policy.net_block = true;
  } else if (file.net_block) {
    policy.net_block = *file.net_block;
  } else {
    policy.net_block = defaults.net_block;
  }
  // Resolution always sets the compatibility platform profile and clears any proxy port, whatever
  // the inputs.
  policy.platform_profile = PlatformProfile::Compatibility;
  policy.proxy_port.reset();

  // Entries are deduplicated by exact string only and are not normalized here, so "B.example:443"
  // and "b.example:443" both survive. File entries come before command-line entries.
  auto add_net = [&](const std::string& e) {
    for (const auto& have : policy.net_allow) {
      if (have == e) return;
    }
    policy.net_allow.push_back(e);
  };
  for (const auto& e : file.net_allow) add_net(e);
  for (const auto& e : cli.net_allow) add_net(e);

  // Kinds run Read, Write, Allow. For example, Balanced's read "/" lands before its allow ".",
  // giving read_paths ["/", cwd] and write_paths [cwd]. A default that cannot be canonicalized
  // aborts resolution.
  const std::pair<PathKind, const std::vector<std::string>*> default_kinds[] = {
      {PathKind::Read, &defaults.read}, {PathKind::Write, &defaults.write}, {PathKind::Allow, &defaults.allow}};
  for (const auto& [kind, list] : default_kinds) {
    for (const auto& entry : *list) {
      auto canonical = canonicalize(expand_home(entry));
      if (!canonical) {
        return tl::unexpected(fmt::format(fmt::runtime(INVALID_PATH), path_kind_label(kind), entry, canonical.error()));
      }
      add_path(policy, kind, *canonical);
    }
  }

  // A policy file is often shared between machines, so entries that do not
  // exist here are skipped rather than fatal.
  const std::pair<PathKind, const std::vector<std::string>*> file_kinds[] = {
      {PathKind::Read, &file.read}, {PathKind::Write, &file.write}, {PathKind::Allow, &file.allow}};
  for (const auto& [kind, list] : file_kinds) {
    for (const auto& entry : *list) {
      // Failures are dropped silently, including a "~" entry left unexpanded because HOME is
      // missing.
      if (auto canonical = canonicalize(expand_home(entry))) add_path(policy, kind, *canonical);
    }
  }

  const std::pair<PathKind, const std::vector<std::filesystem::path>*> cli_kinds[] = {
      {PathKind::Read, &cli.read}, {PathKind::Write, &cli.write}, {PathKind::Allow, &cli.allow}};
  for (const auto& [kind, list] : cli_kinds) {
    for (const auto& entry : *list) {
      // Command-line paths skip expand_home and, unlike file paths, fail the whole resolution when
      // they cannot be resolved.
      auto canonical = canonicalize(entry);
      if (!canonical) {
        return tl::unexpected(
            fmt::format(fmt::runtime(INVALID_PATH), path_kind_label(kind), entry.string(), canonical.error()));
      }
      add_path(policy, kind, *canonical);
    }
  }

  // Both the written and the canonical form are kept so that the denial test
  // works on paths as stored, whichever form a consumer holds.
  auto add_deny = [&](const std::filesystem::path& entry) {
    // The written form is stored even when it does not exist. The canonical form is added only if
    // it differs component-wise, so "./sub" and "sub" both lead to a single stored cwd/sub.
    push_unique(policy.deny_paths, entry);
    if (auto canonical = canonicalize(entry)) push_unique(policy.deny_paths, *canonical);
  };
  // File deny entries get "~" expansion; command-line entries are used as given.
  for (const auto& entry : file.deny) add_deny(expand_home(entry));
  for (const auto& entry : cli.deny) add_deny(entry);

  // The sorted, deduplicated path list is built only when telemetry is on, and a path present in
  // both lists is reported once.
  if (vakri_telemetry::enabled()) {
    std::vector<std::string> allowed;
    for (const auto* list : {&policy.read_paths, &policy.write_paths}) {
      for (const auto& p : *list) allowed.push_back(p.string());
    }
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    span.record("policy.allowed_paths", fmt::format("[{}]", fmt::join(allowed, ", ")));
  }
  span.record("network.mode", policy.network_mode());
  return policy;
}

bool is_command_blocked(std::string_view program, const SandboxPolicy& policy) {
  // An empty blocked set returns false before any lookup.
  if (policy.blocked_commands.empty()) return false;
  const std::string name(program);
  // The match is exact on the whole string, so "/bin/rm", "RM" and "rm.exe" are not blocked even
  // though "rm" is.
  if (!policy.blocked_commands.contains(name)) return false;
  return !policy.allowed_commands.contains(name);
}

bool is_denied(const SandboxPolicy& policy, const std::filesystem::path& path) {
  for (const auto& entry : policy.deny_paths) {
    // Only stored forms are compared: "sub//x" matches the written entry "./sub" because both
    // reduce to a leading "sub", while an absolute query needs the canonical entry.
    if (path_within(path, entry)) return true;
  }
  return false;
}

std::vector<PolicyDiagnostic> policy_diagnostics(const SandboxPolicy& policy,
                                                 const std::vector<std::filesystem::path>& cli_read) {
  std::vector<std::filesystem::path> writable;
  // Write grants covered by a deny entry are left out. The rest are canonicalized again, falling
  // back to the stored form when that fails.
  for (const auto& w : policy.write_paths) {
    if (is_denied(policy, w)) continue;
    auto canonical = canonicalize(w);
    writable.push_back(canonical ? *canonical : w);
  }
  std::vector<PolicyDiagnostic> out;
  for (const auto& r : cli_read) {
    // Read paths that do not resolve give no diagnostic, and each read path gets at most one,
    // naming the first write grant that contains it.
    auto canonical = canonicalize(r);
    if (!canonical) continue;
    for (const auto& w : writable) {
      if (path_within(*canonical, w)) {
        out.push_back(PolicyDiagnostic{*canonical, w});
        break;
      }
    }
  }
  return out;
}

std::string normalize_net_allow(std::string_view entry) {
  if (auto pos = entry.find("://"); pos != std::string_view::npos) entry.remove_prefix(pos + 3);
  if (auto pos = entry.find('/'); pos != std::string_view::npos) entry = entry.substr(0, pos);
  entry = trim_unicode_space(entry);
  std::string out(entry);
  for (auto& c : out) {
    // Lower-casing is ASCII only: multi-byte UTF-8 bytes never fall in 'A'..'Z', so a letter like
    // "É" passes through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vakri_sandbox::resolve

namespace vakri_sandbox::resolve {

PrintablePolicy printable_policy(const SandboxPolicy& policy) {
  PrintablePolicy out;
  // A path in both lists goes to allow. The others split into read-only and write-only, each
  // keeping the stored order.
  for (const auto& r : policy.read_paths) {
    (contains_path(policy.write_paths, r) ? out.allow : out.read).push_back(r);
  }
  for (const auto& w : policy.write_paths) {
    if (!contains_path(policy.read_paths, w)) out.write.push_back(w);
  }
  out.net_block = policy.net_block;
  out.net_allow = policy.net_allow;
  out.platform_profile = std::string(platform_profile_name(policy.platform_profile));
  out.allow_command.assign(policy.allowed_commands.begin(), policy.allowed_commands.end());
  std::sort(out.allow_command.begin(), out.allow_command.end());
  // The unordered sets are sorted so that two printed forms compare equal regardless of hash
  // order.
  out.block_command.assign(policy.blocked_commands.begin(), policy.blocked_commands.end());
  std::sort(out.block_command.begin(), out.block_command.end());
  // A written entry whose canonical twin is also stored would show the same
  // place twice; the twin stands for both.
  for (const auto& d : policy.deny_paths) {
    auto canonical = canonicalize(d);
    // A written entry is dropped only when its canonical form differs from it and is itself
    // stored. Missing entries and entries already in canonical form are always printed.
    if (canonical && !paths_equal(*canonical, d) && contains_path(policy.deny_paths, *canonical)) continue;
    out.deny.push_back(d);
  }
  return out;
}

}  // namespace vakri_sandbox::resolve
