// Hands secrets to a confined consumer under "consume-close-v1": each secret
// is written whole into a pipe before the child starts, the writer is closed,
// and the child inherits only the read end, named by a variable it chose.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vakri_sandbox/launch_inputs.h"
#include "vakri_sandbox/policy.h"

namespace vakrictl::trusted_secret_delivery {

inline constexpr std::string_view PROTOCOL_ENV = "VAKRI_TRUSTED_SECRET_PROTOCOL";
inline constexpr std::string_view PROTOCOL_NAME = "consume-close-v1";

struct SecretPolicyEntry {
  std::string secret;
  std::vector<vakri_sandbox::SecretAction> actions;
  std::vector<std::filesystem::path> children;
  std::vector<std::array<std::uint8_t, 32>> child_digests;
  std::optional<std::string> name;
  std::optional<std::string> fd_env;
};

struct DeliveryPlan {
  std::vector<std::string> injection_entries;  // KEY=ENV
  std::vector<std::string> trusted_entries;    // KEY=NAME
  std::vector<std::string> consumer_mappings;  // NAME=PROGRAM
  std::vector<std::string> handle_mappings;    // NAME=ENV
  std::vector<SecretPolicyEntry> secret_policy_entries;
};

// The command-line half of the entries, in the order given.
struct CliEntries {
  std::vector<std::string> inject_keychain;
  std::vector<std::string> trusted_secret;
  std::vector<std::string> trusted_secret_exec;
  std::vector<std::string> trusted_secret_fd_env;
};

tl::expected<DeliveryPlan, std::string> plan_delivery(const vakri_sandbox::ChildCommand& command,
                                                      const CliEntries& cli,
                                                      const vakri_sandbox::PolicyFile& file);

// The read ends the child inherits; empty when there is nothing to deliver.
// Sets the protocol, handle and handle-list variables on the command.
tl::expected<std::vector<int>, std::string> prepare_protocol(vakri_sandbox::ChildCommand& command,
                                                             const DeliveryPlan& plan);

// Closes every valid handle once and clears its slot.
void close_handles(std::vector<int>& handles);

tl::expected<std::filesystem::path, std::string> resolve_program(const std::string& program,
                                                                 const std::filesystem::path& base);
tl::expected<std::array<std::uint8_t, 32>, std::string> parse_sha256_hex(std::string_view text);
tl::expected<std::array<std::uint8_t, 32>, std::string> sha256_file(const std::filesystem::path& path);
bool is_relay_binary(const std::filesystem::path& resolved);

}  // namespace vakrictl::trusted_secret_delivery
