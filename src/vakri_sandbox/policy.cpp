/*
 * Converts the policy model into nlohmann::json values. Each rule record and PolicyFile builds an
 * object from its fields; absent optional strings become null and action lists become arrays of
 * action names. PolicyFile::to_json_value passes each rule list to rules_json, which calls each
 * record's own to_json_value. The tests parse this output with parse_policy_file and expect the
 * original value back, so any key or value form written here must stay readable there.
 */
#include "vakri_sandbox/policy.h"

#include <nlohmann/json.hpp>

namespace vakri_sandbox {
namespace {

// An absent value is written as JSON null. The reader's optional_string_field turns null back into
// an empty optional, so absence survives a round trip.
nlohmann::json optional_string(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// Actions are written only in the plain string form, for example {Use, DelegateToChild} gives
// ["use","delegate-to-child"], and the reader accepts that form.
nlohmann::json actions_json(const std::vector<SecretAction>& actions) {
  auto out = nlohmann::json::array();
  for (auto a : actions) out.push_back(to_json_value(a));
  return out;
}

// Works for any record type with a to_json_value member, and keeps the list's order.
template <typename T>
nlohmann::json rules_json(const std::vector<T>& rules) {
  auto out = nlohmann::json::array();
  for (const auto& r : rules) out.push_back(r.to_json_value());
  return out;
}

}  // namespace

std::string_view secret_action_name(SecretAction a) {
  switch (a) {
    case SecretAction::Disclose:
      return "disclose";
    case SecretAction::Use:
      return "use";
    case SecretAction::DelegateToChild:
      return "delegate-to-child";
  }
  // Reached only when the value is none of the three enumerators; such a value prints as "use".
  return "use";
}

nlohmann::json to_json_value(SecretAction a) { return std::string(secret_action_name(a)); }

// nlohmann::json (not ordered_json) keeps object keys in byte order, which is
// how values built at run time are printed.
nlohmann::json ProcessInjectKeychainRule::to_json_value() const {
  return {{"program", program}, {"key", key}, {"env", env}};
}

nlohmann::json ProcessTrustedSecretRule::to_json_value() const {
  return {{"program", program},
          {"key", key},
          {"name", name},
          {"fd_env", fd_env},
          {"exec_sha256", optional_string(exec_sha256)}};
}

nlohmann::json ProcessSecretPolicyRule::to_json_value() const {
  return {{"program", program},          {"secret", secret},
          {"actions", actions_json(actions)}, {"children", children},
          {"name", optional_string(name)}, {"fd_env", optional_string(fd_env)},
          {"child_sha256", child_sha256}};
}

nlohmann::json MatchedSecretPolicyRule::to_json_value() const {
  return {{"secret", secret},
          {"actions", actions_json(actions)},
          {"children", children},
          {"child_sha256", child_sha256},
          {"name", optional_string(name)},
          {"fd_env", optional_string(fd_env)}};
}

nlohmann::json PolicyFile::to_json_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["allow"] = allow;
  out["read"] = read;
  out["write"] = write;
  out["deny"] = deny;
  // An unset flag is written as null, not false, so "unset" and "false" stay distinct when the
  // output is read back.
  out["net_block"] = net_block ? nlohmann::json(*net_block) : nlohmann::json(nullptr);
  out["net_allow"] = net_allow;
  out["allow_command"] = allow_command;
  out["block_command"] = block_command;
  out["env_remove"] = env_remove;
  out["process_inject_keychain"] = rules_json(process_inject_keychain);
  out["process_trusted_secret"] = rules_json(process_trusted_secret);
  out["process_secret_policy"] = rules_json(process_secret_policy);
  return out;
}

std::string_view platform_profile_name(PlatformProfile p) {
  // Every value other than Minimal, Compatibility included, gives "compatibility".
  return p == PlatformProfile::Minimal ? "minimal" : "compatibility";
}

}  // namespace vakri_sandbox
