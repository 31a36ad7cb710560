/*
 * Parses JSON text into Value trees that remember where each value starts and ends, and turns type
 * and shape mismatches into Error messages with positions. Parser reads a whole document in one
 * loop driven by a small state machine, keeping open containers on an explicit Frame stack and
 * their children on two shared vectors until each closes; parse_scalar_or_open reads one token at
 * a time, handing strings, escapes and numbers to their own readers. Values are built only through
 * the static factories, with ParserAccess setting the start afterwards. The get_* helpers,
 * read_record and read_tag read typed fields from a parsed Value, building messages from
 * describe() and attaching the offending value's position.
 */
#include "base/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"

namespace base::json {

// The parser fills in the start positions, which no public factory takes.
struct ParserAccess {
  // The factories set only the end; the parser fills in start_ through this once a value is
  // complete.
  static void set_start(Value& v, Position p) { v.start_ = p; }
};

namespace {

constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes C0, C1 and F5 and above are refused outright, as are continuation bytes 80-BF
    // standing where a character must start.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Three-byte forms below U+0800 are overlong and D800-DFFF are surrogates, so ED A0 80,
    // decoding to 0xD800, is refused; four-byte forms must fall in U+10000-U+10FFFF.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += len;
  }
  return true;
}

double parse_double(std::string_view literal) {
  // strtod follows the global locale's decimal point; JSON's is always '.'.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a NUL-terminated string, which a slice of the text does not provide.
  std::string buf(literal);
  return strtod_l(buf.c_str(), nullptr, c_locale);
}

// One pass over the text with an explicit stack of open arrays and objects,
// so the depth limit, not the machine stack, bounds nesting. Error positions
// follow the reader's convention: an error about a byte already consumed is
// reported after it, one about a byte only looked at is reported after that
// byte too ("peek"), and running out of text is reported at the end.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  tl::expected<Value, Error> run(bool allow_trailing) {
    auto v = parse_document();
    if (!v) return tl::unexpected(std::move(failure_));
    if (!allow_trailing && skip_ws() >= 0) return fail_peek(TRAILING_CHARACTERS);
    return std::move(*v);
  }

  // Continues after a complete value that ends at `end`.
  tl::expected<void, Error> expect_end(Position end) {
    std::size_t line = 1;
    std::size_t k = 0;
    while (line < end.line && k < s_.size()) {
      if (s_[k++] == '\n') ++line;
    }
    // The clamp keeps a position past the text's end inside it.
    i_ = std::min(s_.size(), k + end.column);
    line_ = line;
    line_start_ = k;
    if (skip_ws() >= 0) return fail_peek(TRAILING_CHARACTERS);
    return {};
  }

 private:
  // Children of every open container wait on one shared stack and move
  // into an exactly sized vector when their container closes, so a
  // container costs one allocation however many children it has.
  struct Frame {
    bool object;
    // Position of the opening bracket, given to the finished container as its start.
    Position start;
    // Children before base belong to enclosing containers and are left alone when this one closes.
    std::size_t base;  // index of its first child in items_ or members_
    // Key of the member whose value is being read, moved into that member when the value
    // completes.
    std::string key;
    // Where that key ended, the spot duplicate and unknown field errors later point to.
    Position key_end;
  };

  // Position of byte offset idx: lines counted from 1, column = bytes since
  // the last line feed before idx.
  Position position_of(std::size_t idx) const {
    // Starts from the cached current line when idx lies at or after it and rescans from the top
    // only for an earlier index, so reports near the read point cost only the bytes since the last
    // line feed.
    std::size_t line = line_;
    std::size_t line_start = line_start_;
    if (idx < line_start) {
      line = 1;
      line_start = 0;
    }
    for (std::size_t k = line_start; k < idx; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return Position{line, idx - line_start};
  }

  // Outside error paths line feeds are only ever consumed as whitespace,
  // which keeps line_ and line_start_ current, so this is exact and O(1).
  Position here() const { return Position{line_, i_ - line_start_}; }

  // The failure is stored as well as returned because run reports the stored copy.
  tl::unexpected<Error> fail_at(std::string_view message, std::size_t idx) {
    failure_ = Error{std::string(message), position_of(idx)};
    return tl::unexpected(failure_);
  }
  tl::unexpected<Error> fail(std::string_view message) { return fail_at(message, i_); }
  // For a byte looked at but not consumed: the report falls one past i_, clamped to the text's
  // end.
  tl::unexpected<Error> fail_peek(std::string_view message) {
    return fail_at(message, std::min(s_.size(), i_ + 1));
  }

  // Skips whitespace; returns the next byte without consuming it, or -1.
  int skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        // Counting the line and moving the line start here is what keeps here() exact.
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  tl::expected<Value, Error> parse_document();
  tl::expected<bool, Error> parse_scalar_or_open(int c, Value& out);
  tl::expected<void, Error> parse_ident(std::string_view rest);
  tl::expected<Value, Error> parse_number(std::size_t literal_start);
  tl::expected<std::string, Error> parse_string_body();
  tl::expected<void, Error> parse_escape(std::string& out);
  tl::expected<std::uint16_t, Error> decode_hex_escape();

  std::string_view s_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::vector<Frame> stack_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Error failure_;
};

