/*
 * Picks the filesystem grants a launch needs from a policy. Every read and write path that is not
 * denied becomes a grant, flagged by whether it is a directory. The working directory gets a
 * traverse grant when no granted path already covers it. launch_working_dir works out that
 * directory, and working_dir_covered checks coverage on resolved paths.
 */
#include "vakri_sandbox/grants.h"

#include <system_error>

#include "vakri_sandbox/resolve.h"

namespace fs = std::filesystem;

namespace vakri_sandbox {
namespace {

// If canonicalising fails, the path is used as given.
fs::path resolved_or_same(const fs::path& p) {
  auto c = resolve::canonicalize(p);
  return c ? *c : p;
}

// Follows symlinks; any error counts as not a directory.
bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// An absolute working directory is returned even without a current directory. A relative one needs
// the current directory, otherwise the result is nullopt.
std::optional<fs::path> launch_working_dir(const ChildCommand& command) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  bool have_cwd = !ec;
  if (command.working_directory) {
    const fs::path& wd = *command.working_directory;
    if (wd.is_absolute()) return wd;
    if (have_cwd) return cwd / wd;
    return std::nullopt;
  }
  if (have_cwd) return cwd;
  return std::nullopt;
}

bool working_dir_covered(const SandboxPolicy& policy, const fs::path& resolved_working_dir) {
  // A grant covers the directory when it resolves to the same path, or when it is a directory that
  // contains it. A file grant covers nothing below itself.
  auto covers = [&](const fs::path& p) {
    if (resolve::is_denied(policy, p)) return false;
    fs::path c = resolved_or_same(p);
    if (resolve::paths_equal(c, resolved_working_dir)) return true;
    return is_dir_followed(c) && resolve::path_within(resolved_working_dir, c);
  };
  for (const auto& p : policy.read_paths)
    if (covers(p)) return true;
  for (const auto& p : policy.write_paths)
    if (covers(p)) return true;
  return false;
}

std::vector<GrantRequest> select_grants(const SandboxPolicy& policy, const std::optional<fs::path>& working_dir) {
  std::vector<GrantRequest> grants;
  auto add = [&](const std::vector<fs::path>& paths, GrantKind kind) {
    for (const auto& p : paths) {
      if (resolve::is_denied(policy, p)) continue;
      grants.push_back(GrantRequest{p, kind, is_dir_followed(p)});
    }
  };
  add(policy.read_paths, GrantKind::Read);
  add(policy.write_paths, GrantKind::Write);
  // Denial is checked on both the given and the resolved working directory. The traverse grant is
  // always marked as not a directory.
  if (working_dir && !resolve::is_denied(policy, *working_dir)) {
    fs::path resolved = resolved_or_same(*working_dir);
    if (!resolve::is_denied(policy, resolved) && !working_dir_covered(policy, resolved))
      grants.push_back(GrantRequest{*working_dir, GrantKind::Traverse, false});
  }
  return grants;
}

}  // namespace vakri_sandbox
