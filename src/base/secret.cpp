/*
 * Implements wiping and redaction for the secret holders. Each wipe grows the buffer to its full
 * capacity, zeroes it with OPENSSL_cleanse and then empties it. Assignments wipe the old value
 * before taking the new one, and moves also wipe the source, so a moved-from object keeps none of
 * the bytes.
 */
#include "base/secret.h"

#include <ostream>

#include <openssl/crypto.h>

namespace base {

// A null pointer or a zero size does nothing, so empty buffers need no check before a wipe.
void secure_zero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void SecretString::wipe() {
  // Zero the whole capacity: a shrunk string may keep old bytes past size().
  value_.resize(value_.capacity());
  secure_zero(value_.data(), value_.size());
  value_.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    // Wiping first means the old secret is gone whether the copy reuses this buffer or replaces
    // it.
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    // A moved-from string may still hold the bytes, for example in its inline short-string buffer,
    // so it is wiped too.
    other.wipe();
  }
  return *this;
}

void SecretBytes::wipe() {
  // Resizing to capacity brings the spare bytes into the zeroed range, as in SecretString::wipe.
  value_.resize(value_.capacity());
  secure_zero(value_.data(), value_.size());
  value_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

// Streams write only the REDACTED marker, never the value.
std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << REDACTED; }
std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << REDACTED; }

}  // namespace base