// Matches the rest of a literal after its first letter; a wrong byte is consumed before failing so
// the error lands after it, and "tru" at the end gives "EOF while parsing a value".
tl::expected<void, Error> Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return fail(EOF_VALUE);
    char c = s_[i_++];
    if (c != expected) return fail(EXPECTED_IDENT);
  }
  return {};
}

tl::expected<std::uint16_t, Error> Parser::decode_hex_escape() {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail(EOF_STRING);
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s_[i_]);
    ++i_;
    // The bad digit is already consumed, so the error falls after it.
    if (h < 0) return fail(INVALID_ESCAPE);
    n = static_cast<std::uint16_t>((n << 4) | h);
  }
  return n;
}

tl::expected<void, Error> Parser::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return fail(EOF_STRING);
  char c = s_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail(INVALID_ESCAPE);
  }
  auto n1 = decode_hex_escape();
  if (!n1) return tl::unexpected(n1.error());
  // A trailing surrogate with no leading one before it is refused.
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return fail(LONE_LEADING_SURROGATE);
  // Outside the surrogate range the code unit is the code point itself and is appended as UTF-8.
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    base::append_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed at once by a \u escape of a
  // trailing one; the byte that breaks the pair counts as consumed.
  for (char expected : {'\\', 'u'}) {
    if (i_ >= s_.size()) return fail(EOF_STRING);
    if (s_[i_++] != expected) return fail(UNEXPECTED_END_OF_HEX_ESCAPE);
  }
  auto n2 = decode_hex_escape();
  if (!n2) return tl::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(LONE_LEADING_SURROGATE);
  std::uint32_t cp = ((static_cast<std::uint32_t>(*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
  base::append_utf8(out, cp);
  return {};
}

// i_ stands after the opening quote.
tl::expected<std::string, Error> Parser::parse_string_body() {
  std::string out;
  for (;;) {
    // Copies each run of plain bytes in one append, stopping only at a quote, backslash or control
    // byte.
    std::size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    // Running out inside a string, before any closing quote, is EOF_STRING.
    if (i_ >= s_.size()) return fail(EOF_STRING);
    out.append(s_.data() + start, i_ - start);
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      // Escapes always decode to whole characters, so checking the result
      // once checks every raw run between them.
      if (!valid_utf8(out)) return fail(INVALID_UNICODE);
      return out;
    }
    ++i_;
    // A raw control byte is consumed before failing, so the position falls after it.
    if (c != '\\') return fail(CONTROL_CHARACTER);
    if (auto e = parse_escape(out); !e) return tl::unexpected(e.error());
  }
}

// i_ stands at the first digit (after a minus sign, if any).
tl::expected<Value, Error> Parser::parse_number(std::size_t literal_start) {
  // The sign comes from the literal's first byte, since i_ has already moved past any minus.
  bool positive = s_[literal_start] != '-';
  if (i_ >= s_.size()) return fail(EOF_VALUE);
  char c = s_[i_++];
  std::uint64_t significand = 0;
  bool integral = true;
  bool nonzero = false;
  // A leading zero may not be followed by a digit: "01" fails just after the '1'.
  if (c == '0') {
    if (i_ < s_.size() && is_digit(s_[i_])) return fail_peek(INVALID_NUMBER);
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    significand = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (i_ < s_.size() && is_digit(s_[i_])) {
      auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
      // Integers that leave u64 are read as floats from here on.
      if (integral && (significand > max / 10 || (significand == max / 10 && digit > max % 10))) integral = false;
      if (integral) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    return fail(INVALID_NUMBER);
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    integral = false;
    ++i_;
    bool any = false;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      // Tracks whether any digit is non-zero, so an exponent overflow can tell a zero from a
      // non-zero value.
      nonzero = nonzero || s_[i_] != '0';
      any = true;
      ++i_;
    }
    // "1." at the end reports EOF, "1.x" an invalid number after the 'x'.
    if (!any) return fail_peek(i_ < s_.size() ? INVALID_NUMBER : EOF_VALUE);
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    integral = false;
    ++i_;
    bool positive_exp = true;
    // The sign after e or E is optional.
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
    if (i_ >= s_.size()) return fail(EOF_VALUE);
    char d = s_[i_++];
    if (!is_digit(d)) return fail(INVALID_NUMBER);
    std::int32_t exp = d - '0';
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    while (i_ < s_.size() && is_digit(s_[i_])) {
      std::int32_t digit = s_[i_] - '0';
      ++i_;
      if (exp > max / 10 || (exp == max / 10 && digit > max % 10)) {
        // An exponent beyond i32: infinite unless the number is zero or
        // the exponent negative, in which case it is zero.
        if (nonzero && positive_exp) return fail(NUMBER_OUT_OF_RANGE);
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        // "1e-99999999999" and "0e99999999999" both come out as zero, while "1e99999999999" is
        // refused; the literal text is kept as written.
        std::string text(s_.substr(literal_start, i_ - literal_start));
        return Value::floating(positive ? 0.0 : -0.0, std::move(text), here());
      }
      // exp serves only this overflow test; the value itself comes from strtod over the literal
      // text.
      exp = exp * 10 + digit;
    }
  }
  if (integral) {
    if (positive) return Value::integer_unsigned(significand, here());
    // Negative integers reach down to i64's minimum: -9223372036854775808 has a significand one
    // above i64's max and takes the next case, and anything lower becomes a float.
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Value::integer_negative(-static_cast<std::int64_t>(significand), here());
    if (significand == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return Value::integer_negative(std::numeric_limits<std::int64_t>::min(), here());
  }
  std::string text(s_.substr(literal_start, i_ - literal_start));
  double d = parse_double(text);
  // Literals too large for a double, such as 1e400, are refused rather than kept as infinity.
  if (std::isinf(d)) return fail(NUMBER_OUT_OF_RANGE);
  return Value::floating(d, std::move(text), here());
}

// Returns true when c opened an array or object (pushed on the stack),
// false when a complete scalar was stored in out.
tl::expected<bool, Error> Parser::parse_scalar_or_open(int c, Value& out) {
  // Taken before any byte is consumed, so it is the position just before the value's first byte.
  Position start = here();
  const std::size_t begin = i_;
  switch (c) {
    case 'n':
      ++i_;
      if (auto e = parse_ident("ull"); !e) return tl::unexpected(e.error());
      out = Value::null(here());
      break;
    case 't':
      ++i_;
      if (auto e = parse_ident("rue"); !e) return tl::unexpected(e.error());
      out = Value::boolean(true, here());
      break;
    case 'f':
      ++i_;
      if (auto e = parse_ident("alse"); !e) return tl::unexpected(e.error());
      out = Value::boolean(false, here());
      break;
    case '"': {
      ++i_;
      auto str = parse_string_body();
      if (!str) return tl::unexpected(str.error());
      out = Value::string(std::move(*str), here());
      break;
    }
    case '[':
    case '{':
      // At most max_depth containers may be open at once: with max_depth 2, the third '[' of "[[["
      // fails just after itself.
      if (stack_.size() + 1 > max_depth_) return fail_peek(RECURSION_LIMIT);
      ++i_;
      // base marks where this container's children will begin in the shared vector, so closing it
      // can cut off exactly its own children.
      stack_.push_back(Frame{c == '{', start, c == '{' ? members_.size() : items_.size(), {}, {}});
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (c == '-') ++i_;
        auto n = parse_number(begin);
        if (!n) return tl::unexpected(n.error());
        out = std::move(*n);
        break;
      }
      return fail_peek(EXPECTED_VALUE);
  }
  ParserAccess::set_start(out, start);
  return false;
}

tl::expected<Value, Error> Parser::parse_document() {
  // Each turn either reads a value (scalar or opening bracket) or advances
  // the innermost open container by one step.
  enum class Want { Value, AfterOpen, AfterItem };
  // Value reads the next value; AfterOpen follows an opening bracket, where an immediate close
  // gives an empty container; AfterItem follows a finished child and wants a comma or a close.
  Want want = Want::Value;
  Value done;
  for (;;) {
    if (want == Want::Value) {
      int c = skip_ws();
      if (c < 0) return fail_peek(EOF_VALUE);
      auto opened = parse_scalar_or_open(c, done);
      if (!opened) return tl::unexpected(opened.error());
      if (*opened) {
        want = Want::AfterOpen;
        continue;
      }
      // `done` holds a complete value: hand it to the enclosing container.
      if (stack_.empty()) return done;
      Frame& f = stack_.back();
      // Members take the key and key end stored in the frame by the key step below.
      if (f.object)
        members_.push_back(Member{std::move(f.key), f.key_end, std::move(done)});
      else
        items_.push_back(std::move(done));
      want = Want::AfterItem;
      continue;
    }

    // Only reached with a container open, since Want::Value with an empty stack returns above and
    // the other states are set only while one is open.
    Frame& f = stack_.back();
    int c = skip_ws();
    bool close = false;
    bool need_key = false;
    if (want == Want::AfterOpen) {
      if (c < 0) return fail_peek(f.object ? EOF_OBJECT : EOF_LIST);
      if (c == (f.object ? '}' : ']')) {
        close = true;
      } else {
        need_key = f.object;
        want = Want::Value;
      }
    } else {
      if (c < 0) return fail_peek(f.object ? EOF_OBJECT : EOF_LIST);
      if (c == (f.object ? '}' : ']')) {
        close = true;
      } else if (c == ',') {
        ++i_;
        c = skip_ws();
        if (c < 0) return fail_peek(EOF_VALUE);
        // "[1,]" fails at the ']' as a trailing comma; a comma followed only by whitespace to the
        // end gives EOF_VALUE.
        if (c == (f.object ? '}' : ']')) return fail_peek(TRAILING_COMMA);
        need_key = f.object;
        want = Want::Value;
      } else {
        return fail_peek(f.object ? EXPECTED_OBJECT_COMMA_OR_END : EXPECTED_LIST_COMMA_OR_END);
      }
    }

    // In an object, the key and its colon are read here, after which the loop reads the member's
    // value with want set to Value.
    if (need_key) {
      if (c != '"') return fail_peek(KEY_MUST_BE_STRING);
      ++i_;
      auto key = parse_string_body();
      if (!key) return tl::unexpected(key.error());
      f.key = std::move(*key);
      f.key_end = here();
      int colon = skip_ws();
      if (colon < 0) return fail_peek(EOF_OBJECT);
      if (colon != ':') return fail_peek(EXPECTED_COLON);
      ++i_;
      continue;
    }
    if (!close) continue;

    ++i_;
    // Moved out before pop_back so its base and start survive the pop.
    Frame closed = std::move(stack_.back());
    stack_.pop_back();
    if (closed.object) {
      auto first = members_.begin() + static_cast<std::ptrdiff_t>(closed.base);
      // Inner containers already took their children when they closed, so only this one's remain
      // from base to the end; they move into an exactly sized vector and are erased from the
      // shared one.
      std::vector<Member> members(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
      done = Value::object(std::move(members), here());
    } else {
      auto first = items_.begin() + static_cast<std::ptrdiff_t>(closed.base);
      std::vector<Value> items(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
      items_.erase(first, items_.end());
      done = Value::array(std::move(items), here());
    }
    // The container starts at its bracket and ends after its closing bracket.
    ParserAccess::set_start(done, closed.start);
    if (stack_.empty()) return done;
    Frame& parent = stack_.back();
    if (parent.object)
      members_.push_back(Member{std::move(parent.key), parent.key_end, std::move(done)});
    else
      items_.push_back(std::move(done));
    want = Want::AfterItem;
  }
}

// Debug-style quoting of a found string: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out += '"';
  return out;
}

// Shortest digits that read back as the same double, written out in plain
// decimal (never in exponent form) and always with a fractional part so it
// reads as a float: 1e21 is "1000000000000000000000.0", 1e-7 "0.0000001".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form without a precision yields the shortest round-trip digits; 123.25 gives
  // "1.2325e+02", digits "12325" and exponent 2, so three digits form the integer part: "123.25".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Exponent -3 puts two zeros between "0." and the digits: 0.00125 becomes "0.00125".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto int_len = static_cast<std::size_t>(exp) + 1;
  // Digits that fit in the integer part are padded with zeros and given ".0": 100.0 is "1e+02",
  // written "100.0".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

// One name gives "`a`", two "`a` or `b`", more "one of `a`, `b`, `c`".
std::string alternatives(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

}  // namespace

std::string Error::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

Value Value::null(Position end) {
  Value v;
  v.kind_ = Kind::Null;
  v.end_ = end;
  return v;
}

Value Value::boolean(bool b, Position end) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  v.end_ = end;
  return v;
}

Value Value::integer_unsigned(std::uint64_t u, Position end) {
  Value v;
  v.kind_ = Kind::Integer;
  v.uint_ = u;
  v.end_ = end;
  return v;
}

Value Value::integer_negative(std::int64_t i, Position end) {
  Value v;
  v.kind_ = Kind::Integer;
  v.negative_ = true;
  v.int_ = i;
  v.end_ = end;
  return v;
}

Value Value::floating(double d, std::string text, Position end) {
  Value v;
  v.kind_ = Kind::Float;
  v.double_ = d;
  v.text_ = std::move(text);
  v.end_ = end;
  return v;
}

Value Value::string(std::string s, Position end) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  v.end_ = end;
  return v;
}

