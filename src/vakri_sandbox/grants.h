// Which paths a launch opens to the child: the policy's read and write lists
// minus what the deny list covers, plus a traverse-only grant on the working
// directory when nothing else reaches it. Pure path logic; the launcher turns
// each entry into a kernel rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "vakri_sandbox/launch_inputs.h"
#include "vakri_sandbox/policy.h"

namespace vakri_sandbox {

enum class GrantKind : std::uint8_t { Read, Write, Traverse };

struct GrantRequest {
  std::filesystem::path path;
  GrantKind kind = GrantKind::Read;
  // Directory by its metadata with links followed: its grant reaches
  // everything below it. The traverse grant never does.
  bool inherit = false;
  bool operator==(const GrantRequest&) const = default;
};

// The directory the child starts in: the command's (made absolute against our
// current directory) or our current directory; none when it cannot be read.
std::optional<std::filesystem::path> launch_working_dir(const ChildCommand& command);

// True when a read or write entry that is not denied equals the (resolved)
// working directory or is a directory above it.
bool working_dir_covered(const SandboxPolicy& policy, const std::filesystem::path& resolved_working_dir);

// Read grants in order, then write grants, then at most one traverse grant for
// the working directory (its unresolved form). Nothing merged or de-duplicated.
std::vector<GrantRequest> select_grants(const SandboxPolicy& policy,
                                        const std::optional<std::filesystem::path>& working_dir);

}  // namespace vakri_sandbox
