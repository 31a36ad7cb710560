/*
 * Provides PBKDF2-HMAC-SHA-512 plus three objects that each hold an OpenSSL context keyed once in
 * the constructor and reused by every later call. HmacSha512 re-initialises its keyed MAC context
 * in each mac(). Aes256Cbc keeps separate encrypt and decrypt contexts and changes only the IV per
 * call. Aes256Ctr rebuilds the counter block on each xor_at(). Setup failures abort through
 * VAKRI_CHECK, while per-call failures return false.
 */
#include "base/crypto_contexts.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/error.h"

namespace base::crypto {

bool pbkdf2_hmac_sha512(ByteView password, ByteView salt, std::uint32_t iterations, std::span<std::uint8_t> out) {
  // A count of 0 is refused, and so is one above 0x7fffffff, because the count is passed to
  // OpenSSL as an int.
  if (iterations == 0 || iterations > 0x7fffffffu) return false;
  static const char empty = 0;
  // An empty password is passed as a pointer to a zero byte with length 0.
  const char* pw = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
  return PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                           static_cast<int>(iterations), EVP_sha512(), static_cast<int>(out.size()),
                           out.data()) == 1;
}

HmacSha512::HmacSha512(ByteView key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  VAKRI_CHECK(mac != nullptr, "EVP_MAC_fetch(HMAC) failed");
  auto* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  VAKRI_CHECK(ctx != nullptr, "EVP_MAC_CTX_new failed");
  // The digest name goes in as an OSSL_PARAM of size 0, so OpenSSL takes the length from the
  // string itself.
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  static const std::uint8_t empty = 0;
  // The key is set once here; mac() relies on this keyed state.
  VAKRI_CHECK(EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1, "EVP_MAC_init failed");
  keyed_ = ctx;
}

HmacSha512::~HmacSha512() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(keyed_)); }

void HmacSha512::mac(std::initializer_list<ByteView> parts, std::span<std::uint8_t, 64> out) {
  auto* ctx = static_cast<EVP_MAC_CTX*>(keyed_);
  // A null key re-initialises HMAC with the key already set, which saves the
  // key schedule (two SHA-512 compressions) per call.
  VAKRI_CHECK(EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1, "EVP_MAC_init failed");
  for (auto p : parts) {
    // Empty parts are skipped, so {a, {}, b} gives the same MAC as {a, b}.
    if (!p.empty()) VAKRI_CHECK(EVP_MAC_update(ctx, p.data(), p.size()) == 1, "EVP_MAC_update failed");
  }
  std::size_t len = 0;
  // out is typed as exactly 64 bytes, the HMAC-SHA-512 length that is also checked here.
  VAKRI_CHECK(EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == 64, "EVP_MAC_final failed");
}

namespace {

// Key and direction are fixed here with no IV; run_cbc supplies the IV on each call.
EVP_CIPHER_CTX* make_cbc(ByteView key, int enc) {
  VAKRI_CHECK(key.size() == 32, "AES-256 needs a 32-byte key");
  auto* ctx = EVP_CIPHER_CTX_new();
  VAKRI_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  VAKRI_CHECK(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), nullptr, enc) == 1,
              "EVP_CipherInit_ex failed");
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

bool run_cbc(void* vctx, ByteView iv, ByteView in, std::span<std::uint8_t> out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(vctx);
  // Rejects an IV other than 16 bytes, mismatched in and out lengths, or a length that is not a
  // multiple of 16, all before touching the context.
  if (iv.size() != 16 || in.size() != out.size() || in.size() % 16 != 0) return false;
  // Only the IV changes; the expanded key stays in the context.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1) != 1) return false;
  int len = 0;
  if (EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) return false;
  int tail = 0;
  // With padding off and whole blocks, Final writes nothing, so tail is 0 and len alone must equal
  // in.size().
  if (EVP_CipherFinal_ex(ctx, out.data() + len, &tail) != 1) return false;
  return static_cast<std::size_t>(len + tail) == in.size();
}

}  // namespace

// Two contexts are needed, because a context is bound to one direction when it is keyed.
Aes256Cbc::Aes256Cbc(ByteView key) : enc_(make_cbc(key, 1)), dec_(make_cbc(key, 0)) {}

Aes256Cbc::~Aes256Cbc() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

bool Aes256Cbc::encrypt(ByteView iv, ByteView in, std::span<std::uint8_t> out) { return run_cbc(enc_, iv, in, out); }
bool Aes256Cbc::decrypt(ByteView iv, ByteView in, std::span<std::uint8_t> out) { return run_cbc(dec_, iv, in, out); }

Aes256Ctr::Aes256Ctr(ByteView key, std::uint64_t nonce) : nonce_(nonce) {
  VAKRI_CHECK(key.size() == 32, "AES-256 needs a 32-byte key");
  auto* ctx = EVP_CIPHER_CTX_new();
  VAKRI_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  VAKRI_CHECK(EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), nullptr) == 1,
              "EVP_EncryptInit_ex failed");
  ctx_ = ctx;
}

Aes256Ctr::~Aes256Ctr() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool Aes256Ctr::xor_at(std::uint64_t first_block, std::span<std::uint8_t> data) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  std::uint8_t iv[16];
  for (int i = 0; i < 8; ++i) {
    // Bytes 0-7 hold the nonce and bytes 8-15 the block index, both big-endian: nonce 1 and
    // first_block 2 give 00..01 00..02.
    iv[i] = static_cast<std::uint8_t>(nonce_ >> (56 - 8 * i));
    iv[8 + i] = static_cast<std::uint8_t>(first_block >> (56 - 8 * i));
  }
  // Re-initialising with only a new IV resets the counter, so each call starts at a block boundary
  // and keystream left over from a previous call is not used.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1) return false;
  int len = 0;
  // Input and output are the same buffer, and the length need not be a multiple of 16.
  return EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
         static_cast<std::size_t>(len) == data.size();
}

}  // namespace base::crypto