Value Value::array(std::vector<Value> items, Position end) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  v.end_ = end;
  return v;
}

Value Value::object(std::vector<Member> members, Position end) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  v.end_ = end;
  return v;
}

bool Value::as_bool() const {
  VAKRI_CHECK(is_bool(), "json value is not a boolean");
  return bool_;
}

// "-0" is stored as negative with the value 0, so it does not count as negative here.
bool Value::is_negative() const { return kind_ == Kind::Integer && negative_ && int_ < 0; }

std::optional<std::uint64_t> Value::as_u64() const {
  if (kind_ != Kind::Integer) return std::nullopt;
  if (!negative_) return uint_;
  // The only negative-flagged value that reads as a u64.
  if (int_ == 0) return 0;  // "-0"
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ != Kind::Integer) return std::nullopt;
  if (negative_) return int_;
  // Unsigned values above i64's max have no i64 form.
  if (uint_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(uint_);
}

double Value::as_double() const {
  VAKRI_CHECK(is_number(), "json value is not a number");
  if (kind_ == Kind::Float) return double_;
  // Integers beyond 2^53 may lose precision in the conversion.
  return negative_ ? static_cast<double>(int_) : static_cast<double>(uint_);
}

const std::string& Value::as_string() const {
  VAKRI_CHECK(is_string(), "json value is not a string");
  return text_;
}

