// Policy resolution: profile defaults + policy file + command-line overrides
// -> the effective SandboxPolicy, and the tests that work on a resolved policy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vakri_sandbox/policy.h"
#include "vakri_sandbox/profile.h"

namespace vakri_sandbox::resolve {

// The command-line half of the inputs; paths are used as typed (no "~").
struct CliOverrides {
  std::vector<std::filesystem::path> allow;
  std::vector<std::filesystem::path> read;
  std::vector<std::filesystem::path> write;
  std::vector<std::filesystem::path> deny;
  std::vector<std::string> net_allow;
  std::vector<std::string> allow_command;
  bool net_block = false;
  std::optional<Profile> profile;
};

enum class PathKind { Read, Write, Allow };
std::string_view path_kind_label(PathKind k);  // "read", "write", "allow"

// A --read path that stays writable because a write grant contains it.
struct PolicyDiagnostic {
  std::filesystem::path read_path;   // canonical
  std::filesystem::path write_path;  // the containing write grant
  bool operator==(const PolicyDiagnostic&) const = default;
  // "warning: --read {} stays writable: {} is granted write (...)"
  std::string to_string() const;
};

// Returns the policy or an error ready to print ("invalid read path /x: ...").
tl::expected<SandboxPolicy, std::string> resolve_policy(const PolicyFile& file, const CliOverrides& cli);

bool is_command_blocked(std::string_view program, const SandboxPolicy& policy);

// A path is denied when a deny entry equals it or lies above it; paths are
// compared as stored, not canonicalised again.
bool is_denied(const SandboxPolicy& policy, const std::filesystem::path& path);

std::vector<PolicyDiagnostic> policy_diagnostics(const SandboxPolicy& policy,
                                                 const std::vector<std::filesystem::path>& cli_read);

// Scheme and path dropped, trimmed, ASCII lower-cased; the port stays.
std::string normalize_net_allow(std::string_view entry);

// "~" and "~/rest" through HOME only; anything else (or no HOME) unchanged.
std::filesystem::path expand_home(const std::filesystem::path& entry);

// The printed form of a policy: paths split into both-ways, read-only and
// write-only, command sets sorted, deny entries shown once (canonical when
// they exist on disk, as written otherwise).
struct PrintablePolicy {
  std::vector<std::filesystem::path> allow;
  std::vector<std::filesystem::path> read;
  std::vector<std::filesystem::path> write;
  bool net_block = true;
  std::vector<std::string> net_allow;
  std::string platform_profile;
  std::vector<std::string> allow_command;
  std::vector<std::string> block_command;
  std::vector<std::filesystem::path> deny;
  bool operator==(const PrintablePolicy&) const = default;
};

PrintablePolicy printable_policy(const SandboxPolicy& policy);

// ---- path helpers shared with the launcher ----

// Component-wise equality: repeated separators and inner "." do not matter.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path` equals `base` or lies beneath it, component-wise.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);
// The operating system's final name of an existing path (links followed), or
// its error as "<message> (os error N)".
tl::expected<std::filesystem::path, std::string> canonicalize(const std::filesystem::path& p);

}  // namespace vakri_sandbox::resolve
