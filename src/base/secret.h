// Secret values: zeroed when destroyed, never printable by accident.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Overwrites memory in a way the optimiser may not drop.
void secure_zero(void* data, std::size_t size);

// Holds a string secret whose storage is wiped on destruction, assignment and move. The value is
// read only through expose().
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  // A copy is a plain copy, and each copy wipes its own buffer when it is destroyed.
  SecretString(const SecretString& other) : value_(other.value_) {}
  // The source is wiped after the move and is left empty.
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  // The only way to the value: callers say explicitly that they read it.
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }

 private:
  void wipe();
  std::string value_;
};

// Byte-buffer counterpart of SecretString. Bytes written through expose_mut() are wiped like any
// others.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> value) : value_(std::move(value)) {}
  // data must point to at least size readable bytes.
  SecretBytes(const std::uint8_t* data, std::size_t size) : value_(data, data + size) {}
  SecretBytes(const SecretBytes& other) : value_(other.value_) {}
  SecretBytes(SecretBytes&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  const std::vector<std::uint8_t>& expose() const { return value_; }
  std::vector<std::uint8_t>& expose_mut() { return value_; }
  const std::uint8_t* data() const { return value_.data(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }

 private:
  void wipe();
  std::vector<std::uint8_t> value_;
};

// Text the stream operators write in place of a secret's value.
inline constexpr std::string_view REDACTED = "[redacted]";
std::ostream& operator<<(std::ostream& os, const SecretString&);
std::ostream& operator<<(std::ostream& os, const SecretBytes&);

}  // namespace base