const std::vector<Value>& Value::as_array() const {
  VAKRI_CHECK(is_array(), "json value is not an array");
  return items_;
}

const std::vector<Member>& Value::as_object() const {
  VAKRI_CHECK(is_object(), "json value is not an object");
  return members_;
}

// Linear search; with duplicate keys the first member wins, and a non-object yields nullptr.
const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// An integer 5 reads "integer `5`", a float goes through float_text so 1.0 reads "floating point
// `1.0`", and containers read "sequence" and "map".
std::string Value::describe() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::Integer:
      return negative_ ? fmt::format("integer `{}`", int_) : fmt::format("integer `{}`", uint_);
    case Kind::Float: return fmt::format("floating point `{}`", float_text(double_));
    case Kind::String: return "string " + quote(text_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// A fresh Parser per call, so no state carries between documents.
tl::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options.max_depth).run(options.allow_trailing);
}

tl::expected<void, Error> expect_end(std::string_view text, const Value& doc) {
  // Depth 0 does not matter here: expect_end only skips whitespace and never opens a container.
  return Parser(text, 0).expect_end(doc.end());
}

// An integer 5 where a string was wanted gives "invalid type: integer `5`, expected a string";
// like the other builders it leaves the position empty for located or read_record to fill.
Error invalid_type(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", found.describe(), expected), std::nullopt};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", found.describe(), expected), std::nullopt};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected), std::nullopt};
}

