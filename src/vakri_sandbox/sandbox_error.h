// The error of a sandbox launch. Failures of the child operations after a
// successful launch (wait, kill, ...) are system errors, not this type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vakri_sandbox {

inline constexpr std::string_view SANDBOX_UNSUPPORTED_TEXT = "sandbox not supported on this platform";
inline constexpr std::string_view SANDBOX_INVALID_CONFIG_TEXT = "invalid sandbox configuration";
inline constexpr std::string_view SANDBOX_APPLY_PREFIX = "sandbox apply failed: ";
inline constexpr std::string_view SANDBOX_SPAWN_PREFIX = "spawn failed: ";

struct SandboxError {
  enum class Kind : std::uint8_t { Unsupported, InvalidConfig, Apply, Spawn };

  Kind kind = Kind::Unsupported;
  std::string message;  // Apply and Spawn only

  static SandboxError unsupported() { return {Kind::Unsupported, {}}; }
  static SandboxError invalid_config() { return {Kind::InvalidConfig, {}}; }
  static SandboxError apply(std::string message) { return {Kind::Apply, std::move(message)}; }
  static SandboxError spawn(std::string message) { return {Kind::Spawn, std::move(message)}; }

  std::string to_string() const;
  bool operator==(const SandboxError&) const = default;
};

}  // namespace vakri_sandbox
