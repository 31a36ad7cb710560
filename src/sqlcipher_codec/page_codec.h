// The page format of SQLCipher 4 databases (its default settings):
//
//   page 1:  salt[16] | AES-256-CBC(plaintext[16..4016)) | IV[16] | HMAC[64]
//   page n:            AES-256-CBC(plaintext[0..4016))   | IV[16] | HMAC[64]
//
// The HMAC-SHA512 covers the ciphertext, the IV and the page number as four
// little-endian bytes. The encryption key is PBKDF2-HMAC-SHA512 of the
// passphrase over the salt (256,000 rounds); the HMAC key is PBKDF2 of the
// encryption key over the salt XOR 0x3a (2 rounds). Rollback-journal page
// images use the same format under the page's own number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace sqlcipher_codec {

inline constexpr std::size_t PAGE_SIZE = 4096;
inline constexpr std::size_t RESERVE_SIZE = 80;
inline constexpr std::size_t SALT_SIZE = 16;
inline constexpr std::size_t IV_SIZE = 16;
inline constexpr std::size_t HMAC_SIZE = 64;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::uint32_t KDF_ITERATIONS = 256000;
inline constexpr std::uint32_t HMAC_KDF_ITERATIONS = 2;
inline constexpr std::uint8_t HMAC_SALT_MASK = 0x3a;

using Salt = std::array<std::uint8_t, SALT_SIZE>;

// Derived key material of one database; zeroed when destroyed.
struct Keys {
  Salt salt{};
  std::array<std::uint8_t, KEY_SIZE> encryption{};
  std::array<std::uint8_t, KEY_SIZE> hmac{};
  Keys() = default;
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;
  ~Keys();
};

// The passphrase as the key pragma takes it: either text run through the
// key derivation, or x'<64 hex digits>' (a raw encryption key) or
// x'<96 hex digits>' (raw key followed by the salt). `file_salt` is the salt
// at the start of an existing database, or absent for a new one (a fresh
// random salt is drawn, unless the raw form carries one). Returns nothing
// when derivation fails or a raw key's salt contradicts the file's.
std::optional<Keys> derive_keys(std::string_view passphrase, const std::optional<Salt>& file_salt);

// Encrypts and authenticates pages under one key set. Keeps OpenSSL
// contexts, so one object serves one thread at a time.
class PageCodec {
 public:
  explicit PageCodec(const Keys& keys);
  ~PageCodec();
  PageCodec(const PageCodec&) = delete;
  PageCodec& operator=(const PageCodec&) = delete;

  // in and out are PAGE_SIZE bytes and must not overlap. A fresh random IV
  // is drawn for every call.
  void encrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);
  // False when the HMAC does not match (wrong key, tampering, torn page);
  // out is then unspecified. For page 1 the output starts with the SQLite
  // file header magic.
  bool decrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sqlcipher_codec
