// Binary protobuf encoding of the OTLP trace export request, written by hand:
// the message shapes are few and fixed, and this keeps the protobuf runtime
// and generated code out of the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vakri_telemetry/span_data.h"

namespace vakri_telemetry::otlp {

// An attribute value as the protocol carries it.
struct AnyValue {
  enum class Kind : std::uint8_t { String, Bool, Int, Double };
  Kind kind = Kind::String;
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;

  static AnyValue string(std::string v) { AnyValue a; a.s = std::move(v); return a; }
  static AnyValue boolean(bool v) { AnyValue a; a.kind = Kind::Bool; a.b = v; return a; }
  static AnyValue integer(std::int64_t v) { AnyValue a; a.kind = Kind::Int; a.i = v; return a; }
  static AnyValue floating(double v) { AnyValue a; a.kind = Kind::Double; a.d = v; return a; }
  // A field value; unsigned values beyond int64 travel as their decimal text.
  static AnyValue from(const Value& v);
};

struct KeyValue {
  std::string key;
  AnyValue value;
};
using Attributes = std::vector<KeyValue>;

// Sets `key` to `value`, replacing an attribute of the same key.
void set_attribute(Attributes& attrs, std::string_view key, AnyValue value);

struct SpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  Attributes attributes;
};

struct FinishedSpan {
  std::uint8_t trace_id[16] = {};
  std::uint8_t span_id[8] = {};
  std::uint8_t parent_span_id[8] = {};  // all zero: a root span
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
};

// ExportTraceServiceRequest with one ResourceSpans holding one ScopeSpans.
std::string encode_export_request(const Attributes& resource, std::string_view scope_name,
                                  const std::vector<FinishedSpan>& spans);

}  // namespace vakri_telemetry::otlp
