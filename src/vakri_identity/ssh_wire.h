// Reader for the SSH wire encoding (RFC 4251 uint32 and string).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vakri_identity/keys.h"

namespace vakri_identity::detail {

class SshReader {
 public:
  explicit SshReader(ByteView data) : rest_(data) {}

  bool u32(std::uint32_t& out) {
    if (rest_.size() < 4) return false;
    out = (std::uint32_t{rest_[0]} << 24) | (std::uint32_t{rest_[1]} << 16) | (std::uint32_t{rest_[2]} << 8) | rest_[3];
    rest_ = rest_.subspan(4);
    return true;
  }
  bool string(ByteView& out) {
    std::uint32_t len = 0;
    if (!u32(len) || rest_.size() < len) return false;
    out = rest_.subspan(0, len);
    rest_ = rest_.subspan(len);
    return true;
  }
  bool text(std::string& out) {
    ByteView b;
    if (!string(b)) return false;
    out.assign(b.begin(), b.end());
    return true;
  }
  bool raw(std::size_t n, ByteView& out) {
    if (rest_.size() < n) return false;
    out = rest_.subspan(0, n);
    rest_ = rest_.subspan(n);
    return true;
  }
  ByteView rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  ByteView rest_;
};

inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace vakri_identity::detail
