// The agent's own identity for messaging: its Ed25519 key, from a human
// root seed or a key given outright, and the wall clock in Unix seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vakri_identity/identity_error.h"
#include "vakri_identity/keys.h"

namespace agent_transport_drav {

// Needs VAKRI_DRAV_AUTH=did (any case) and exactly one of DRAV_HUMAN_SEED
// (the root the agent key is derived from) and VAKRI_AGENT_KEY (the key
// itself, standard base64).
vakri_identity::Result<vakri_identity::SigningKey> did_jwt_agent_key_from_env(std::string_view agent_name);

// Whether VAKRI_DRAV_AUTH selects DID-JWT authentication ("did", any case).
bool did_auth_selected();

// Whole seconds since the Unix epoch, or "system clock is before the unix epoch".
tl::expected<std::int64_t, std::string> unix_now();

}  // namespace agent_transport_drav
