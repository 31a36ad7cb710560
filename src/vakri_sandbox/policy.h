// The sandbox policy model: the user's policy file as read, and the
// effective policy that resolution produces and every later step obeys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vakri_sandbox {

// ---- process secret rules (carried by the policy file, applied at launch) ----

enum class SecretAction : std::uint8_t { Disclose, Use, DelegateToChild };

// "disclose", "use", "delegate-to-child".
std::string_view secret_action_name(SecretAction a);
nlohmann::json to_json_value(SecretAction a);

struct ProcessInjectKeychainRule {
  std::string program;
  std::string key;
  std::string env;
  bool operator==(const ProcessInjectKeychainRule&) const = default;
  nlohmann::json to_json_value() const;
};

struct ProcessTrustedSecretRule {
  std::string program;
  std::string key;
  std::string name;
  std::string fd_env;
  std::optional<std::string> exec_sha256;
  bool operator==(const ProcessTrustedSecretRule&) const = default;
  nlohmann::json to_json_value() const;
};

struct ProcessSecretPolicyRule {
  std::string program;
  std::string secret;
  std::vector<SecretAction> actions;
  std::vector<std::string> children;
  std::optional<std::string> name;
  std::optional<std::string> fd_env;
  std::vector<std::string> child_sha256;
  bool operator==(const ProcessSecretPolicyRule&) const = default;
  nlohmann::json to_json_value() const;
};

// A secret policy rule that applies to the launched program (so without
// its program), as the control socket reports it.
struct MatchedSecretPolicyRule {
  std::string secret;
  std::vector<SecretAction> actions;
  std::vector<std::string> children;
  std::vector<std::string> child_sha256;
  std::optional<std::string> name;
  std::optional<std::string> fd_env;
  bool operator==(const MatchedSecretPolicyRule&) const = default;
  nlohmann::json to_json_value() const;
};

// ---- the policy file ----

// Every list keeps its entries exactly as written, in file order; nothing is
// expanded, trimmed or de-duplicated here (resolution decides what they mean).
struct PolicyFile {
  std::vector<std::string> allow;
  std::vector<std::string> read;
  std::vector<std::string> write;
  std::vector<std::string> deny;
  std::optional<bool> net_block;
  std::vector<std::string> net_allow;
  std::vector<std::string> allow_command;
  std::vector<std::string> block_command;
  std::vector<std::string> env_remove;
  std::vector<ProcessInjectKeychainRule> process_inject_keychain;
  std::vector<ProcessTrustedSecretRule> process_trusted_secret;
  std::vector<ProcessSecretPolicyRule> process_secret_policy;

  bool operator==(const PolicyFile&) const = default;
  // All twelve keys, always present; lists as arrays, net_block as null when unset.
  nlohmann::json to_json_value() const;
};

// ---- the effective policy ----

enum class PlatformProfile : std::uint8_t { Minimal, Compatibility };
std::string_view platform_profile_name(PlatformProfile p);  // "minimal", "compatibility"

// Textual form of the network flag.
inline constexpr std::string_view NETWORK_MODE_BLOCKED = "blocked";
inline constexpr std::string_view NETWORK_MODE_ALLOWED = "allowed";

struct SandboxPolicy {
  // Canonical paths, no two equal (component-wise), in order of first appearance.
  std::vector<std::filesystem::path> read_paths;
  std::vector<std::filesystem::path> write_paths;
  // Each deny entry as written and, when it could be canonicalised, also in
  // canonical form. Denied paths stay in the lists above: consumers apply
  // resolve::is_denied.
  std::vector<std::filesystem::path> deny_paths;
  // Allow entries exactly as written; identical strings occur once.
  std::vector<std::string> net_allow;
  bool net_block = true;
  PlatformProfile platform_profile = PlatformProfile::Compatibility;
  // Port of the loopback proxy the child must use; set by the sandbox run
  // while it runs the proxy, never by resolution.
  std::optional<std::uint16_t> proxy_port;
  std::unordered_set<std::string> blocked_commands;
  std::unordered_set<std::string> allowed_commands;

  bool operator==(const SandboxPolicy&) const = default;

  std::string_view network_mode() const { return net_block ? NETWORK_MODE_BLOCKED : NETWORK_MODE_ALLOWED; }

  // An allow list over an open network means nothing unless the loopback
  // proxy enforces it: the run must start the proxy (and set proxy_port) or
  // block the network when it cannot. Never run such a policy unproxied.
  bool requires_net_proxy() const { return !net_block && !net_allow.empty(); }
};

}  // namespace vakri_sandbox