Error missing_field(std::string_view field) {
  return Error{fmt::format("missing field `{}`", field), std::nullopt};
}

Error duplicate_field(std::string_view field) {
  return Error{fmt::format("duplicate field `{}`", field), std::nullopt};
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error{fmt::format("unknown field `{}`, there are no fields", field), std::nullopt};
  return Error{fmt::format("unknown field `{}`, expected {}", field, alternatives(expected)), std::nullopt};
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty())
    return Error{fmt::format("unknown variant `{}`, there are no variants", variant), std::nullopt};
  return Error{fmt::format("unknown variant `{}`, expected {}", variant, alternatives(expected)), std::nullopt};
}

Error custom(std::string message) { return Error{std::move(message), std::nullopt}; }

// Containers are located at their opening bracket, scalars just after their last byte.
Position error_position(const Value& v) {
  return v.is_array() || v.is_object() ? v.start() : v.end();
}

// Just after a value's first byte, matching where a peeked byte is reported.
Position peek_position(const Value& v) {
  // A value never starts with a line feed, so its first byte is on the
  // line where it starts.
  return Position{v.start().line, v.start().column + 1};
}

Error located(Error e, const Value& v) {
  // A position already set, such as one from a nested value, is kept.
  if (!e.position) e.position = error_position(v);
  return e;
}

