// Hand-written JSON output for the hot path: trace lines are built by
// appending to one string, with no intermediate document.
#pragma once

#include <string>
#include <string_view>

#include "vakri_telemetry/lib.h"

namespace vakri_telemetry::detail {

// Appends `text` as a JSON string. Bytes that are not valid UTF-8 become
// U+FFFD so that every line stays readable JSON.
void append_json_string(std::string& out, std::string_view text);

// Numbers as JSON numbers (non-finite floats as null), booleans, text as
// strings. Floats always carry a fraction or exponent so that readers see a
// float again.
void append_json_value(std::string& out, const Value& value);

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace vakri_telemetry::detail
