/*
 * Applies a PolicyPatch to the session state reached through PatchTarget's references, and reports
 * what happened on each axis. The server calls apply_patch under its lock with a copy of the
 * network list. If the network axis was applied, it writes that list back through with_net_allow.
 * Staged filesystem entries wait in the target's lists until fold_staged_paths merges them into
 * the policy and empties them.
 */
#include "vakri_sandbox/control_patch.h"

#include <algorithm>

#include <fmt/format.h>

#include "vakri_sandbox/resolve.h"

namespace vakri_sandbox::control {
namespace {

// Appends entry unless resolve::paths_equal finds it already listed, so repeated folds never
// duplicate a path; the scan is linear in the list size.
void push_path_unique(std::vector<std::filesystem::path>& list, const std::string& entry) {
  std::filesystem::path p(entry);
  for (const auto& q : list) {
    if (resolve::paths_equal(q, p)) return;
  }
  list.push_back(std::move(p));
}

}  // namespace

// PatchTarget is taken by value, but its members are references, so every change below lands in
// the caller's state.
PolicyPatchResponse apply_patch(const PolicyPatch& patch, PatchTarget target) {
  PolicyPatchResponse out;

  // Removals run after additions, so a name in both add_allow_command and remove_allow_command
  // ends up absent; the allow and block sets are edited independently, so one name may sit in
  // both.
  if (!patch.add_allow_command.empty() || !patch.remove_allow_command.empty() || !patch.add_block_command.empty() ||
      !patch.remove_block_command.empty()) {
    for (const auto& c : patch.add_allow_command) target.allowed_commands.insert(c);
    for (const auto& c : patch.remove_allow_command) target.allowed_commands.erase(c);
    for (const auto& c : patch.add_block_command) target.blocked_commands.insert(c);
    for (const auto& c : patch.remove_block_command) target.blocked_commands.erase(c);
    out.commands = PatchAxisStatus::Applied;
  }

  if (!patch.add_read.empty() || !patch.add_write.empty() || !patch.add_allow.empty()) {
    // Staged entries are appended exactly as given, with no deduplication; duplicates are dropped
    // only when fold_staged_paths merges them.
    target.staged_read.insert(target.staged_read.end(), patch.add_read.begin(), patch.add_read.end());
    target.staged_write.insert(target.staged_write.end(), patch.add_write.begin(), patch.add_write.end());
    target.staged_allow.insert(target.staged_allow.end(), patch.add_allow.begin(), patch.add_allow.end());
    out.pending_restart.push_back("filesystem");
    out.filesystem = PatchAxisStatus::PendingRestart;
  }

  if (!patch.add_net_allow.empty() || !patch.remove_net_allow.empty()) {
    // Without the proxy nothing would enforce a changed list, so the axis is
    // refused rather than recorded.
    if (target.proxy_running) {
      // Entries are normalised before comparison, so two spellings that normalise alike count as
      // one; adds skip entries already present and removals erase every equal entry.
      for (const auto& e : patch.add_net_allow) {
        auto n = resolve::normalize_net_allow(e);
        if (std::find(target.net_allow.begin(), target.net_allow.end(), n) == target.net_allow.end()) {
          target.net_allow.push_back(std::move(n));
        }
      }
      for (const auto& e : patch.remove_net_allow) {
        auto n = resolve::normalize_net_allow(e);
        std::erase(target.net_allow, n);
      }
      out.network = PatchAxisStatus::Applied;
    } else {
      out.network = PatchAxisStatus::Rejected;
    }
  }

  // Only a rejected network axis clears accepted; an empty patch leaves every axis Unchanged and
  // yields "patch applied".
  out.accepted = out.network != PatchAxisStatus::Rejected;
  if (!out.pending_restart.empty()) {
    // With filesystem staged and the network refused, the message is PATCH_STAGED with
    // "filesystem" filled in, followed by "; " and NETWORK_REJECTED.
    out.message = fmt::format(fmt::runtime(PATCH_STAGED), fmt::join(out.pending_restart, ", "));
    if (!out.accepted) out.message += fmt::format("; {}", NETWORK_REJECTED);
  } else {
    // "patch applied" would hide that the network change never took effect.
    out.message = out.accepted ? std::string(PATCH_APPLIED) : std::string(NETWORK_REJECTED);
  }
  return out;
}

// Entries are kept as given, not normalised; for ["a", "b", "a"] the list becomes ["a", "b"].
SandboxPolicy with_net_allow(SandboxPolicy policy, const std::vector<std::string>& entries) {
  policy.net_allow.clear();
  for (const auto& e : entries) {
    if (std::find(policy.net_allow.begin(), policy.net_allow.end(), e) == policy.net_allow.end()) {
      policy.net_allow.push_back(e);
    }
  }
  return policy;
}

void fold_staged_paths(SandboxPolicy& policy, std::vector<std::string>& staged_read,
                       std::vector<std::string>& staged_write, std::vector<std::string>& staged_allow) {
  for (const auto& e : staged_read) push_path_unique(policy.read_paths, e);
  for (const auto& e : staged_write) push_path_unique(policy.write_paths, e);
  // An allow entry grants both read and write, so it goes into both lists.
  for (const auto& e : staged_allow) {
    push_path_unique(policy.read_paths, e);
    push_path_unique(policy.write_paths, e);
  }
  // Clearing here keeps a later fold from re-adding the same entries.
  staged_read.clear();
  staged_write.clear();
  staged_allow.clear();
}

}  // namespace vakri_sandbox::control
