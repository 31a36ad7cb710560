// Live patching of a running session's policy: commands change at once,
// network entries go to the running proxy (or are refused without one), and
// filesystem paths are staged until the child is relaunched.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "vakri_sandbox/control_message.h"
#include "vakri_sandbox/policy.h"

namespace vakri_sandbox::control {

// The parts of the session state a patch may change.
struct PatchTarget {
  std::vector<std::string>& staged_read;
  std::vector<std::string>& staged_write;
  std::vector<std::string>& staged_allow;
  std::vector<std::string>& net_allow;  // the working network list
  std::unordered_set<std::string>& allowed_commands;
  std::unordered_set<std::string>& blocked_commands;
  bool proxy_running = false;
};

inline constexpr std::string_view PATCH_APPLIED = "patch applied";
inline constexpr std::string_view PATCH_STAGED = "patch accepted; staged axes ({}) require manual process restart";
inline constexpr std::string_view NETWORK_REJECTED = "network changes rejected: no network proxy is running";

// Never fails and never blocks; see the axis rules in the implementation.
PolicyPatchResponse apply_patch(const PolicyPatch& patch, PatchTarget target);

// The record with its network allow list replaced (first occurrence of each
// string kept).
SandboxPolicy with_net_allow(SandboxPolicy policy, const std::vector<std::string>& entries);

// Adds the staged paths verbatim (no "~", no canonicalisation) unless an
// equal path is present, then empties the staged lists.
void fold_staged_paths(SandboxPolicy& policy, std::vector<std::string>& staged_read,
                       std::vector<std::string>& staged_write, std::vector<std::string>& staged_allow);

}  // namespace vakri_sandbox::control
