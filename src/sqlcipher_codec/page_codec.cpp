/*
 * Derives database keys and encrypts or decrypts single pages in the layout that page_codec.h
 * describes. derive_keys reads the passphrase as a raw hex key (with or without a salt) or runs
 * PBKDF2 over it, then derives the HMAC key from the encryption key. The resulting Keys build a
 * PageCodec, whose Impl holds the salt plus the AES and HMAC contexts. encrypt fills the reserve
 * area with a fresh IV and the MAC. decrypt checks the MAC before decrypting anything.
 */
#include "sqlcipher_codec/page_codec.h"

#include <cstring>

#include "base/crypto.h"
#include "base/crypto_contexts.h"
#include "base/error.h"
#include "base/secret.h"

namespace sqlcipher_codec {

namespace {

// Sixteen bytes with the NUL, equal to SALT_SIZE, so page 1 gets back exactly the bytes its salt
// replaced.
constexpr char SQLITE_MAGIC[] = "SQLite format 3";  // 16 bytes with its NUL

bool hex_value(char c, std::uint8_t& v) {
  if (c >= '0' && c <= '9') v = static_cast<std::uint8_t>(c - '0');
  else if (c >= 'a' && c <= 'f') v = static_cast<std::uint8_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') v = static_cast<std::uint8_t>(c - 'A' + 10);
  else return false;
  return true;
}

// x'...' with exactly `digits` hex digits inside, decoded into out.
bool parse_raw(std::string_view text, std::span<std::uint8_t> out) {
  // The x, two quotes and two digits per byte: 67 characters for a 32-byte key, 99 for key plus
  // salt.
  if (text.size() != out.size() * 2 + 3) return false;
  if ((text[0] != 'x' && text[0] != 'X') || text[1] != '\'' || text.back() != '\'') return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint8_t hi = 0, lo = 0;
    if (!hex_value(text[2 + 2 * i], hi) || !hex_value(text[3 + 2 * i], lo)) return false;
    // For example, "a5" gives hi 10 and lo 5, so the byte is 0xa5.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool derive_hmac_key(Keys& keys) {
  Salt mask_salt = keys.salt;
  for (auto& b : mask_salt) b ^= HMAC_SALT_MASK;
  return base::crypto::pbkdf2_hmac_sha512(keys.encryption, mask_salt, HMAC_KDF_ITERATIONS, keys.hmac);
}

}  // namespace

Keys::~Keys() {
  base::secure_zero(encryption.data(), encryption.size());
  base::secure_zero(hmac.data(), hmac.size());
}

std::optional<Keys> derive_keys(std::string_view passphrase, const std::optional<Salt>& file_salt) {
  Keys keys;
  std::array<std::uint8_t, KEY_SIZE + SALT_SIZE> raw{};
  // Zeroes the parsed hex bytes on every return, the early nullopt returns included.
  struct Wipe {
    std::span<std::uint8_t> s;
    ~Wipe() { base::secure_zero(s.data(), s.size()); }
  } wipe{raw};

  // A 99-character raw string fails this 32-byte length check and falls to the 48-byte form.
  // Anything else is treated as text.
  if (parse_raw(passphrase, std::span(raw).first(KEY_SIZE))) {
    std::memcpy(keys.encryption.data(), raw.data(), KEY_SIZE);
    if (file_salt) keys.salt = *file_salt;
    else base::crypto::random_bytes(keys.salt);
  } else if (parse_raw(passphrase, raw)) {
    std::memcpy(keys.encryption.data(), raw.data(), KEY_SIZE);
    std::memcpy(keys.salt.data(), raw.data() + KEY_SIZE, SALT_SIZE);
    // An existing file's salt must match the one the raw form carries.
    if (file_salt && *file_salt != keys.salt) return std::nullopt;
  } else {
    if (file_salt) keys.salt = *file_salt;
    else base::crypto::random_bytes(keys.salt);
    // The passphrase bytes go to PBKDF2 exactly as given.
    auto pw = std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size());
    if (!base::crypto::pbkdf2_hmac_sha512(pw, keys.salt, KDF_ITERATIONS, keys.encryption)) return std::nullopt;
  }
  if (!derive_hmac_key(keys)) return std::nullopt;
  return keys;
}

struct PageCodec::Impl {
  explicit Impl(const Keys& k) : salt(k.salt), aes(k.encryption), mac(k.hmac) {}
  Salt salt;
  base::crypto::Aes256Cbc aes;
  base::crypto::HmacSha512 mac;

  void page_mac(std::uint32_t pgno, const std::uint8_t* region, std::size_t size, std::span<std::uint8_t, 64> out) {
    // For example, pgno 258 becomes 02 01 00 00.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
                                static_cast<std::uint8_t>(pgno >> 16), static_cast<std::uint8_t>(pgno >> 24)};
    mac.mac({base::crypto::ByteView(region, size), base::crypto::ByteView(le, 4)}, out);
  }
};

PageCodec::PageCodec(const Keys& keys) : impl_(std::make_unique<Impl>(keys)) {}
PageCodec::~PageCodec() = default;

void PageCodec::encrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out) {
  // On page 1 the first 16 bytes hold the salt, so 4000 bytes are encrypted there and 4016 on
  // other pages. Both are multiples of the 16-byte block.
  const std::size_t offset = pgno == 1 ? SALT_SIZE : 0;
  const std::size_t data_end = PAGE_SIZE - RESERVE_SIZE;
  std::uint8_t* iv = out + data_end;
  base::crypto::random_bytes(std::span(iv, IV_SIZE));
  VAKRI_CHECK(impl_->aes.encrypt({iv, IV_SIZE}, {in + offset, data_end - offset}, {out + offset, data_end - offset}),
              "AES-256-CBC page encryption failed");
  // The MAC covers the ciphertext and the IV that follows it. It is stored at offset 4032, which
  // fills the page exactly.
  impl_->page_mac(pgno, out + offset, data_end - offset + IV_SIZE, std::span<std::uint8_t, 64>(iv + IV_SIZE, 64));
  // Written after the MAC, so the salt is not authenticated.
  if (pgno == 1) std::memcpy(out, impl_->salt.data(), SALT_SIZE);
}

bool PageCodec::decrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out) {
  const std::size_t offset = pgno == 1 ? SALT_SIZE : 0;
  const std::size_t data_end = PAGE_SIZE - RESERVE_SIZE;
  const std::uint8_t* iv = in + data_end;
  std::array<std::uint8_t, HMAC_SIZE> expected;
  // The MAC is checked first, so a mismatch returns before anything is decrypted.
  impl_->page_mac(pgno, in + offset, data_end - offset + IV_SIZE, expected);
  if (!base::crypto::constant_time_equal(expected, {iv + IV_SIZE, HMAC_SIZE})) return false;
  if (!impl_->aes.decrypt({iv, IV_SIZE}, {in + offset, data_end - offset}, {out + offset, data_end - offset}))
    return false;
  // The reserved bytes carry IV and HMAC through unchanged, as on disk.
  std::memcpy(out + data_end, in + data_end, RESERVE_SIZE);
  // The salt position gets the SQLite header magic back, which is what SQLite expects at the start
  // of page 1.
  if (pgno == 1) std::memcpy(out, SQLITE_MAGIC, SALT_SIZE);
  return true;
}

}  // namespace sqlcipher_codec
