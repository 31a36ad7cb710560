// Key derivation and reusable cipher/MAC contexts.
//
// The one-shot functions of crypto.h set up an OpenSSL context per call. Code
// that runs thousands of blocks under one key (a database page codec) keeps
// one of these objects per key instead and encrypts into caller buffers, so
// the hot path neither allocates nor re-expands the key schedule.
#pragma once

#include <cstdint>
#include <span>

#include "base/crypto.h"

namespace base::crypto {

// PBKDF2 (RFC 8018) with HMAC-SHA-512. Fails only when OpenSSL does (for
// example an iteration count of 0). The password may be empty.
bool pbkdf2_hmac_sha512(ByteView password, ByteView salt, std::uint32_t iterations, std::span<std::uint8_t> out);

// HMAC-SHA-512 under a fixed key: each mac() starts from the keyed state.
class HmacSha512 {
 public:
  explicit HmacSha512(ByteView key);
  ~HmacSha512();
  HmacSha512(const HmacSha512&) = delete;
  HmacSha512& operator=(const HmacSha512&) = delete;

  // MAC over the concatenation of the given parts.
  void mac(std::initializer_list<ByteView> parts, std::span<std::uint8_t, 64> out);

 private:
  void* keyed_;  // EVP_MAC_CTX holding the key, duplicated for each MAC
};

// AES-256-CBC without padding under a fixed 32-byte key. in and out have the
// same length, a multiple of 16, and may be the same buffer.
class Aes256Cbc {
 public:
  explicit Aes256Cbc(ByteView key);
  ~Aes256Cbc();
  Aes256Cbc(const Aes256Cbc&) = delete;
  Aes256Cbc& operator=(const Aes256Cbc&) = delete;

  bool encrypt(ByteView iv, ByteView in, std::span<std::uint8_t> out);
  bool decrypt(ByteView iv, ByteView in, std::span<std::uint8_t> out);

 private:
  void* enc_;
  void* dec_;
};

// AES-256-CTR under a fixed 32-byte key with a 64-bit nonce: block i of the
// keystream is AES(nonce || big-endian i), so any block can be produced on
// its own (random access into a file). xor_at XORs the keystream starting at
// block `first_block` over data, in place.
class Aes256Ctr {
 public:
  Aes256Ctr(ByteView key, std::uint64_t nonce);
  ~Aes256Ctr();
  Aes256Ctr(const Aes256Ctr&) = delete;
  Aes256Ctr& operator=(const Aes256Ctr&) = delete;

  bool xor_at(std::uint64_t first_block, std::span<std::uint8_t> data);

 private:
  void* ctx_;
  std::uint64_t nonce_;
};

}  // namespace base::crypto
