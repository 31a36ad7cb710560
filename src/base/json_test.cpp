/*
 * Tests pin the reader's exact behaviour: error wording with line and column, the nesting limit,
 * the deferred trailing check, value kinds, spans and number ranges, string decoding, describe,
 * the error builders, the typed getters, records and tagged enums. Most tests turn an outcome into
 * a string and compare it with EXPECT_EQ. read_policy and read_kind wrap read_record and read_tag
 * the way a caller would. Positions count bytes: a value's start is the number of bytes before it
 * on its line, and an end or error position counts through the last byte read.
 */
#include "base/json.h"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace base::json {
namespace {

// Folds both outcomes into one string, "<parsed>" on success or the error with its position, so
// each case is a single string comparison.
std::string parse_error(std::string_view text, ParseOptions options = {}) {
  auto v = parse(text, options);
  if (v) return "<parsed>";
  return v.error().to_string();
}

// Builds depth openers, the inner text, then depth closers. nested(2, "[", "]") is "[[]]" and
// nested(1, "{\"k\":", "}", "[]") is {"k":[]}.
std::string nested(std::size_t depth, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string out;
  for (std::size_t k = 0; k < depth; ++k) out += open;
  out += inner;
  for (std::size_t k = 0; k < depth; ++k) out += close;
  return out;
}

// The order matters: read_policy treats index 2, net_block, as a nullable boolean and the others
// as string lists, and array input maps onto fields by this order.
constexpr std::string_view POLICY_FIELDS[] = {"allow", "read", "net_block"};

struct ErrorCase {
  std::string text;
  std::string error;
};

// Columns count the bytes read on the line, so "nul" fails at column 3 and empty input at column
// 0. A newline moves to column 0 of the next line, as "1.\n" shows. "0x80" fails as trailing text
// at column 2 because "0" is already a complete number. A NUL byte after a value counts as
// trailing text, and inside a string it counts as a control character.
TEST(JsonParse, SyntaxErrorsCarryTheirTextAndPosition) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"n", "EOF while parsing a value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulla", "trailing characters at line 1 column 5"},
      {"truz", "expected ident at line 1 column 4"},
      {"faz", "expected ident at line 1 column 3"},
      {"+", "expected value at line 1 column 1"},
      {".0", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"00", "invalid number at line 1 column 2"},
      {"0x80", "trailing characters at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1.e1", "invalid number at line 1 column 3"},
      {"1.\n", "invalid number at line 2 column 0"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
      {"\"", "EOF while parsing a string at line 1 column 1"},
      {"\"lol", "EOF while parsing a string at line 1 column 4"},
      {"\"lol\"a", "trailing characters at line 1 column 6"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u003", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u0g30\"", "invalid escape at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83C\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD83C\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD83C", "EOF while parsing a string at line 1 column 7"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\x9f\x92\x96\"", "invalid unicode code point at line 1 column 5"},
      {"\"\\n\xc0\xaf\"", "invalid unicode code point at line 1 column 6"},  // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[]a", "trailing characters at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{}a", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string("[\"a\0\"]", 6), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{\n  \"foo\":\n \"bar\"", "EOF while parsing an object at line 3 column 6"},
      {"{\"a\": [1, {\"b\": tru}]}", "expected ident at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

TEST(JsonParse, NestingStopsAtTheLimitAlsoInsideValuesNobodyReads) {
  // The default limit admits 127 nested arrays. The 128th opener fails, and the error points just
  // past it at column 128.
  EXPECT_TRUE(parse(nested(127, "[", "]")));
  EXPECT_EQ(parse_error(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
  // Objects count the same as arrays, the outermost included.
  std::string objects = nested(126, "{\"k\":", "}", "[]");
  // 126 objects plus the inner array make 127 levels, the most allowed.
  EXPECT_TRUE(parse(objects));
  // One more object makes 128 levels. Each `{"k":` opener is 5 bytes, so 127 of them end at column
  // 635, and the array opener at 636 is the one refused.
  EXPECT_EQ(parse_error(nested(127, "{\"k\":", "}", "[]")), "recursion limit exceeded at line 1 column 636");
  // The 128th level under an unknown key of a record fails before any
  // field is looked at.
  std::string doc = "{\"add_read\": [], \"junk\": " + nested(127, "[", "]") + "}";
  // The prefix `{"add_read": [], "junk": ` is 25 bytes and the outer object is level 1, so the
  // 127th '[' is level 128, at column 25 + 127 = 152.
  EXPECT_EQ(parse_error(doc), "recursion limit exceeded at line 1 column 152");
  // 126 arrays inside one object stay within the limit.
  EXPECT_TRUE(parse("{\"junk\": " + nested(126, "[", "]") + "}"));
  // A huge run of openers fails at the limit rather than exhausting anything.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  // ParseOptions{2} lowers the limit to two levels, so the third '[' is refused at column 3.
  EXPECT_EQ(parse_error(nested(3, "[", "]"), ParseOptions{2}), "recursion limit exceeded at line 1 column 3");
}

TEST(JsonParse, TrailingTextCanBeCheckedAfterDecoding) {
  // allow_trailing lets parse stop after the first complete value; the rest is checked later by
  // expect_end.
  ParseOptions later;
  later.allow_trailing = true;
  const std::string text = "{\"allow\": 5}\n  x";
  auto doc = parse(text, later);
  ASSERT_TRUE(doc);
  // A reader that decodes first reports the bad field, not the trailing text.
  EXPECT_EQ(read_record(*doc, {"struct PolicyFile", POLICY_FIELDS},
                        [](std::size_t, const Value& v) -> tl::expected<void, Error> {
                          return get_string_list(v).map([](auto&&) {});
                        })
                .error()
                .to_string(),
            "invalid type: integer `5`, expected a sequence at line 1 column 11");
  // expect_end then reports the x on the second line "  x", its third byte.
  EXPECT_EQ(expect_end(text, *doc).error().to_string(), "trailing characters at line 2 column 3");
  // Spaces, carriage returns, newlines and tabs after the value are all accepted.
  EXPECT_TRUE(expect_end("[1] \r\n\t", *parse("[1] \r\n\t", later)));
  // Even a stray ']' after a complete value passes parse when trailing text is allowed.
  EXPECT_EQ(parse_error("[1, 2] ]", later), "<parsed>");
  // A syntax error inside the value is still reported by parse itself.
  EXPECT_EQ(parse_error("[1, ]", later), "trailing comma at line 1 column 5");
}

TEST(JsonParse, ValuesAndTheirPositions) {
  auto v = parse(" {\"a\": [1, -2, 3.5, true, null, \"x\"],\n \"a\": {}} \n");
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_TRUE(v->is_object());
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 2u);  // a repeated key is kept, in order
  EXPECT_EQ(members[0].key, "a");
  // key_end lies just past the key's closing quote: ` {"a"` is 5 bytes, and ` "a"` on the second
  // line is 4.
  EXPECT_EQ(members[0].key_end, (Position{1, 5}));
  EXPECT_EQ(members[1].key_end, (Position{2, 4}));
  // find returns the first of the repeated keys.
  EXPECT_EQ(v->find("a"), &members[0].value);
  EXPECT_EQ(v->find("b"), nullptr);

  const auto& items = members[0].value.as_array();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(*items[0].as_u64(), 1u);
  // end counts through the value's last byte: ` {"a": [1` is 9 bytes.
  EXPECT_EQ(items[0].end(), (Position{1, 9}));
  EXPECT_TRUE(items[1].is_negative());
  EXPECT_EQ(*items[1].as_i64(), -2);
  // A negative integer has no u64 form.
  EXPECT_FALSE(items[1].as_u64());
  EXPECT_EQ(items[2].kind(), Value::Kind::Float);
  EXPECT_EQ(items[2].as_double(), 3.5);
  EXPECT_TRUE(items[3].as_bool());
  EXPECT_TRUE(items[4].is_null());
  EXPECT_EQ(items[5].as_string(), "x");
  // 32 bytes precede the string's opening quote. peek_position is one byte further, just past that
  // quote.
  EXPECT_EQ(items[5].start(), (Position{1, 32}));
  EXPECT_EQ(peek_position(items[5]), (Position{1, 33}));
  // error_position of a string is its end, while for the array it is its start. The record and tag
  // tests likewise report scalars at their end and containers at their start.
  EXPECT_EQ(error_position(items[5]), (Position{1, 35}));
  EXPECT_EQ(error_position(members[0].value), (Position{1, 7}));
  EXPECT_EQ(items[5].end(), (Position{1, 35}));
  EXPECT_EQ(members[0].value.start(), (Position{1, 7}));
  EXPECT_EQ(members[0].value.end(), (Position{1, 36}));
  EXPECT_EQ(v->start(), (Position{1, 1}));
  EXPECT_EQ(v->end(), (Position{2, 9}));
}

// Integers outside both the u64 and i64 ranges fall back to Float instead of failing, described by
// the nearest double. "-0" stays an integer and loses its sign, while "-0.0" keeps it. Underflow
// such as "1e-400", and a zero mantissa with a huge exponent, give 0.0 rather than an error,
// unlike overflow. Floats are described with a fractional part and no exponent.
TEST(JsonParse, NumbersKeepTheirRange) {
  struct NumberCase {
    const char* text;
    Value::Kind kind;
    const char* described;
  };
  const NumberCase cases[] = {
      {"18446744073709551615", Value::Kind::Integer, "integer `18446744073709551615`"},
      {"18446744073709551616", Value::Kind::Float, "floating point `18446744073709552000.0`"},
      {"-9223372036854775808", Value::Kind::Integer, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Value::Kind::Float, "floating point `-9223372036854776000.0`"},
      {"-0", Value::Kind::Integer, "integer `0`"},
      {"-0.0", Value::Kind::Float, "floating point `-0.0`"},
      {"1e2", Value::Kind::Float, "floating point `100.0`"},
      {"1E-7", Value::Kind::Float, "floating point `0.0000001`"},
      {"0.1", Value::Kind::Float, "floating point `0.1`"},
      {"1e-400", Value::Kind::Float, "floating point `0.0`"},
      {"0e99999999999999", Value::Kind::Float, "floating point `0.0`"},
      {"5e-99999999999999", Value::Kind::Float, "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(v->describe(), c.described) << c.text;
  }
  EXPECT_EQ(*parse("-9223372036854775808")->as_i64(), INT64_MIN);
  // as_u64 of "-0" is 0, so it reads as non-negative.
  EXPECT_EQ(*parse("-0")->as_u64(), 0u);
  EXPECT_TRUE(std::signbit(parse("-0.0")->as_double()));
  // These check rounding: a 17-significant-digit value round-trips exactly, and a long run of
  // leading zeros is shifted by the exponent to exactly 1.23.
  EXPECT_EQ(parse("2.638344616030823e-256")->as_double(), 2.638344616030823e-256);
  EXPECT_EQ(parse("0.0000000000000000000000000000000000000000000000000123e50")->as_double(), 1.23);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  struct StringCase {
    const char* text;
    std::string value;
  };
  const StringCase cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\uD83C\uDF95")", "\xf0\x9f\x8e\x95"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"caf\xc3\xa9 \xf0\x9f\x8e\x95\"", "caf\xc3\xa9 \xf0\x9f\x8e\x95"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

TEST(JsonValue, DescribeWordsWhatWasFound) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"x\"", "string \"x\""},
      {R"("a\"b\\c\nd\u0001")", "string \"a\\\"b\\\\c\\nd\\u{1}\""},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"null", "null"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, described] : cases) EXPECT_EQ(parse(text)->describe(), described) << text;
}

