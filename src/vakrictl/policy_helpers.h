// The command-line side of the sandbox policy: loading a policy file,
// resolving the run options, printing the effective policy, listing the
// secret store and injecting its entries into a child's environment.
//
// load_policy_file, resolve_policy, render_policy_json(policy, blocked,
// allowed), list_keychain and secret_to_string are declared with the other
// handlers in vakrictl/handlers.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "base/secret.h"
#include "vakrictl/handlers.h"

namespace vakrictl::policy_helpers {

// The printed policy of --print-policy: two-space indented JSON, keys in
// print order, no trailing newline.
tl::expected<std::string, std::string> render_policy_json(const vakri_sandbox::SandboxPolicy& policy);

// The same document as a JSON value (keys then sort, as every value built at
// run time does). Fails only for a path that is not valid UTF-8.
tl::expected<nlohmann::json, std::string> policy_to_json_value(const vakri_sandbox::SandboxPolicy& policy);

// Receives each variable of the child's environment that injection sets.
using EnvSetter = std::function<void(const std::string& name, const base::SecretString& value)>;

// Each entry is KEY=ENV: the secret under KEY becomes the child's variable
// ENV. Stops at the first failure; entries before it stay set. The secret
// never appears in a message.
tl::expected<void, std::string> inject_keychain_secrets(const EnvSetter& set_env,
                                                        const std::vector<std::string>& entries);

inline constexpr std::string_view INJECT_FORMAT_ERROR = "inject-keychain must be in KEY=ENV format";
inline constexpr std::string_view INVALID_UTF8_PATH = "path contains invalid UTF-8 characters";

}  // namespace vakrictl::policy_helpers
