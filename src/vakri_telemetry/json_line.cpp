/*
 * Builds one trace-file JSON line per event. The top-level keys are the timestamp, level, fields
 * with the message first, and target, followed by the innermost span and the whole span chain when
 * the event lies inside a span. Each span's JSON is kept in the span itself and rebuilt only when
 * `json_valid` is false, so an event inside long-lived spans usually copies cached text instead of
 * re-escaping their fields.
 */
#include "vakri_telemetry/json_line.h"


#include "vakri_telemetry/json_text.h"

namespace vakri_telemetry::detail {
namespace {

// Writes exactly `width` digits, filled from the right and zero-padded, so 7 with width 2 gives
// "07"; digits beyond `width` are dropped, and `width` must not exceed the 8-byte buffer.
void append_digits(std::string& out, unsigned value, int width) {
  char buf[8];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Outermost span first.
void append_chain(std::string& out, const SpanData& span);

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  // Calendar arithmetic rather than gmtime_r, which takes the C library's
  // time-zone lock on every call and would serialise emitting threads.
  using namespace std::chrono;
  auto micros = time_point_cast<microseconds>(time);
  // `floor` rounds toward the past, so one microsecond before the epoch falls on 1969-12-31 and
  // leaves a fraction of 999999 rather than a negative count.
  auto day = floor<days>(micros);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(micros - day)};
  auto frac = (micros - floor<seconds>(micros)).count();
  append_digits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, static_cast<unsigned>(hms.hours().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(hms.minutes().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<unsigned>(hms.seconds().count()), 2);
  out.push_back('.');
  append_digits(out, static_cast<unsigned>(frac), 6);
  out.push_back('Z');
}

const std::string& span_json(const SpanData& span) {
  // `record` clears `json_valid`, so a recorded field shows up in the next event's line.
  if (!span.json_valid) {
    std::string& out = span.json;
    out.clear();
    out.push_back('{');
    for (const OwnedField& f : span.fields) {
      if (f.name == "name") continue;  // the key of the span's own name
      append_json_string(out, f.name);
      out.push_back(':');
      append_json_value(out, f.value.view());
      out.push_back(',');
    }
    // The name goes last, after the loop's trailing comma, so that comma is always followed by a
    // key.
    out.append("\"name\":");
    append_json_string(out, span.name);
    out.push_back('}');
    span.json_valid = true;
  }
  return span.json;
}

namespace {
// Recursing to the root before appending makes the array run outermost to innermost.
void append_chain(std::string& out, const SpanData& span) {
  if (span.parent != nullptr) {
    append_chain(out, *span.parent);
    out.push_back(',');
  }
  out.append(span_json(span));
}
}  // namespace

std::string format_json_line(const EventView& event) {
  std::string out;
  out.reserve(256);
  out.append("{\"timestamp\":\"");
  append_timestamp(out, event.time);
  out.append("\",\"level\":\"");
  out.append(level_name(event.level));
  out.append("\",\"fields\":{\"message\":");
  append_json_string(out, event.message);
  for (auto it = event.fields.begin(); it != event.fields.end(); ++it) {
    const Field& f = *it;
    // Keys stay unique, as readers require: the message has its own key,
    // and of a name given twice the first value is kept.
    if (f.name == "message") continue;
    bool repeated = false;
    // Scans all earlier fields for each field, so a field's cost grows with its position; the
    // first value of a repeated name wins.
    for (auto prev = event.fields.begin(); prev != it && !repeated; ++prev) repeated = prev->name == f.name;
    if (repeated) continue;
    out.push_back(',');
    append_json_string(out, f.name);
    out.push_back(':');
    append_json_value(out, f.value);
  }
  out.append("},\"target\":");
  append_json_string(out, event.target);
  // An event outside any span gets neither "span" nor "spans".
  if (event.span != nullptr) {
    out.append(",\"span\":");
    out.append(span_json(*event.span));
    out.append(",\"spans\":[");
    append_chain(out, *event.span);
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace vakri_telemetry::detail
