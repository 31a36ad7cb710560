// Thin wrapper over OpenSSL 3 for the primitives the program uses.
// Never hand-write a primitive OpenSSL has; extend this file instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// ---- Ed25519, symmetric ciphers and Poly1305 (crypto_ed25519.cpp, crypto_cipher.cpp) ----
namespace base::crypto {

// RFC 8032 key generation: the public key of a 32-byte seed. Aborts on a seed
// of another length (callers check lengths at their own boundary).
std::array<std::uint8_t, 32> ed25519_public_from_seed(ByteView seed);
std::array<std::uint8_t, 64> ed25519_sign(ByteView seed, ByteView message);
// False for a malformed key or signature as well as for a wrong one.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);
// Decodes the compressed point (RFC 8032 section 5.1.3) without using it, so
// keys can be refused before they are stored or published. The error says
// why the bytes are not a point.
tl::expected<void, std::string> ed25519_check_point(ByteView public_key);

// Raw block-cipher modes without padding: the input must be whole blocks for
// CBC. Errors carry a short description.
enum class AesMode { Cbc, Ctr };
tl::expected<Bytes, std::string> aes_decrypt(AesMode mode, ByteView key, ByteView iv, ByteView data);
tl::expected<Bytes, std::string> aes_encrypt(AesMode mode, ByteView key, ByteView iv, ByteView data);
// AES-GCM with a 16-byte tag; fails when the tag does not authenticate.
tl::expected<Bytes, std::string> aes_gcm_decrypt(ByteView key, ByteView iv, ByteView aad, ByteView data,
                                                 ByteView tag);
struct Sealed {
  Bytes data;
  std::array<std::uint8_t, 16> tag{};
};
tl::expected<Sealed, std::string> aes_gcm_encrypt(ByteView key, ByteView iv, ByteView aad, ByteView data);
// The ChaCha20 keystream XORed over data. iv is OpenSSL's 16 bytes: a 32-bit
// little-endian block counter followed by a 96-bit nonce (for the original
// 64-bit-nonce variant: 64-bit counter then 64-bit nonce, same bytes).
tl::expected<Bytes, std::string> chacha20(ByteView key, ByteView iv, ByteView data);
std::array<std::uint8_t, 16> poly1305(ByteView key, ByteView data);

}  // namespace base::crypto

namespace base::crypto {

// One-shot digest by OpenSSL name ("SHA224", "SHA256", "SHA384", "SHA512",
// "SHA3-256", "SHA3-512", ...); fails for a name OpenSSL does not offer.
tl::expected<Bytes, std::string> digest(std::string_view algorithm, ByteView data);

}  // namespace base::crypto

namespace base::crypto {

// Signature checks over a digest that the caller computed (OpenPGP hashes
// its own framing). digest_name as for digest(). False for any malformed
// input as well as for a wrong signature.
// RSASSA-PKCS1-v1_5 with the big-endian modulus and exponent.
bool rsa_pkcs1_verify_digest(ByteView modulus, ByteView exponent, std::string_view digest_name, ByteView digest,
                             ByteView signature);
// ECDSA; group is OpenSSL's name ("P-256", "P-384", "P-521"), point the
// SEC1 encoding, r and s big-endian.
bool ecdsa_verify_digest(std::string_view group, ByteView point, ByteView digest, ByteView r, ByteView s);

}  // namespace base::crypto
