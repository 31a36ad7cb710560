/*
 * Builds Ed25519 signing keys from 32-byte seeds, deriving the public key once at construction,
 * and signs with the seed through the base crypto layer.
 */
#include "vakri_identity/keys.h"

#include "base/crypto.h"
#include "base/error.h"

namespace vakri_identity {

SigningKey::SigningKey(Seed seed) : seed_(std::move(seed)) {
  VAKRI_CHECK(seed_.size() == 32, "Ed25519 seed must be 32 bytes");
  public_key_ = base::crypto::ed25519_public_from_seed(seed_.expose());
}

std::array<std::uint8_t, 64> SigningKey::sign(ByteView message) const {
  return base::crypto::ed25519_sign(seed_.expose(), message);
}

bool operator==(const SigningKey& a, const SigningKey& b) {
  // Seeds are compared in constant time. The public key follows from the seed, so its plain
  // comparison adds no timing leak.
  return base::crypto::constant_time_equal(a.seed(), b.seed()) && a.public_key_ == b.public_key_;
}

Result<SigningKey> signing_key_from_bytes(ByteView bytes) {
  if (bytes.size() != 32) return tl::unexpected(IdentityError::key_generation("Ed25519 signing key must be 32 bytes"));
  return SigningKey(Seed(bytes.data(), bytes.size()));
}

}  // namespace vakri_identity
