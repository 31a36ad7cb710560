// did:key identifiers for Ed25519 keys, their DID documents and JWK sets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vakri_identity/keys.h"

namespace vakri_identity {

inline constexpr std::string_view DID_KEY_PREFIX = "did:key:z";
inline constexpr std::string_view DID_V1_CONTEXT = "https://www.w3.org/ns/did/v1";
inline constexpr std::string_view ED25519_2020_CONTEXT = "https://w3id.org/security/suites/ed25519-2020/v1";

// "did:key:z" + base58btc(0xED 0x01 || key).
std::string did_key_from_public_key(const PublicKey& key);
// The "z..." multibase form of the key alone.
std::string multibase_from_public_key(const PublicKey& key);

Result<PublicKey> parse_did_key(std::string_view did);

struct DidDocumentOutput {
  std::string did;
  std::string verification_method_id;
  // The document as compact JSON, members in ascending byte order.
  std::string document;
  // Two-space indentation, ": " after names, no trailing newline.
  std::string pretty() const;
};

// Key material: 32 bytes, or 33 bytes starting with 0x40 (OpenPGP's native
// point form).
Result<DidDocumentOutput> did_document(ByteView key_material);

// One JWK (RFC 8037 OKP) as compact JSON; "kid" is did exactly as given.
std::string jwk_for_did_key(const PublicKey& key, std::string_view did);
// {"keys":[...]} in the order given, compact.
Result<std::string> dids_to_jwks(std::vector<std::string> dids);

}  // namespace vakri_identity
