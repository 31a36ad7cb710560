// Text encodings of binary data used across the program.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace base::encoding {

using Bytes = std::vector<std::uint8_t>;

std::string hex_encode(std::span<const std::uint8_t> data);  // lowercase
// Errors: "Odd number of digits", "Invalid character {} at position {}".
tl::expected<Bytes, std::string> hex_decode(std::string_view text);

// Standard alphabet with padding; decoding is strict (padding required,
// no whitespace, non-zero trailing bits refused).
std::string base64_encode(std::span<const std::uint8_t> data);
tl::expected<Bytes, std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding (JOSE); decoding refuses padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
tl::expected<Bytes, std::string> base64url_decode(std::string_view text);

// Bitcoin alphabet, as multibase 'z' uses it.
std::string base58btc_encode(std::span<const std::uint8_t> data);
tl::expected<Bytes, std::string> base58btc_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace base::encoding
