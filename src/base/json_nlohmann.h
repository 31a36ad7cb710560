// Turning a value the reader parsed into a value the writer can print.
// Kept apart from json.h so that only its users pay for nlohmann's header.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace base::json {

// Members in ascending byte order; a repeated member keeps its first value,
// as Value::find does.
nlohmann::json to_nlohmann(const Value& value);
// Members in document order.
nlohmann::ordered_json to_nlohmann_ordered(const Value& value);

}  // namespace base::json
