// The DID and agent-identity commands that the dispatcher carries out
// itself. The handlers are declared in handlers.h; the steps they share are
// here so that other commands can reuse them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/secret.h"
#include "vakrictl/handlers.h"
#include "vakrictl/records.h"

namespace vakrictl::identity_commands {

inline constexpr const char* SSH_PASSPHRASE_ENV = "VAKRI_SSH_PASSPHRASE";

// Key material from the secret store (wins when both are given) or a file;
// `option` is the option cited when neither is given.
tl::expected<base::SecretBytes, std::string> read_key_material(std::string_view option,
                                                               const std::optional<std::string>& key_ref,
                                                               const std::optional<Path>& input);

// The passphrase from a secret-store entry (used even when empty), else
// from VAKRI_SSH_PASSPHRASE when that is set, UTF-8 and not empty.
tl::expected<std::optional<base::SecretString>, std::string> resolve_ssh_passphrase(
    const std::optional<std::string>& passphrase_key);

// The prefix with every trailing '/' removed.
std::string effective_prefix(std::string_view prefix);

}  // namespace vakrictl::identity_commands
