// Internal model shared by the dispatcher and the exporters.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vakri_telemetry/lib.h"

namespace vakri_telemetry::detail {

// A field value that owns its text, kept by spans beyond the call that
// recorded it.
struct OwnedValue {
  Value::Kind kind = Value::Kind::Bool;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
  };
  std::string text;

  OwnedValue() : i(0) {}
  explicit OwnedValue(const Value& v);
  Value view() const;
};

struct OwnedField {
  std::string name;
  OwnedValue value;
};

// One event as it is handed to the exporters; valid only during the call.
struct EventView {
  Level level;
  std::string_view target;
  std::string_view message;
  Fields fields;
  SourceLocation where;
  std::chrono::system_clock::time_point time;
  struct SpanData* span;  // innermost entered span of the thread, or null
};

// An event kept by a span for exporters that send spans whole.
struct OwnedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<OwnedField> fields;
  SourceLocation where;
  std::chrono::system_clock::time_point time;
};

struct SpanData {
  Level level;
  std::string target;
  std::string name;
  std::vector<OwnedField> fields;  // in recording order, names unique
  SourceLocation where;
  SpanData* parent = nullptr;      // the span below this one on its thread's stack

  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point start_steady;
  std::uint64_t thread_number = 0;
  std::string thread_name;

  // Identifiers for exporters that send spans whole (zero otherwise).
  std::uint8_t trace_id[16] = {};
  std::uint8_t span_id[8] = {};
  std::uint8_t parent_span_id[8] = {};
  bool keep_events = false;
  std::vector<OwnedEvent> events;
  std::uint32_t dropped_events = 0;

  // The span as the trace file writes it ({"field":value,...,"name":"..."}),
  // built on first use after each change.
  mutable std::string json;
  mutable bool json_valid = false;
};

// The receiver of everything the program emits. Calls come from any thread;
// span calls for one span come from the thread that owns it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const EventView& event) = 0;
  virtual void on_span_open(SpanData&) {}
  virtual void on_span_close(SpanData&) {}
  // Whether spans must keep their events for this sink (whole-span export).
  virtual bool wants_events_on_spans() const { return false; }
  // Called when the guard is released: push out what is buffered. Returns
  // an error text when that failed.
  virtual std::string shutdown() { return {}; }
};

}  // namespace vakri_telemetry::detail
