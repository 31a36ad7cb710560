// Built-in profiles: the baseline every effective policy starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vakri_sandbox::resolve {

enum class Profile : std::uint8_t { Strict, Balanced, Connected };

// The profile used wherever none was chosen.
inline constexpr Profile DEFAULT_PROFILE = Profile::Balanced;

std::string_view profile_name(Profile p);  // "strict", "balanced", "connected"
std::optional<Profile> profile_from_name(std::string_view name);

struct ProfileDefaults {
  std::vector<std::string> allow;
  std::vector<std::string> read;
  std::vector<std::string> write;
  bool net_block = true;
  bool operator==(const ProfileDefaults&) const = default;
};

ProfileDefaults profile_defaults(Profile p);

// The 33 program names a sandboxed command may not start by default.
std::unordered_set<std::string> default_blocked_commands();

}  // namespace vakri_sandbox::resolve
