// Every operation that main and the dispatcher hand work to.
//
// Each command module of the program implements its block here in its own
// .cpp file; until it does, seams.cpp answers for it with a "not available
// yet" refusal so that the whole command tree parses and dispatches today.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "base/secret.h"
#include "vakri_sandbox/policy.h"
#include "vakrictl/records.h"

namespace vakrictl {

// ---- policy loading, resolution and printing (run mode, config, policy)
namespace policy_helpers {

// Whole file as one JSON document. The error is the text main prints after
// "failed to read policy {}: " (an OS error, or the parser's message with
// line and column).
tl::expected<vakri_sandbox::PolicyFile, std::string> load_policy_file(const Path& path);

// Profile defaults + policy file + the run options of `cli`; the error is
// ready to print.
tl::expected<vakri_sandbox::SandboxPolicy, std::string> resolve_policy(const Cli& cli,
                                                                        const vakri_sandbox::PolicyFile& file);

// Two-space indented JSON, no trailing newline.
tl::expected<std::string, std::string> render_policy_json(const vakri_sandbox::SandboxPolicy& policy,
                                                          const std::unordered_set<std::string>& blocked,
                                                          const std::unordered_set<std::string>& allowed);

// Prints the matching secret-store keys, one a line, sorted; the error is the
// store's text and nothing is printed then.
tl::expected<void, std::string> list_keychain(const std::optional<std::string>& prefix);

// Strict UTF-8; fails with "secret is not utf-8".
tl::expected<base::SecretString, std::string> secret_to_string(std::span<const std::uint8_t> bytes);

}  // namespace policy_helpers

// ---- config and policy commands
namespace introspection_command {
int run_config_show(const ConfigShowArgs& args);   // 0, or 2 on failure
int run_policy_command(const PolicyCli& cli);      // 0, 1 (socket query/patch failed), 2
}  // namespace introspection_command

// ---- the sandbox run
namespace sandbox_snapshot {
// The run's exit code: the child's, or 1/2 when the run itself fails (the run
// prints its own message).
int run_sandboxed(const Cli& cli, const vakri_sandbox::SandboxPolicy& policy, const vakri_sandbox::PolicyFile& file,
                  const std::filesystem::path& cwd);
}  // namespace sandbox_snapshot

// ---- trace
namespace trace_command {
// True on failure (the message has been printed).
bool run_trace_command(TraceCli cli);
}  // namespace trace_command

// ---- vaults
namespace memory_command {
int run_memory_command(const MemoryCli& cli);  // 0, or 1 after printing
}
namespace credential_command {
int run_credential_command(const CredentialCli& cli);  // 0, or 1 after printing
}

// ---- identity commands: success, or the message the dispatcher prints
// before it exits with 2.
namespace identity_commands {
tl::expected<void, std::string> run_did_from_gpg(const DidFromGpgArgs& args);
tl::expected<void, std::string> run_did_from_github(const DidFromGitHubArgs& args);
tl::expected<void, std::string> run_did_from_ssh(const DidFromSshArgs& args);
tl::expected<void, std::string> run_derive_agent_did(const DeriveAgentDidArgs& args);
tl::expected<void, std::string> run_derive_agent_identity(const DeriveAgentIdentityArgs& args);
tl::expected<void, std::string> run_verify_agent_identity(const VerifyAgentIdentityArgs& args);
}  // namespace identity_commands

// ---- messaging: success, or the message the dispatcher prints before it
// exits with 1; create-group returns its exit code itself.
namespace drav_native {
tl::expected<void, std::string> run_start_node();
int run_create_group(const DravCreateGroupArgs& args);
}  // namespace drav_native
namespace drav_a2a {
tl::expected<void, std::string> run_a2a_echo_peer(const DravA2AEchoPeerArgs& args);
tl::expected<void, std::string> run_a2a_send(const DravA2ASendArgs& args);
tl::expected<void, std::string> run_a2a_collaborate(const DravA2ACollaborateArgs& args);
}  // namespace drav_a2a
namespace drav_controller {
tl::expected<void, std::string> connect_command(const DravControllerConnectArgs& args);
tl::expected<void, std::string> list_routes_command(const DravControllerListArgs& args);
tl::expected<void, std::string> list_connections_command(const DravControllerListArgs& args);
}  // namespace drav_controller

// ---- shell and directory
namespace shell_command {
int run_shell(const ShellArgs& args, std::vector<std::string> initial_lines);  // 0 or 1
}
namespace dir_command {
int run_dir_command(const DirCli& cli);  // 0, or 2 on failure
}

}  // namespace vakrictl
