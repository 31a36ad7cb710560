// Symmetric ciphers and Poly1305 through OpenSSL's EVP interface.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "base/crypto.h"
#include "base/error.h"
#include "base/secret.h"

namespace base::crypto {

namespace {

// Lets CipherCtx free the EVP context on every return path of the functions below.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Key length picks the AES size: 16, 24 or 32 bytes map to AES-128, -192 or -256 in the requested
// mode. Any other length yields nullptr, which run_cipher reports as an unsupported key length.
const EVP_CIPHER* aes_cipher(AesMode mode, std::size_t key_len) {
  switch (key_len) {
    case 16: return mode == AesMode::Cbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24: return mode == AesMode::Cbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    case 32: return mode == AesMode::Cbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    default: return nullptr;
  }
}

tl::expected<Bytes, std::string> run_cipher(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView data,
                                            bool encrypt) {
  if (cipher == nullptr) return tl::unexpected(std::string("unsupported key length"));
  // The IV must match the cipher's own IV length, which is 16 bytes for the AES modes here and for
  // ChaCha20.
  if (iv.size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher)))
    return tl::unexpected(std::string("wrong IV length"));
  const int block = EVP_CIPHER_get_block_size(cipher);
  // Stream modes (CTR, ChaCha20) report a block size of 1 and take any length. CBC input must be a
  // multiple of 16, since padding is switched off below.
  if (block > 1 && data.size() % static_cast<std::size_t>(block) != 0)
    return tl::unexpected(std::string("data is not a whole number of blocks"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  VAKRI_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    return tl::unexpected(std::string("cipher initialisation failed"));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block of room covers whatever EVP_CipherFinal_ex writes after the update output.
  Bytes out(data.size() + static_cast<std::size_t>(block));
  int len = 0, fin = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    // Partial output is wiped before the buffer is released.
    secure_zero(out.data(), out.size());
    return tl::unexpected(std::string("cipher operation failed"));
  }
  // With padding off, len + fin equals data.size(), so 48 bytes in gives 48 bytes out.
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

// Same key-length mapping as aes_cipher, but for GCM.
const EVP_CIPHER* gcm_cipher(std::size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

}  // namespace

tl::expected<Bytes, std::string> aes_decrypt(AesMode mode, ByteView key, ByteView iv, ByteView data) {
  return run_cipher(aes_cipher(mode, key.size()), key, iv, data, false);
}

tl::expected<Bytes, std::string> aes_encrypt(AesMode mode, ByteView key, ByteView iv, ByteView data) {
  return run_cipher(aes_cipher(mode, key.size()), key, iv, data, true);
}

tl::expected<Bytes, std::string> aes_gcm_decrypt(ByteView key, ByteView iv, ByteView aad, ByteView data,
                                                 ByteView tag) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (cipher == nullptr) return tl::unexpected(std::string("unsupported key length"));
  // Only full 16-byte tags are accepted. An empty IV is refused, while other IV lengths are handed
  // to OpenSSL through EVP_CTRL_GCM_SET_IVLEN.
  if (tag.size() != 16) return tl::unexpected(std::string("tag must be 16 bytes"));
  if (iv.empty()) return tl::unexpected(std::string("empty IV"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  VAKRI_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  int len = 0, fin = 0;
  Bytes out(data.size() + 16);
  // Order matters: the cipher is chosen first with no key so the IV length can be set, then key
  // and IV are loaded and AAD is fed with a null output buffer. Next the ciphertext is decrypted,
  // and the expected tag is set before EVP_DecryptFinal_ex, which fails when the tag does not
  // match.
  bool ok = EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  if (!ok) {
    // Plaintext decrypted before the tag check failed is wiped. Every failure, including a failed
    // key setup, is reported as an authentication failure.
    secure_zero(out.data(), out.size());
    return tl::unexpected(std::string("authentication failed"));
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

tl::expected<Sealed, std::string> aes_gcm_encrypt(ByteView key, ByteView iv, ByteView aad, ByteView data) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (cipher == nullptr) return tl::unexpected(std::string("unsupported key length"));
  if (iv.empty()) return tl::unexpected(std::string("empty IV"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  VAKRI_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  Sealed out;
  out.data.resize(data.size() + 16);
  int len = 0, fin = 0;
  // Same setup order as aes_gcm_decrypt; the tag is read with EVP_CTRL_GCM_GET_TAG only after
  // EVP_EncryptFinal_ex.
  bool ok = EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), out.data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data.data() + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) == 1;
  if (!ok) return tl::unexpected(std::string("encryption failed"));
  // GCM adds no bytes, so the ciphertext is trimmed back to data.size().
  out.data.resize(static_cast<std::size_t>(len + fin));
  return out;
}

// Encrypting and decrypting are the same keystream XOR, so encrypt is always true; run_cipher
// checks the 16-byte IV.
tl::expected<Bytes, std::string> chacha20(ByteView key, ByteView iv, ByteView data) {
  if (key.size() != 32) return tl::unexpected(std::string("ChaCha20 key must be 32 bytes"));
  return run_cipher(EVP_chacha20(), key, iv, data, true);
}

std::array<std::uint8_t, 16> poly1305(ByteView key, ByteView data) {
  VAKRI_CHECK(key.size() == 32, "Poly1305 key must be 32 bytes");
  // The MAC is fetched and freed on every call. ctx and mac are both freed before the result is
  // checked, so a failure aborts without leaving them allocated.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  VAKRI_CHECK(mac != nullptr, "Poly1305 is not available");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::array<std::uint8_t, 16> out{};
  std::size_t len = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 &&
            len == 16;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  VAKRI_CHECK(ok, "Poly1305 failed");
  return out;
}

}  // namespace base::crypto

namespace base::crypto {

tl::expected<Bytes, std::string> digest(std::string_view algorithm, ByteView data) {
  // The name is copied into a std::string to get the NUL-terminated string EVP_MD_fetch needs.
  EVP_MD* md = EVP_MD_fetch(nullptr, std::string(algorithm).c_str(), nullptr);
  if (md == nullptr) return tl::unexpected("unsupported digest " + std::string(algorithm));
  // Output is sized from the fetched digest (for example 48 bytes for SHA384), then trimmed to the
  // length EVP_Digest reports.
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  const bool ok = EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1;
  EVP_MD_free(md);
  if (!ok) return tl::unexpected(std::string("digest failed"));
  out.resize(len);
  return out;
}

}  // namespace base::crypto
