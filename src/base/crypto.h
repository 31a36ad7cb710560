// Thin wrapper over OpenSSL 3 for the primitives the program uses.
// Never hand-write a primitive OpenSSL has; extend this file instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace base::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);
std::string sha256_hex(ByteView data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;
};

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data);

// HKDF-SHA-256 (RFC 5869), extract and expand; fails when length is too large.
tl::expected<Bytes, std::string> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// Cryptographically secure random bytes; aborts if the generator fails.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// Compares in time independent of the contents (lengths may leak).
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace base::crypto
