/*
 * Converts bytes to and from hex, base64 (padded standard and unpadded URL-safe alphabets) and
 * base58 text, each decoder returning its error as text through tl::expected. The two base64 forms
 * share one encoder and one decoder, chosen by alphabet and padding flag. Decoders build a
 * 256-entry reverse table from their alphabet on every call, with -1 for bytes outside it. Base58
 * treats the input as one big-endian number and converts it by multiply-and-carry over a
 * little-endian digit vector, with leading zero bytes written as leading '1' symbols.
 */
#include "base/encoding.h"

#include <array>

#include <fmt/format.h>

namespace base::encoding {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char B58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Value of one hex digit in either case, or -1 for anything else.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each full group of three bytes gives four 6-bit symbols; a tail of one or two bytes gives two or
// three symbols, plus '=' padding when pad is set.
std::string b64_encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Exact size of the padded form: 5 bytes give one group of 4 symbols plus a 2-byte tail of 3
  // symbols and one '=', and (5 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Strips at most two '=' only when padded, then feeds every remaining symbol through a bit
// accumulator, emitting a byte whenever 8 or more bits are held.
tl::expected<Bytes, std::string> b64_decode(std::string_view text, const char* alphabet, bool padded) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;

  std::size_t len = text.size();
  std::size_t pad = 0;
  if (padded) {
    // Padded input must be whole 4-symbol groups, so a 3-character input fails here before any
    // symbol is read.
    if (len % 4 != 0) return tl::unexpected(std::string("Invalid padding"));
    while (pad < 2 && len > 0 && text[len - 1] == '=') {
      --len;
      ++pad;
    }
  } else if (len % 4 == 1) {
    return tl::unexpected(std::string("Invalid input length"));
  }
  Bytes out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  // Bits held but not yet emitted; between symbols this is 6, 4, 2 or 0, e.g. two symbols give 12
  // bits, one byte out and 4 left.
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    // An '=' that survives stripping, such as one in the middle, maps to -1 and is reported as an
    // invalid symbol with its byte value and offset.
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return tl::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(text[i])), i));
    // acc overflows 32 bits after a few symbols; the unsigned wrap only drops bits already
    // emitted, since each byte reads just the 8 bits above the unconsumed ones.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Canonical encodings leave the unused low bits zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return tl::unexpected(std::string("Invalid last symbol"));
  return out;
}

}  // namespace

// Two lowercase digits per byte, high nibble first, so {0x0A, 0xFF} gives "0aff".
std::string hex_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 15]);
  }
  return out;
}

// Every character is checked before the length, so "abz" reports 'z' at position 2 rather than the
// odd count; empty text decodes to no bytes.
tl::expected<Bytes, std::string> hex_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      // Report the character itself, as a character literal would print it.
      return tl::unexpected(fmt::format("Invalid character {:?} at position {}", text[i], i));
    }
  }
  if (text.size() % 2 != 0) return tl::unexpected(std::string("Odd number of digits"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>((hex_value(text[2 * i]) << 4) | hex_value(text[2 * i + 1]));
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) { return b64_encode(data, B64, true); }
tl::expected<Bytes, std::string> base64_decode(std::string_view text) { return b64_decode(text, B64, true); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return b64_encode(data, B64URL, false); }
tl::expected<Bytes, std::string> base64url_decode(std::string_view text) { return b64_decode(text, B64URL, false); }

// Each input byte multiplies the number in digits by 256 and adds itself, carrying in base 58. For
// {0x00, 0x3A}: the zero becomes '1', then 58 becomes digits [0, 1], read most significant first
// as "21", giving "121".
std::string base58btc_encode(std::span<const std::uint8_t> data) {
  // Leading zero bytes add nothing to the big number, so they are counted and written as '1' each;
  // empty input gives an empty string.
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Big-number conversion to base 58, digits stored little-endian.
  std::vector<std::uint8_t> digits;
  digits.reserve(data.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = data[i];
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(B58[*it]);
  return out;
}

// Each leading '1' restores one zero byte; each later symbol multiplies the little-endian bytes by
// 58 and adds its value. "121" gives one zero byte, then 1 * 58 + 0 = 58, so {0x00, 0x3A}.
tl::expected<Bytes, std::string> base58btc_decode(std::string_view text) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(B58[i])] = i;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // little-endian
  for (std::size_t i = ones; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    // Characters outside the 58-symbol alphabet are refused with their offset.
    if (v < 0) return tl::unexpected(fmt::format("provided string contained invalid character {:?} at byte {}", text[i], i));
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<std::uint32_t>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace base::encoding
