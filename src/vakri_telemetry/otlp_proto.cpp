/*
 * Encodes finished spans as an OTLP ExportTraceServiceRequest in protobuf wire format, without the
 * protobuf runtime. Writer appends tags, varints, little-endian fixed-width fields and
 * length-prefixed bytes to one string. Its message() encodes a nested body into a fresh Writer
 * first, so the length is known before the bytes are copied into the parent. encode_export_request
 * nests one ResourceSpans holding the resource attributes and one ScopeSpans holding the scope
 * name and every span. Each span is written by write_span, which calls write_attributes for span
 * and event attributes.
 */
#include "vakri_telemetry/otlp_proto.h"

#include <cstring>
#include <limits>

namespace vakri_telemetry::otlp {
namespace {

// Field numbers of the published OTLP messages.
namespace request { constexpr int RESOURCE_SPANS = 1; }
namespace resource_spans { constexpr int RESOURCE = 1, SCOPE_SPANS = 2; }
namespace resource { constexpr int ATTRIBUTES = 1; }
namespace scope_spans { constexpr int SCOPE = 1, SPANS = 2; }
namespace scope { constexpr int NAME = 1; }
namespace span {
constexpr int TRACE_ID = 1, SPAN_ID = 2, PARENT_SPAN_ID = 4, NAME = 5, KIND = 6, START = 7, END = 8,
              ATTRIBUTES = 9, EVENTS = 11, DROPPED_EVENTS = 12, FLAGS = 16;
constexpr std::uint64_t KIND_INTERNAL = 1;
constexpr std::uint32_t FLAG_SAMPLED = 0x1;
}  // namespace span
namespace event { constexpr int TIME = 1, NAME = 2, ATTRIBUTES = 3; }
namespace key_value { constexpr int KEY = 1, VALUE = 2; }
namespace any_value { constexpr int STRING = 1, BOOL = 2, INT = 3, DOUBLE = 4; }

// Protobuf wire types; tag() puts one in the low three bits of every field key.
enum Wire : std::uint32_t { VARINT = 0, FIXED64 = 1, LEN = 2, FIXED32 = 5 };

class Writer {
 public:
  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last.
  // Example: 300 is 0b100101100, so the bytes are 0xAC (0x2C | 0x80) then 0x02; a value using all
  // 64 bits takes ten bytes.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Field key: the field number shifted past the three wire-type bits. Example: span NAME (5) with
  // LEN (2) gives (5 << 3) | 2 = 42, a single byte.
  void tag(int field, Wire wire) { varint((static_cast<std::uint64_t>(field) << 3) | wire); }
  void uint_field(int field, std::uint64_t v) {
    tag(field, VARINT);
    varint(v);
  }
  void bytes_field(int field, std::string_view v) {
    tag(field, LEN);
    varint(v.size());
    out_.append(v);
  }
  void bytes_field(int field, const std::uint8_t* data, std::size_t n) {
    bytes_field(field, std::string_view(reinterpret_cast<const char*>(data), n));
  }
  // Least significant byte first, the order protobuf fixed64 fields use.
  void fixed64_field(int field, std::uint64_t v) {
    tag(field, FIXED64);
    for (int k = 0; k < 8; ++k) out_.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  void fixed32_field(int field, std::uint32_t v) {
    tag(field, FIXED32);
    for (int k = 0; k < 4; ++k) out_.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  void double_field(int field, double d) {
    std::uint64_t bits;
    // memcpy moves the IEEE-754 bit pattern into an integer without breaking aliasing rules.
    std::memcpy(&bits, &d, sizeof bits);
    fixed64_field(field, bits);
  }
  // A nested message: encoded apart, then length-prefixed.
  template <typename Body>
  void message(int field, Body&& body) {
    // Each nesting level encodes into its own buffer and is copied again into its parent, so a
    // span's bytes are copied once per enclosing message.
    Writer inner;
    body(inner);
    bytes_field(field, inner.out_);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// True for an empty range; write_span uses it to recognise a root span by its zeroed parent id.
bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (p[k] != 0) return false;
  return true;
}

void write_attributes(Writer& w, int field, const Attributes& attrs) {
  for (const KeyValue& kv : attrs) {
    w.message(field, [&](Writer& m) {
      m.bytes_field(key_value::KEY, kv.key);
      m.message(key_value::VALUE, [&](Writer& v) {
        // A oneof member is written even when it holds its type's zero.
        switch (kv.value.kind) {
          case AnyValue::Kind::String: v.bytes_field(any_value::STRING, kv.value.s); break;
          case AnyValue::Kind::Bool: v.uint_field(any_value::BOOL, kv.value.b ? 1 : 0); break;
          case AnyValue::Kind::Int:
            // A negative int64 becomes its two's-complement uint64 and so a ten-byte varint; -1 is
            // written as 0xFFFFFFFFFFFFFFFF, which an int64 reader decodes back to -1.
            v.uint_field(any_value::INT, static_cast<std::uint64_t>(kv.value.i));
            break;
          case AnyValue::Kind::Double: v.double_field(any_value::DOUBLE, kv.value.d); break;
        }
      });
    });
  }
}

void write_span(Writer& w, const FinishedSpan& s) {
  w.bytes_field(span::TRACE_ID, s.trace_id, sizeof s.trace_id);
  w.bytes_field(span::SPAN_ID, s.span_id, sizeof s.span_id);
  // Root spans leave the field out instead of sending eight zero bytes.
  if (!all_zero(s.parent_span_id, sizeof s.parent_span_id))
    w.bytes_field(span::PARENT_SPAN_ID, s.parent_span_id, sizeof s.parent_span_id);
  w.bytes_field(span::NAME, s.name);
  w.uint_field(span::KIND, span::KIND_INTERNAL);
  w.fixed64_field(span::START, s.start_unix_nano);
  w.fixed64_field(span::END, s.end_unix_nano);
  write_attributes(w, span::ATTRIBUTES, s.attributes);
  for (const SpanEvent& e : s.events) {
    w.message(span::EVENTS, [&](Writer& m) {
      m.fixed64_field(event::TIME, e.time_unix_nano);
      m.bytes_field(event::NAME, e.name);
      write_attributes(m, event::ATTRIBUTES, e.attributes);
    });
  }
  // Zero is the field's default, so it is left out.
  if (s.dropped_events != 0) w.uint_field(span::DROPPED_EVENTS, s.dropped_events);
  w.fixed32_field(span::FLAGS, span::FLAG_SAMPLED);
}

}  // namespace

AnyValue AnyValue::from(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return boolean(v.as_bool());
    case Value::Kind::Int: return integer(v.as_int());
    case Value::Kind::Uint:
      // Values up to INT64_MAX keep a numeric type; above that, e.g. 18446744073709551615, they
      // travel as decimal text.
      if (v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return integer(static_cast<std::int64_t>(v.as_uint()));
      return string(std::to_string(v.as_uint()));
    case Value::Kind::Float: return floating(v.as_float());
    case Value::Kind::Text: return string(std::string(v.as_text()));
  }
  // Reached only for a kind outside the cases above; gives an empty string value.
  return string({});
}

// Linear scan: the first attribute with the same key is overwritten in place and keeps its
// position, otherwise the pair is appended, so these calls never add a duplicate key.
void set_attribute(Attributes& attrs, std::string_view key, AnyValue value) {
  for (KeyValue& kv : attrs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attrs.push_back(KeyValue{std::string(key), std::move(value)});
}

// An empty span list still yields a request carrying the resource and the scope.
std::string encode_export_request(const Attributes& resource_attrs, std::string_view scope_name,
                                  const std::vector<FinishedSpan>& spans) {
  Writer w;
  w.message(request::RESOURCE_SPANS, [&](Writer& rs) {
    rs.message(resource_spans::RESOURCE,
               [&](Writer& r) { write_attributes(r, resource::ATTRIBUTES, resource_attrs); });
    rs.message(resource_spans::SCOPE_SPANS, [&](Writer& ss) {
      ss.message(scope_spans::SCOPE, [&](Writer& sc) { sc.bytes_field(scope::NAME, scope_name); });
      for (const FinishedSpan& s : spans)
        ss.message(scope_spans::SPANS, [&](Writer& m) { write_span(m, s); });
    });
  });
  return w.take();
}

}  // namespace vakri_telemetry::otlp