tl::expected<std::string, Error> get_string(const Value& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

tl::expected<bool, Error> get_bool(const Value& v) {
  if (!v.is_bool()) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

namespace {

template <typename T>
tl::expected<T, Error> get_unsigned(const Value& v, std::string_view name) {
  // For u16, 1.0 is a type error while 70000 and -1 are value errors; "-0" reads as 0.
  if (!v.is_integer()) return tl::unexpected(invalid_type(v, name));
  auto u = v.as_u64();
  if (!u || *u > std::numeric_limits<T>::max()) return tl::unexpected(invalid_value(v, name));
  return static_cast<T>(*u);
}

}  // namespace

tl::expected<std::uint64_t, Error> get_u64(const Value& v) { return get_unsigned<std::uint64_t>(v, "u64"); }
tl::expected<std::uint32_t, Error> get_u32(const Value& v) { return get_unsigned<std::uint32_t>(v, "u32"); }
tl::expected<std::uint16_t, Error> get_u16(const Value& v) { return get_unsigned<std::uint16_t>(v, "u16"); }

tl::expected<std::int64_t, Error> get_i64(const Value& v) {
  if (!v.is_integer()) return tl::unexpected(invalid_type(v, "i64"));
  auto i = v.as_i64();
  if (!i) return tl::unexpected(invalid_value(v, "i64"));
  return *i;
}

tl::expected<double, Error> get_f64(const Value& v) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v, "f64"));
  // Integers are accepted too and converted.
  return v.as_double();
}

tl::expected<std::vector<std::string>, Error> get_string_list(const Value& v) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const Value& item : v.as_array()) {
    // An element's error carries the element's own position; the list's own type error is left for
    // the caller to place.
    if (!item.is_string()) return tl::unexpected(located(invalid_type(item, "a string"), item));
    out.push_back(item.as_string());
  }
  return out;
}

