/*
 * Computes SHA-256 and SHA-512 digests, HMACs, HKDF output, random bytes and constant-time
 * comparisons through OpenSSL's one-shot routines. Fixed-size results come back as std::array, and
 * OpenSSL failures abort through VAKRI_CHECK. HKDF is the exception: it returns an error string
 * for a bad length or a failed derivation. Sha256 keeps one digest context alive across update()
 * calls until finish().
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "base/error.h"

namespace base::crypto {

namespace {

// Shared body of sha256 and sha512. N must equal the digest size of md, and a reported length
// other than N aborts just like a failed call.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  VAKRI_CHECK(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1 && len == N,
              "EVP_Digest failed");
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, ByteView key, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; give it a valid one.
  static const std::uint8_t empty = 0;
  const void* k = key.empty() ? &empty : key.data();
  VAKRI_CHECK(HMAC(md, k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) != nullptr &&
                  len == N,
              "HMAC failed");
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(EVP_sha512(), data); }

std::string sha256_hex(ByteView data) {
  // Each byte becomes two lowercase digits, high nibble first: 0xa5 gives "a5", so the 32 digest
  // bytes always yield 64 characters.
  static const char* digits = "0123456789abcdef";
  auto d = sha256(data);
  std::string out;
  out.reserve(64);
  for (auto b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The context is created and bound to SHA-256 here, so update() can be called right away; an
// allocation or init failure aborts.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  VAKRI_CHECK(ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1,
              "EVP_DigestInit_ex failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) {
  VAKRI_CHECK(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1,
              "EVP_DigestUpdate failed");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  VAKRI_CHECK(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) == 1 && len == 32,
              "EVP_DigestFinal_ex failed");
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) { return hmac<32>(EVP_sha256(), key, data); }
std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data) { return hmac<64>(EVP_sha512(), key, data); }

tl::expected<Bytes, std::string> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // 255 * 32 = 8160 bytes is the most HKDF-SHA-256 can expand to (255 blocks of one digest each);
  // a length of 0 is refused too.
  if (length == 0 || length > 255 * 32) return tl::unexpected(std::string("invalid HKDF output length"));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) return tl::unexpected(std::string("HKDF context allocation failed"));
  Bytes out(length);
  static const std::uint8_t empty = 0;
  // Empty salt and key are passed as a pointer to one zero byte with length 0, and empty info is
  // not added at all; the first failing step short-circuits the chain.
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.empty() ? &empty : salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.empty() ? &empty : ikm.data(), static_cast<int>(ikm.size())) == 1 &&
            (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1);
  std::size_t out_len = length;
  // A derived length other than the requested one counts as failure; the context is freed on every
  // path after allocation.
  ok = ok && EVP_PKEY_derive(ctx, out.data(), &out_len) == 1 && out_len == length;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return tl::unexpected(std::string("HKDF derivation failed"));
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  // An empty span returns before RAND_bytes, so random_bytes(0) gives an empty vector without
  // touching the generator.
  if (out.empty()) return;
  VAKRI_CHECK(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1, "random number generator failed");
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  // A length mismatch returns at once, so only the lengths affect timing; equal-sized empty inputs
  // compare equal without calling CRYPTO_memcmp.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base::crypto
