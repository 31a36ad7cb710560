// Agent keys derived from a human's root secret, and the PKCS#8 form in
// which signing keys travel to the messaging layer.
#pragma once

#include <string>
#include <string_view>

#include "vakri_identity/keys.h"

namespace vakri_identity {

// Salt shared by every agent derivation; changing it changes every agent DID.
inline constexpr std::string_view AGENT_DERIVATION_SALT = "tovel-brisk-quarnd";

// HKDF-SHA-256(salt, ikm = root, info = name) -> 32-byte seed. The name is
// used byte for byte; only a name that is blank after trimming is refused.
Result<SigningKey> derive_agent_key(ByteView root, std::string_view agent_name);

// PKCS#8 v2 (RFC 5958/8410) with the public key, PEM "PRIVATE KEY".
Result<std::string> signing_key_to_pkcs8_pem(const SigningKey& key);
Result<SigningKey> signing_key_from_pkcs8_pem(std::string_view pem);

}  // namespace vakri_identity
