// Ed25519 key material as it crosses the identity library's interface.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/secret.h"
#include "vakri_identity/identity_error.h"

namespace vakri_identity {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A 32-byte compressed Edwards point that has been checked to decode.
using PublicKey = std::array<std::uint8_t, 32>;

// The 32-byte RFC 8032 private key; zeroed when released.
using Seed = base::SecretBytes;

// A seed together with the public key that RFC 8032 derives from it.
class SigningKey {
 public:
  // Aborts on a seed that is not 32 bytes; use signing_key_from_bytes for
  // untrusted lengths.
  explicit SigningKey(Seed seed);

  ByteView seed() const { return {seed_.data(), seed_.size()}; }
  const PublicKey& public_key() const { return public_key_; }
  std::array<std::uint8_t, 64> sign(ByteView message) const;

  friend bool operator==(const SigningKey& a, const SigningKey& b);

 private:
  Seed seed_;
  PublicKey public_key_;
};

// Exactly 32 bytes as a seed; other lengths fail with KeyGeneration.
Result<SigningKey> signing_key_from_bytes(ByteView bytes);

}  // namespace vakri_identity
