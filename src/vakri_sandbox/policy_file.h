// Reading a policy file's JSON text into a PolicyFile.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "base/json.h"
#include "vakri_sandbox/policy.h"

namespace vakri_sandbox {

// Syntax, key names and value types only; no partial record on failure. The
// error carries the position where reading stopped ("... at line 1 column 9").
tl::expected<PolicyFile, base::json::Error> parse_policy_file(std::string_view text);

}  // namespace vakri_sandbox