// unknown_variant and unknown_field word the choice list by its length: one name alone, two joined
// by "or", more as "one of" a comma list, and none as "there are no fields". at attaches a
// position, and without_position removes it again.
TEST(JsonErrors, BuildersWordTheirMessages) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view four[] = {"applied", "pending_restart", "unchanged", "rejected"};
  auto five = *parse("5");
  EXPECT_EQ(invalid_type(five, "a string").to_string(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(invalid_value(*parse("-1"), "u32").to_string(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_length(2, "struct R with 3 elements").to_string(), "invalid length 2, expected struct R with 3 elements");
  EXPECT_EQ(missing_field("type").to_string(), "missing field `type`");
  EXPECT_EQ(duplicate_field("type").to_string(), "duplicate field `type`");
  EXPECT_EQ(unknown_variant("partial", four).to_string(),
            "unknown variant `partial`, expected one of `applied`, `pending_restart`, `unchanged`, `rejected`");
  EXPECT_EQ(unknown_variant("x", two).to_string(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", one).to_string(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", two).to_string(), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("x", {}).to_string(), "unknown field `x`, there are no fields");
  EXPECT_EQ(custom("boom").at({3, 4}).to_string(), "boom at line 3 column 4");
  EXPECT_EQ(custom("boom").at({3, 4}).without_position().to_string(), "boom");
}

// Out-of-range integers give "invalid value" and wrong kinds give "invalid type". An integer
// getter refuses a float even when it is whole, such as 1.0. The u64 maximum fails i64, and -1
// fails both unsigned getters.
TEST(JsonDecode, TypedGettersCheckTypeAndRange) {
  struct GetCase {
    const char* text;
    std::string u32;
    std::string u64;
    std::string i64;
  };
  // "ok" marks a successful read.
  const GetCase cases[] = {
      {"4294967295", "ok", "ok", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", "ok", "ok"},
      {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64", "ok"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32", "ok",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"1.0", "invalid type: floating point `1.0`, expected u32", "invalid type: floating point `1.0`, expected u64",
       "invalid type: floating point `1.0`, expected i64"},
      {"null", "invalid type: null, expected u32", "invalid type: null, expected u64", "invalid type: null, expected i64"},
  };
  // Maps any getter result to "ok" or its error text, so every getter fits one table.
  auto outcome = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  for (const auto& c : cases) {
    auto v = *parse(c.text);
    EXPECT_EQ(outcome(get_u32(v)), c.u32) << c.text;
    EXPECT_EQ(outcome(get_u64(v)), c.u64) << c.text;
    EXPECT_EQ(outcome(get_i64(v)), c.i64) << c.text;
  }
  EXPECT_EQ(*get_u32(*parse("4294967295")), 4294967295u);
  EXPECT_EQ(outcome(get_u16(*parse("65536"))), "invalid value: integer `65536`, expected u16");
  // get_f64 does accept an integer.
  EXPECT_EQ(*get_f64(*parse("3")), 3.0);
  EXPECT_EQ(outcome(get_f64(*parse("\"3\""))), "invalid type: string \"3\", expected f64");
  EXPECT_EQ(outcome(get_bool(*parse("\"true\""))), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(outcome(get_string(*parse("[]"))), "invalid type: sequence, expected a string");

  EXPECT_EQ(*get_string_list(*parse("[\"a\", \"\", \"a\"]")), (std::vector<std::string>{"a", "", "a"}));
  EXPECT_EQ(outcome(get_string_list(*parse("\"a\""))), "invalid type: string \"a\", expected a sequence");
  // The element, not the list, is where the reader stood.
  EXPECT_EQ(outcome(get_string_list(*parse("[\"a\",\n 5, \"b\"]"))),
            "invalid type: integer `5`, expected a string at line 2 column 2");

  const std::string_view actions[] = {"disclose", "use", "delegate-to-child"};
  // get_variant returns the index of the matching name; matching is exact, so "Use" is unknown.
  EXPECT_EQ(*get_variant(*parse("\"use\""), actions), 1u);
  EXPECT_EQ(outcome(get_variant(*parse("\"Use\""), actions)),
            "unknown variant `Use`, expected one of `disclose`, `use`, `delegate-to-child`");
  EXPECT_EQ(outcome(get_variant(*parse("3"), actions)), "invalid type: integer `3`, expected variant identifier");
  // The optional third argument replaces "variant identifier" as the expected text.
  EXPECT_EQ(outcome(get_variant(*parse("null"), actions, "string or map")),
            "invalid type: null, expected string or map");
}

// A policy-file-like record: string lists, a nullable boolean, read from an
// object or an array.

std::string read_policy(std::string_view text, UnknownFields unknown = UnknownFields::Skip,
                        Positions positions = Positions::Attach, std::size_t required = 0) {
  // A parse error is returned as it stands, before any field is read.
  auto doc = parse(text);
  if (!doc) return doc.error().to_string();
  std::string out;
  // The arguments are the record's name, its field names, the unknown-key mode, the position mode
  // and how many leading fields are required. With required 1, reading `{"read": []}` reports
  // `allow`, the first field, as missing.
  RecordSpec spec{"struct PolicyFile", POLICY_FIELDS, unknown, positions, required, true};
  // The callback receives each present field's index in POLICY_FIELDS and its value, and appends
  // "name=value " in call order, with lists shown by their length.
  auto seen = read_record(*doc, spec, [&](std::size_t i, const Value& v) -> tl::expected<void, Error> {
    if (i == 2) {
      // A null net_block is accepted and leaves no output.
      if (v.is_null()) return {};
      auto b = get_bool(v);
      if (!b) return tl::unexpected(b.error());
      out += fmt::format("{}={} ", POLICY_FIELDS[i], *b);
      return {};
    }
    auto list = get_string_list(v);
    if (!list) return tl::unexpected(list.error());
    out += fmt::format("{}={} ", POLICY_FIELDS[i], list->size());
    return {};
  });
  if (!seen) return seen.error().to_string();
  return out;
}

// Array input reads fields by position, and a fourth element is refused as trailing characters at
// its own end. Keys match case-sensitively, so "Allow" is skipped as unknown, as are repeated
// unknown keys whatever they hold. A repeated known key fails at the second key's end, column 21.
// A syntax error is reported before any field is decoded.
TEST(JsonRecord, ObjectsFollowTheRecordRules) {
  const std::vector<ErrorCase> cases = {
      {"{}", ""},
      {"[]", ""},
      {"{\"net_block\": null}", ""},
      {"{\"allow\": [\"/a\"], \"Allow\": 5, \"x\": {\"y\": [[{}]]}, \"x\": 1}", "allow=1 "},
      {"[[\"/a\"], [], true]", "allow=1 read=0 net_block=true "},
      {"{\"allow\": [], \"allow\": [\"/a\"]}", "duplicate field `allow` at line 1 column 21"},
      {"{\"allow\": null}", "invalid type: null, expected a sequence at line 1 column 14"},
      {"{\"allow\": \"/a\"}", "invalid type: string \"/a\", expected a sequence at line 1 column 14"},
      {"{\"allow\": {\"a\": 1}}", "invalid type: map, expected a sequence at line 1 column 10"},
      {"{\"allow\": [\"/a\", 7]}", "invalid type: integer `7`, expected a string at line 1 column 18"},
      {"{\"net_block\": \"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 19"},
      {"5", "invalid type: integer `5`, expected struct PolicyFile at line 1 column 1"},
      {"\"hello\"", "invalid type: string \"hello\", expected struct PolicyFile at line 1 column 7"},
      {"  null", "invalid type: null, expected struct PolicyFile at line 1 column 6"},
      {"[[], [], null, 1]", "trailing characters at line 1 column 16"},
      {"[[], 5]", "invalid type: integer `5`, expected a sequence at line 1 column 6"},
      {"{\"allow\": 5, \"read\": [}", "expected value at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_policy(c.text), c.error) << "input: " << c.text;
}

// Missing fields are reported at the object's end, column 12 of `{"read": []}`. Short arrays are
// reported at the closing bracket, with all 3 fields as the expected length. An unknown key under
// Refuse fails at the key's end, column 21. With Positions::Omit no error carries a position, not
// even those from the getters.
TEST(JsonRecord, RequiredUnknownAndOmittedPositions) {
  EXPECT_EQ(read_policy("{\"read\": []}", UnknownFields::Skip, Positions::Attach, 1),
            "missing field `allow` at line 1 column 12");
  EXPECT_EQ(read_policy("[]", UnknownFields::Skip, Positions::Attach, 2),
            "invalid length 0, expected struct PolicyFile with 3 elements at line 1 column 2");
  EXPECT_EQ(read_policy("[[\"a\"]]", UnknownFields::Skip, Positions::Attach, 2),
            "invalid length 1, expected struct PolicyFile with 3 elements at line 1 column 7");
  EXPECT_EQ(read_policy("{\"allow\": [], \"bogus\": 1}", UnknownFields::Refuse),
            "unknown field `bogus`, expected one of `allow`, `read`, `net_block` at line 1 column 21");
  EXPECT_EQ(read_policy("{\"read\": [], \"read\": []}", UnknownFields::Skip, Positions::Omit),
            "duplicate field `read`");
  EXPECT_EQ(read_policy("{\"read\": [1]}", UnknownFields::Skip, Positions::Omit),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_policy("{}", UnknownFields::Skip, Positions::Omit, 1), "missing field `allow`");
}

// The inner record's error is passed out unchanged, so it names the inner object's end, column 29
// of `{"inner": [{"b": 42, "c": []}`, and not a place in the outer object. The unknown "c" is
// skipped by default.
TEST(JsonRecord, NestedRecordsReportTheirOwnPositions) {
  static constexpr std::string_view OUTER[] = {"inner"};
  static constexpr std::string_view INNER[] = {"a", "b"};
  auto doc = parse(R"({"inner": [{"b": 42, "c": []}]})");
  ASSERT_TRUE(doc);
  auto r = read_record(*doc, {"struct Outer", OUTER}, [&](std::size_t, const Value& v) -> tl::expected<void, Error> {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    for (const Value& item : v.as_array()) {
      RecordSpec spec{"struct Inner", INNER};
      // Required is set after the name and fields, so both "a" and "b" must be present.
      spec.required = 2;
      auto seen = read_record(item, spec, [](std::size_t, const Value&) -> tl::expected<void, Error> { return {}; });
      if (!seen) return tl::unexpected(seen.error());
    }
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `a` at line 1 column 29");
}

// The request reader of the control socket: an internally tagged record.
constexpr std::string_view KINDS[] = {"query_policy", "patch", "terminate", "query_resources"};

std::string read_kind(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error().to_string();
  // read_tag returns the index in KINDS of the kind the document's "type" field names, turned back
  // into its name below.
  auto kind = read_tag(*doc, {"internally tagged enum ControlMessage", KINDS});
  if (!kind) return kind.error().to_string();
  return std::string(KINDS[*kind]);
}

// The tag may follow other fields, and extra fields are ignored. Each error sits where the reader
// stood: a missing tag at the object's end, a duplicate at the second key's end, and a bad tag
// value at that value's end. A non-object string is reported at its end and an array at its start,
// column 0. Only whitespace may follow the object.
TEST(JsonTagged, TheTagNamesTheKindWhereverItStands) {
  const std::vector<ErrorCase> cases = {
      {"{\"type\":\"query_policy\"}", "query_policy"},
      {"{\"add_read\": [\"/x\"], \"type\": \"patch\"}", "patch"},
      {"{\"type\":\"terminate\",\"reason\":\"bye\"}", "terminate"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"{\"type\":\"patch\",\"type\":\"patch\"}", "duplicate field `type` at line 1 column 22"},
      {"{\"type\":3}", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {"{\"type\":\"restart\"}",
       "unknown variant `restart`, expected one of `query_policy`, `patch`, `terminate`, `query_resources` at line 1 "
       "column 17"},
      {"\"patch\"", "invalid type: string \"patch\", expected internally tagged enum ControlMessage at line 1 column 7"},
      {"[\"patch\"]", "invalid type: sequence, expected internally tagged enum ControlMessage at line 1 column 0"},
      {"{\"type\":\"terminate\"} {}", "trailing characters at line 1 column 22"},
      {"{\"type\":\"terminate\"} \r\n\t", "terminate"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_kind(c.text), c.error) << "input: " << c.text;
}

}  // namespace
}  // namespace base::json
