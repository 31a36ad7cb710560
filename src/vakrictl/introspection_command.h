// `config show` and the `policy` commands: offline views of the effective
// policy (explain, diff) and the live session's (query, patch).
//
// run_config_show and run_policy_command are declared in vakrictl/handlers.h.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "vakrictl/handlers.h"

namespace vakrictl::introspection_command {

// json: two-space indent; text: compact on one line. Both end with a line
// feed. Returns 0, or 2 after "failed to encode output: {}" on stderr.
int print_output(const nlohmann::json& value, OutputFormat format);

// The empty policy file without a path; a load failure comes back worded
// "failed to read policy {}: {}".
tl::expected<vakri_sandbox::PolicyFile, std::string> load_optional_policy(const std::optional<Path>& path);

// The printed policy as a JSON value (keys sorted).
tl::expected<nlohmann::json, std::string> policy_to_value(const vakri_sandbox::SandboxPolicy& policy);

}  // namespace vakrictl::introspection_command