// Returns the index of the matching name; a non-string is a type error, and an unknown string
// lists every accepted name.
tl::expected<std::size_t, Error> get_variant(const Value& v, std::span<const std::string_view> names,
                                             std::string_view expected_otherwise) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, expected_otherwise));
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == v.as_string()) return k;
  return tl::unexpected(unknown_variant(v.as_string(), names));
}

// Reads a record given as an object or, when array_form allows, as a positional array, calling
// on_field with each present field's index, and returns which fields were present.
tl::expected<std::vector<bool>, Error> read_record(const Value& v, const RecordSpec& spec,
                                                   const FieldVisitor& on_field) {
  // An error keeps its own position if it has one and otherwise gets p; Positions::Omit strips
  // every position.
  auto place = [&](Error e, Position p) {
    if (spec.positions == Positions::Omit)
      e.position.reset();
    else if (!e.position)
      e.position = p;
    return tl::unexpected(std::move(e));
  };
  auto index_of = [&](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < spec.fields.size(); ++k)
      if (spec.fields[k] == key) return k;
    return std::nullopt;
  };
  std::vector<bool> seen(spec.fields.size(), false);

  if (v.is_object()) {
    for (const Member& m : v.as_object()) {
      auto idx = index_of(m.key);
      if (!idx) {
        // Unknown keys are refused at the end of the key, or skipped when the spec allows them.
        if (spec.unknown == UnknownFields::Refuse) return place(unknown_field(m.key, spec.fields), m.key_end);
        continue;
      }
      // A duplicate is caught at the second occurrence's key.
      if (seen[*idx]) return place(duplicate_field(m.key), m.key_end);
      seen[*idx] = true;
      if (auto r = on_field(*idx, m.value); !r) return place(r.error(), error_position(m.value));
    }
    // The first `required` names in fields are the mandatory ones; a missing one is reported at
    // the end of the object.
    for (std::size_t k = 0; k < spec.required && k < spec.fields.size(); ++k)
      if (!seen[k]) return place(missing_field(spec.fields[k]), v.end());
    return seen;
  }

  if (v.is_array() && spec.array_form) {
    const auto& items = v.as_array();
    std::size_t n = std::min(items.size(), spec.fields.size());
    // Items reach on_field before the length is checked: with fields a, b, c, required 2 and [1],
    // on_field(0, 1) runs, then "invalid length 1, expected ... with 3 elements" follows.
    for (std::size_t k = 0; k < n; ++k) {
      seen[k] = true;
      if (auto r = on_field(k, items[k]); !r) return place(r.error(), error_position(items[k]));
    }
    if (items.size() < spec.required)
      return place(invalid_length(items.size(), fmt::format("{} with {} elements", spec.expecting, spec.fields.size())),
                   v.end());
    if (items.size() > spec.fields.size()) {
      // Extra items are reported just after the first byte of the first one beyond the fields.
      return place(custom(std::string(TRAILING_CHARACTERS)), peek_position(items[spec.fields.size()]));
    }
    return seen;
  }

  // Neither an object nor an accepted array form.
  return place(invalid_type(v, spec.expecting), error_position(v));
}

// Returns the index of the tag member's variant name, ignoring other members; a second tag is
// refused at its key and a missing one at the end of the object.
tl::expected<std::size_t, Error> read_tag(const Value& v, const TaggedSpec& spec) {
  if (!v.is_object()) return tl::unexpected(invalid_type(v, spec.expecting).at(error_position(v)));
  std::optional<std::size_t> found;
  for (const Member& m : v.as_object()) {
    if (m.key != spec.tag) continue;
    if (found) return tl::unexpected(duplicate_field(spec.tag).at(m.key_end));
    auto idx = get_variant(m.value, spec.variants);
    if (!idx) return tl::unexpected(idx.error().at(error_position(m.value)));
    found = *idx;
  }
  if (!found) return tl::unexpected(missing_field(spec.tag).at(v.end()));
  return *found;
}

}  // namespace base::json
