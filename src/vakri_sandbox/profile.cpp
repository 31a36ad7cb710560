/*
 * Maps each profile to and from its lower-case name, and supplies each profile's baseline path
 * grants and network setting. It also supplies the default set of blocked program names that
 * resolution starts from.
 */
#include "vakri_sandbox/profile.h"

#include <array>

namespace vakri_sandbox::resolve {
namespace {

// The order must match the Profile enumerators: profile_name indexes this array by the enum value,
// and profile_from_name casts the matching index back, so "balanced" at index 1 becomes Balanced.
constexpr std::array<std::string_view, 3> PROFILE_NAMES = {"strict", "balanced", "connected"};

// Destructive, privilege-raising and file-shipping tools an agent should not
// start unless the user allows them by name.
constexpr std::array<std::string_view, 33> DEFAULT_BLOCKED = {
    "rm",       "rmdir", "shred",     "srm",  "dd",     "mkfs",   "fdisk",    "parted", "wipefs",
    "chmod",    "chown", "chgrp",     "chattr", "shutdown", "reboot", "halt", "systemctl", "apt",
    "brew",     "pip",   "yum",       "pacman", "mv",   "cp",     "truncate", "sudo",   "su",
    "doas",     "pkexec", "scp",      "rsync",  "sftp", "ftp"};

}  // namespace

std::string_view profile_name(Profile p) { return PROFILE_NAMES[static_cast<std::size_t>(p)]; }

std::optional<Profile> profile_from_name(std::string_view name) {
  for (std::size_t i = 0; i < PROFILE_NAMES.size(); ++i) {
    if (PROFILE_NAMES[i] == name) return static_cast<Profile>(i);
  }
  return std::nullopt;
}

ProfileDefaults profile_defaults(Profile p) {
  switch (p) {
    case Profile::Strict:
      // The fields are allow, read, write and net_block. Strict reads and writes only ".",
      // Balanced and Connected also read "/", and only Connected leaves the network open.
      return ProfileDefaults{{"."}, {"."}, {}, true};
    case Profile::Balanced:
      return ProfileDefaults{{"."}, {"/"}, {}, true};
    case Profile::Connected:
      return ProfileDefaults{{"."}, {"/"}, {}, false};
  }
  return ProfileDefaults{{"."}, {"/"}, {}, true};
}

// Each call builds a fresh set, so the caller can add names to it without affecting later calls.
std::unordered_set<std::string> default_blocked_commands() {
  std::unordered_set<std::string> out;
  for (auto name : DEFAULT_BLOCKED) out.emplace(name);
  return out;
}

}  // namespace vakri_sandbox::resolve
