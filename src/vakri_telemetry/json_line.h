// The trace file's line format: one JSON object per event with the keys
// "timestamp", "level", "fields", "target", then "span" and "spans" when the
// event lies inside a span. Spans write no lines of their own.
#pragma once

#include <chrono>
#include <string>

#include "vakri_telemetry/span_data.h"

namespace vakri_telemetry::detail {

// "2024-05-01T12:34:56.789012Z": UTC, microseconds.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// The whole line, without its newline.
std::string format_json_line(const EventView& event);

// {"<field>":<value>,...,"name":"<span name>"}
const std::string& span_json(const SpanData& span);

}  // namespace vakri_telemetry::detail
