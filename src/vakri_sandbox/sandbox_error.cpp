/*
 * Renders a SandboxError as text: a fixed message for unsupported and invalid-configuration
 * errors, and a prefix followed by the stored message for apply and spawn failures.
 */
#include "vakri_sandbox/sandbox_error.h"

namespace vakri_sandbox {

std::string SandboxError::to_string() const {
  switch (kind) {
    case Kind::Unsupported:
      return std::string(SANDBOX_UNSUPPORTED_TEXT);
    case Kind::InvalidConfig:
      return std::string(SANDBOX_INVALID_CONFIG_TEXT);
    case Kind::Apply:
      return std::string(SANDBOX_APPLY_PREFIX) + message;
    case Kind::Spawn:
      return std::string(SANDBOX_SPAWN_PREFIX) + message;
  }
  return std::string(SANDBOX_INVALID_CONFIG_TEXT);
}

}  // namespace vakri_sandbox
