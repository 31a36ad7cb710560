/*
 * Formats one telemetry event as a single console line: timestamp, right-aligned level name, the
 * enclosing spans from outermost to innermost with their fields, the target, the message and the
 * event's fields. Every piece of recorded text passes through append_safe. Escape codes are added
 * only when color is set, and each is followed by a reset. ConsoleSink::on_event writes each
 * finished line to standard output.
 */
#include "vakri_telemetry/console.h"

#include <cstdio>

#include <fmt/format.h>

#include "vakri_telemetry/json_line.h"
#include "vakri_telemetry/json_text.h"

namespace vakri_telemetry::detail {
namespace {

// Terminal control characters in recorded values (a command line, a file
// name) would otherwise reach the terminal and could rewrite what it shows.
void append_safe(std::string& out, std::string_view text) {
  // Control bytes are checked on what valid_utf8 returns. Bytes of multi-byte UTF-8 characters are
  // all at or above 0x80, so they pass through unchanged.
  std::string valid = valid_utf8(text);
  for (char ch : valid) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        // Every other control byte, including ESC, becomes \x and two hex digits; byte 0x1B prints
        // as the four characters \x1b.
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      }
    } else {
      out.push_back(ch);
    }
  }
}

void append_value(std::string& out, const Value& v) {
  // Text values are escaped for the terminal; every other kind uses the JSON rendering.
  if (v.kind() == Value::Kind::Text) {
    append_safe(out, v.as_text());
  } else {
    append_json_value(out, v);
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view ITALIC = "\x1b[3m";

void append_spans(std::string& out, const SpanData& span, bool color) {
  // Recursing before appending prints the outermost span first, giving for example
  // outer{a=1}:inner: ahead of the target.
  if (span.parent != nullptr) append_spans(out, *span.parent, color);
  if (color) out.append(BOLD);
  append_safe(out, span.name);
  if (!span.fields.empty()) {
    out.push_back('{');
    bool first = true;
    for (const OwnedField& f : span.fields) {
      if (!first) out.push_back(' ');
      first = false;
      append_safe(out, f.name);
      out.push_back('=');
      append_value(out, f.value.view());
    }
    out.push_back('}');
  }
  if (color) out.append(RESET);
  out.append(":");
}

}  // namespace

std::string format_console_line(const EventView& event, bool color) {
  std::string out;
  out.reserve(160);
  if (color) out.append(DIM);
  append_timestamp(out, event.time);
  if (color) out.append(RESET);
  out.push_back(' ');
  std::string_view name = level_name(event.level);
  // Pads a level name shorter than five characters with leading spaces, so the names line up in a
  // column.
  if (name.size() < 5) out.append(5 - name.size(), ' ');
  if (color) out.append(level_colour(event.level));
  out.append(name);
  if (color) out.append(RESET);
  out.push_back(' ');
  if (event.span != nullptr) {
    append_spans(out, *event.span, color);
    out.push_back(' ');
  }
  if (color) out.append(DIM);
  append_safe(out, event.target);
  out.push_back(':');
  if (color) out.append(RESET);
  out.push_back(' ');
  append_safe(out, event.message);
  for (const Field& f : event.fields) {
    out.push_back(' ');
    if (color) out.append(ITALIC);
    append_safe(out, f.name);
    if (color) out.append(RESET);
    out.push_back('=');
    append_value(out, f.value);
  }
  return out;
}

void ConsoleSink::on_event(const EventView& event) {
  std::string line = format_console_line(event, color_);
  line.push_back('\n');
  // One stdio call per line: stdio's own lock keeps lines of concurrent
  // threads whole and in order with the program's other standard output.
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace vakri_telemetry::detail
