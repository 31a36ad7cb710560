// Ed25519 keys from OpenPGP certificates (transferable public keys), with
// the self-signatures checked so that an unbound, expired or revoked key is
// never turned into an identity.
#pragma once

#include <cstdint>

#include "vakri_identity/keys.h"

namespace vakri_identity {

// The first valid, alive, unrevoked Ed25519 key (primary first, then
// subkeys in order) at the current time: 33 bytes (0x40 || key) for the
// legacy EdDSA algorithm as stored, 32 bytes for the native Ed25519 one.
Result<Bytes> ed25519_key_from_openpgp_cert(ByteView certificate);
// The same at a given time (seconds since the Unix epoch).
Result<Bytes> ed25519_key_from_openpgp_cert_at(ByteView certificate, std::int64_t now);

}  // namespace vakri_identity
