/*
 * Turns text and field values into JSON without building a document. A single scanner,
 * `append_checked`, copies runs of plain ASCII in bulk, passes valid multi-byte UTF-8 through
 * unchanged and writes U+FFFD for every byte it cannot place. With escaping on it also escapes
 * quotes, backslashes and control characters, and `valid_utf8` runs it with escaping off.
 */
#include "vakri_telemetry/json_text.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace vakri_telemetry::detail {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  std::uint32_t cp;
  // C0, C1 and F5–FF as lead bytes, and any continuation byte 80–BF found here, fall through to
  // the else and return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates. For example, E0 80 80 decodes to
  // 0, which is below 0x800, so it returns 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

template <bool Escape>
void append_checked(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no attention in one go.
    std::size_t run = i;
    while (run < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[run]);
      // With `Escape` false, only bytes of 0x80 and above stop the run, so control characters and
      // quotes are copied as they are.
      if (c >= 0x80 || (Escape && (c < 0x20 || c == '"' || c == '\\'))) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(text, i);
      // Only the first byte is replaced and the scan resumes at the next one, so a rejected
      // three-byte sequence can yield up to three replacements.
      if (n == 0) {
        out.append(REPLACEMENT);
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
    ++i;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_checked<true>(out, text);
  out.push_back('"');
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_checked<false>(out, text);
  return out;
}

void append_json_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case Value::Kind::Int: fmt::format_to(std::back_inserter(out), "{}", value.as_int()); return;
    case Value::Kind::Uint: fmt::format_to(std::back_inserter(out), "{}", value.as_uint()); return;
    case Value::Kind::Float: {
      double f = value.as_float();
      // Infinities and NaN have no JSON number form.
      if (!std::isfinite(f)) {
        out.append("null");
        return;
      }
      std::size_t start = out.size();
      // The search for '.' or 'e' starts at `start` so text already in `out` is ignored. fmt
      // prints 1.0 as "1", which gains ".0", while 0.25 and 1e+300 stay as printed.
      fmt::format_to(std::back_inserter(out), "{}", f);
      if (out.find_first_of(".e", start) == std::string::npos) out.append(".0");
      return;
    }
    case Value::Kind::Text: append_json_string(out, value.as_text()); return;
  }
}

}  // namespace vakri_telemetry::detail
