#include "vakri_telemetry/lib.h"

namespace vakri_telemetry {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace detail {
void emit_event(Level, std::string_view, std::string_view, Fields, const std::source_location&) {}
SpanData* open_span(Level, std::string_view, std::string_view, Fields, const std::source_location&) {
  return nullptr;
}
void record(SpanData*, std::string_view, const Value&) {}
void close_span(SpanData*) {}
}  // namespace detail

void TelemetryGuard::release() { live_ = false; }

TelemetryGuard init(std::string_view) { return TelemetryGuard(true); }

}  // namespace vakri_telemetry
