// The exporter choice read from the environment, and the split of the trace
// file path. Separate from lib.h because only the set-up and the trace
// commands need it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vakri_telemetry {

struct TelemetryConfig {
  std::string otlp_endpoint;        // empty: no OTLP export
  std::string service_name;
  bool console = false;
  std::optional<std::string> file;  // the trace file path
};

// Reads OTEL_EXPORTER_OTLP_ENDPOINT, OTEL_SERVICE_NAME, VAKRI_OTEL_CONSOLE and
// VAKRI_OTEL_FILE. Unset variables and values that are not valid UTF-8 count
// as unset; nothing here is an error.
TelemetryConfig exporters_from_env(std::string_view default_service_name);

struct TraceFileLocation {
  std::filesystem::path directory;  // "." when the path names no parent
  std::string file_name;            // "traces.jsonl" when the path names no file
};

TraceFileLocation trace_file_location(std::string_view path);

// The URL the OTLP exporter posts to: trailing slashes removed, then
// "/v1/traces" appended unless already there.
std::string otlp_traces_url(std::string_view endpoint);

}  // namespace vakri_telemetry
