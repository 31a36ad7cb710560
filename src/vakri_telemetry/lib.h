// The tracing facade of the whole program: spans, events and their fields.
//
// Every component calls this header; only vakri_telemetry knows the
// exporters (console, JSON-lines trace file, OTLP collector). With no
// exporter chosen the process has no subscriber and every call below costs
// one relaxed atomic load.
//
// Start-up (main only):
//
//   int main(int argc, char** argv) {
//     vakri_telemetry::TelemetryGuard telemetry = vakri_telemetry::init("vakri-core");
//     ...                       // the whole program
//     return code;              // the guard's release flushes the exporters
//   }
//
// Components:
//
//   namespace tel = vakri_telemetry;
//   tel::Span span(tel::Level::Info, "vakrictl::sandbox_snapshot", "vakri.sandbox.run",
//                  {{"command", program}, {"cwd", cwd.string()}});
//   ...
//   span.record("exit.code", code);
//   tel::info("vakrictl::sandbox_snapshot", "snapshot taken", {{"snapshot.path", path}});
//
// A Span is entered on the calling thread when it is constructed and closed
// when it is destroyed; every event the same thread emits meanwhile lies
// inside it. Spans nest per thread. Keep a Span inside one synchronous scope:
// it must not be carried across a co_await or handed to another thread.
//
// Field names are written as given (dotted names stay whole: "exit.code",
// "counter.bytes"). Values are numbers, booleans or text; anything else is
// passed in its display form as text. String views passed to any call only
// need to live for the duration of that call. Never pass a secret.
//
// If building a message or a field is expensive, guard it:
//   if (vakri_telemetry::enabled()) { ... }
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vakri_telemetry {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One field value as recorded at the call site. Non-owning: text is viewed,
// not copied, until the telemetry call copies what it keeps.
class Value {
 public:
  enum class Kind : std::uint8_t { Bool, Int, Uint, Float, Text };

  Value(bool v) : kind_(Kind::Bool) { u_.b = v; }
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T v) : kind_(Kind::Int) {
    u_.i = static_cast<std::int64_t>(v);
  }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::Uint) {
    u_.u = static_cast<std::uint64_t>(v);
  }
  Value(double v) : kind_(Kind::Float) { u_.f = v; }
  Value(float v) : Value(static_cast<double>(v)) {}
  Value(std::string_view v) : kind_(Kind::Text) { set_text(v); }
  Value(const std::string& v) : Value(std::string_view(v)) {}
  Value(const char* v) : Value(v ? std::string_view(v) : std::string_view()) {}

  Kind kind() const { return kind_; }
  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return u_.i; }
  std::uint64_t as_uint() const { return u_.u; }
  double as_float() const { return u_.f; }
  std::string_view as_text() const { return {u_.s.data, u_.s.size}; }

 private:
  void set_text(std::string_view v) {
    u_.s.data = v.data();
    u_.s.size = v.size();
  }
  Kind kind_;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
    struct {
      const char* data;
      std::size_t size;
    } s;
  } u_;
};

// Where a span was opened or an event emitted, captured by default
// arguments at the call site. Own type rather than std::source_location so
// that the header also builds where the standard library lacks it.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

namespace detail {
struct SpanData;
// True while a subscriber is installed. Read relaxed on every call.
inline std::atomic<bool> g_active{false};
void emit_event(Level level, std::string_view target, std::string_view message, Fields fields,
                SourceLocation where);
SpanData* open_span(Level level, std::string_view target, std::string_view name, Fields fields,
                    SourceLocation where);
void record(SpanData* span, std::string_view name, const Value& value);
void close_span(SpanData* span);
}  // namespace detail

// Whether spans and events go anywhere at all.
inline bool enabled() { return detail::g_active.load(std::memory_order_relaxed); }

// Emits one event with its message and fields, inside the calling thread's
// current spans.
inline void event(Level level, std::string_view target, std::string_view message,
                  Fields fields = {},
                  SourceLocation where = SourceLocation::current()) {
  if (enabled()) detail::emit_event(level, target, message, fields, where);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {},
                  SourceLocation where = SourceLocation::current()) {
  event(Level::Trace, target, message, fields, where);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {},
                  SourceLocation where = SourceLocation::current()) {
  event(Level::Debug, target, message, fields, where);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {},
                 SourceLocation where = SourceLocation::current()) {
  event(Level::Info, target, message, fields, where);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {},
                 SourceLocation where = SourceLocation::current()) {
  event(Level::Warn, target, message, fields, where);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {},
                  SourceLocation where = SourceLocation::current()) {
  event(Level::Error, target, message, fields, where);
}

// A span: opened and entered on construction, closed on destruction. Names
// are dotted lower case ("vakri.sandbox.run"); the target is the opening
// module's path. Fields given here and recorded later appear, in that order,
// with every event emitted inside the span.
class [[nodiscard]] Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {},
       SourceLocation where = SourceLocation::current())
      : data_(enabled() ? detail::open_span(level, target, name, fields, where) : nullptr) {}
  ~Span() {
    if (data_) detail::close_span(data_);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Adds a field, or replaces the value of one already recorded. Events
  // emitted earlier are not changed.
  void record(std::string_view name, const Value& value) {
    if (data_) detail::record(data_, name, value);
  }
  // False when telemetry was off as the span was opened (nothing recorded).
  bool is_recording() const { return data_ != nullptr; }

 private:
  detail::SpanData* data_;
};

// Returned by init; main keeps it until it returns. Its release shuts the
// OTLP export down (sending what is still batched) and waits, briefly and
// boundedly, for trace-file lines still queued to be written. The console
// and file exporters keep working afterwards. Releasing twice is harmless.
class [[nodiscard]] TelemetryGuard {
 public:
  TelemetryGuard() = default;
  ~TelemetryGuard() { release(); }
  TelemetryGuard(TelemetryGuard&& other) noexcept : live_(other.live_) { other.live_ = false; }
  TelemetryGuard& operator=(TelemetryGuard&& other) noexcept {
    if (this != &other) {
      release();
      live_ = other.live_;
      other.live_ = false;
    }
    return *this;
  }
  TelemetryGuard(const TelemetryGuard&) = delete;
  TelemetryGuard& operator=(const TelemetryGuard&) = delete;

  // What the destructor does; afterwards this guard is empty.
  void release();

 private:
  friend TelemetryGuard init(std::string_view default_service_name);
  explicit TelemetryGuard(bool live) : live_(live) {}
  bool live_ = false;
};

// Sets telemetry up once per process from the environment
// (OTEL_EXPORTER_OTLP_ENDPOINT, OTEL_SERVICE_NAME, VAKRI_OTEL_CONSOLE,
// VAKRI_OTEL_FILE, NO_COLOR). Later calls change nothing and ignore their
// argument. Never fails and never prints: an exporter that cannot be set up
// is left out.
TelemetryGuard init(std::string_view default_service_name);

}  // namespace vakri_telemetry
