/*
 * Checks that timestamps and field values come out in their exact text form. The timestamp cases
 * cover the epoch, a leap day, a small fraction and a time before the epoch. The value cases cover
 * integers, floats, NaN, escapes and broken UTF-8.
 */
#include "vakri_telemetry/json_line.h"

#include <gtest/gtest.h>

#include "vakri_telemetry/json_text.h"

namespace vakri_telemetry::detail {
namespace {

// The pre-epoch case depends on floor-based day and second splitting in `append_timestamp`.
TEST(JsonLine, TimestampIsUtcWithMicroseconds) {
  using namespace std::chrono;
  struct Case {
    sys_time<microseconds> time;
    const char* text;
  } cases[] = {
      {sys_time<microseconds>{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999999Z"},
      {sys_days{2026y / 12 / 15} + 9h + 5min + 7s + 42us, "2026-12-15T09:05:07.000042Z"},
      // Before the epoch the fraction still counts forward within its second.
      {sys_time<microseconds>{-1us}, "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_timestamp(out, c.time);
    EXPECT_EQ(out, c.text);
  }
}

// "\xc0\xaf" gives two replacements because C0 is no valid lead byte and AF alone is a bare
// continuation. The surrogate's lead decodes to U+D800 and is rejected, after which each following
// byte fails on its own. 1.0 prints as "1" and gains ".0", while 1e300 already carries an 'e'.
TEST(JsonLine, ValuesAndEscapes) {
  struct Case {
    Value value;
    const char* json;
  } cases[] = {
      {Value(-5), "-5"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(0.25), "0.25"},
      {Value(1e300), "1e+300"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(false), "false"},
      {Value("tab\there \"q\" \\ \x01"), R"("tab\there \"q\" \\ \u0001")"},
      {Value("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // Broken UTF-8 (a lone continuation byte, an overlong form, a surrogate)
      // becomes U+FFFD so the line stays valid JSON.
      {Value("a\x80z"), "\"a\xEF\xBF\xBDz\""},
      {Value("\xc0\xaf"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {Value("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_value(out, c.value);
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace vakri_telemetry::detail
