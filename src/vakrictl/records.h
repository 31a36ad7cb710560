// The typed records that the command line is converted into.
//
// Everything after parsing (main, the dispatcher, every command handler)
// works on these plain values only; the parser and its matches never leave
// cli.cpp. Field names are the argument ids of the command tree, so a record
// reads like the option table it came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vakri_sandbox/profile.h"

namespace vakrictl {

using Path = std::filesystem::path;
using Profile = vakri_sandbox::resolve::Profile;

// Every record with a format field defaults to Json.
enum class OutputFormat : std::uint8_t { Json, Text };
enum class IdentitySource : std::uint8_t { Gpg, Seed, Ssh };
// DidFromGitHubArgs defaults to Gpg, which means published_key takes the token-requiring API path.
enum class GitHubKeyType : std::uint8_t { Gpg, Ssh };

// ---------------------------------------------------------------- config

struct ConfigShowArgs {
  // Same value type as Cli::profile, which resolve_policy copies into the overrides.
  std::optional<Profile> profile;
  std::optional<Path> policy_file;
  std::vector<Path> allow;
  std::vector<Path> read;
  std::vector<Path> write;
  std::vector<Path> deny;
  // Unlike PolicyDiffArgs and Cli, this record carries no net_allow list.
  bool net_block = false;
  std::vector<std::string> allow_command;
  OutputFormat format = OutputFormat::Json;
};

using ConfigSubcommand = std::variant<ConfigShowArgs>;

struct ConfigCli {
  // A variant with one alternative, ConfigShowArgs.
  ConfigSubcommand command;
};

// ---------------------------------------------------------------- policy

struct PolicyExplainArgs {
  std::optional<Profile> profile;
  std::optional<Path> policy_file;
  std::vector<Path> allow;
  std::vector<Path> read;
  std::vector<Path> write;
  std::vector<Path> deny;
  bool net_block = false;
  std::vector<std::string> allow_command;
  // Optional here; in PolicyPatchArgs and PolicyQueryArgs the socket is required.
  std::optional<Path> socket;
  OutputFormat format = OutputFormat::Json;
};

struct PolicyDiffArgs {
  // Required string; the other fields mirror the run options.
  std::string against;
  std::optional<Profile> profile;
  std::optional<Path> policy_file;
  std::vector<Path> allow;
  std::vector<Path> read;
  std::vector<Path> write;
  std::vector<Path> deny;
  bool net_block = false;
  std::vector<std::string> net_allow;
  std::vector<std::string> allow_command;
  OutputFormat format = OutputFormat::Json;
};

struct PolicyPatchArgs {
  // Required path, unlike PolicyExplainArgs::socket.
  Path socket;
  // The add and remove lists hold strings, not Paths.
  std::vector<std::string> add_read;
  std::vector<std::string> add_write;
  std::vector<std::string> add_allow;
  std::vector<std::string> add_allow_command;
  std::vector<std::string> remove_allow_command;
  std::vector<std::string> add_block_command;
  std::vector<std::string> remove_block_command;
  std::vector<std::string> add_net_allow;
  std::vector<std::string> remove_net_allow;
  // Optional; the record holds it alongside the flag lists.
  std::optional<Path> patch_file;
  OutputFormat format = OutputFormat::Json;
};

struct PolicyQueryArgs {
  Path socket;
  OutputFormat format = OutputFormat::Json;
};

using PolicyCommand = std::variant<PolicyExplainArgs, PolicyDiffArgs, PolicyPatchArgs, PolicyQueryArgs>;

struct PolicyCli {
  PolicyCommand command;
};

// ---------------------------------------------------------------- memory

struct MemoryInitArgs {};
struct MemoryPutArgs {
  std::string scope;
  std::string entry_key;
  // payload and payload_file are both optional; the record itself does not enforce a choice
  // between them.
  std::optional<std::string> payload;
  std::optional<Path> payload_file;
};
struct MemoryGetArgs {
  std::string scope;
  std::string entry_key;
};
struct MemorySearchArgs {
  std::optional<std::string> scope;
  std::string query;
  // Zero by default; this record gives it no other meaning.
  std::uint64_t limit = 0;
};
struct MemoryListArgs {
  std::optional<std::string> scope;
  std::uint64_t limit = 0;
};
struct MemoryDeleteArgs {
  std::string scope;
  std::string entry_key;
};

using MemoryCommand = std::variant<MemoryInitArgs, MemoryPutArgs, MemoryGetArgs, MemorySearchArgs,
                                   MemoryListArgs, MemoryDeleteArgs>;

struct MemoryCli {
  // A required path, unlike CredentialCli::db, which is optional.
  Path db;
  // The vault key itself when given on the command line or through its
  // environment variable; otherwise the key is read from key_name.
  std::optional<std::string> key;
  // Plain string, always present in the record, whether or not key is set.
  std::string key_name;
  MemoryCommand command;
};

// ---------------------------------------------------------------- credential

struct CredentialListArgs {
  // CredentialShowArgs also has a json flag of its own.
  bool json = false;
};
struct CredentialShowArgs {
  std::string id;
  // Defaults to false.
  bool disclose = false;
  bool json = false;
};
struct CredentialDeleteArgs {
  std::string id;
};
struct CredentialImportArgs {
  Path file;
};
struct CredentialIssueArgs {
  std::string idp;
  std::string client_id;
  std::string email;
  std::string configuration_id;
  // Repeatable values, kept in the order given.
  std::vector<std::string> agent;
  std::string key_prefix;
};
struct CredentialFetchJwksArgs {
  std::string idp;
  Path out;
};

using CredentialCommand = std::variant<CredentialListArgs, CredentialShowArgs, CredentialDeleteArgs,
                                       CredentialImportArgs, CredentialIssueArgs, CredentialFetchJwksArgs>;

struct CredentialCli {
  // Optional, unlike MemoryCli::db.
  std::optional<Path> db;
  std::optional<std::string> key;
  std::string key_name;
  // Optional string, unset by default.
  std::optional<std::string> backend;
  CredentialCommand command;
};

// ---------------------------------------------------------------- trace

struct TraceListArgs {
  // Defaults to 50 here; TraceSummaryArgs defaults to 200.
  std::uint64_t limit = 50;
  std::optional<std::string> name;
  std::optional<std::string> command;
  // Optional, so an absent exit code is distinguishable from 0.
  std::optional<std::int32_t> exit_code;
};
struct TraceSummaryArgs {
  std::uint64_t limit = 200;
};

using TraceCommand = std::variant<TraceListArgs, TraceSummaryArgs>;

struct TraceCli {
  // Optional path, unset by default.
  std::optional<Path> file;
  TraceCommand command;
};

// ---------------------------------------------------------------- DID documents

struct DidFromGpgArgs {
  std::optional<std::string> key_ref;
  std::optional<Path> input;
  // Required, while DidFromGitHubArgs::out_file is optional.
  Path out_file;
};

struct DidFromGitHubArgs {
  std::string user;
  // Selects the GPG or SSH branch of published_key.
  GitHubKeyType key_type = GitHubKeyType::Gpg;
  std::optional<Path> out_file;
};

struct DidFromSshArgs {
  std::optional<std::string> key_ref;
  std::optional<Path> input;
  // Names a secret; it does not hold the passphrase itself.
  std::optional<std::string> passphrase_secret;
  Path out_file;
};

// ---------------------------------------------------------------- secrets

struct GetSecretArgs {
  std::string key;
  // Defaults to false.
  bool reveal = false;
};

struct DeleteSecretArgs {
  std::string key;
};

struct PutKeyArgs {
  std::string key;
  // Required path.
  Path input;
};

// ---------------------------------------------------------------- agent identities

struct DeriveAgentDidArgs {
  std::optional<std::string> key_ref;
  std::optional<Path> input;
  std::string agent_name;
  std::string prefix;
  std::optional<Path> out_file;
};

struct DeriveAgentIdentityArgs {
  IdentitySource source = IdentitySource::Gpg;
  std::optional<std::string> human_key_ref;
  std::optional<Path> input;
  // Several names, where DeriveAgentDidArgs takes one.
  std::vector<std::string> agent_names;
  std::string prefix;
  std::optional<std::string> ssh_passphrase_secret;
  std::optional<std::string> human_did_key;
  std::optional<Path> out_dir;
  // Defaults to false.
  bool no_store = false;
};

struct VerifyAgentIdentityArgs {
  IdentitySource source = IdentitySource::Gpg;
  std::optional<std::string> human_key_ref;
  std::optional<Path> input;
  std::string agent_name;
  std::string prefix;
  std::optional<std::string> ssh_passphrase_secret;
  std::optional<std::string> public_key_key;
  std::optional<std::string> did_key;
  std::optional<std::string> human_did_key;
  // Defaults to false.
  bool require_human_binding = false;
};

// ---------------------------------------------------------------- drav

struct DravStartNodeArgs {};

struct DravA2AEchoPeerArgs {
  std::optional<std::string> endpoint;
  std::string agent_id;
  // Zero by default, as are the other timeout fields of the drav records.
  std::uint64_t listen_timeout_seconds = 0;
  std::optional<Path> ready_file;
  bool start_local_node = false;
};

struct DravA2ASendArgs {
  std::optional<std::string> endpoint;
  std::string agent_id;
  std::string peer_agent_id;
  std::optional<std::string> destination;
  std::string message;
  bool stream = false;
  std::uint64_t timeout_seconds = 0;
  std::string session_id;
};

struct DravA2ACollaborateArgs {
  std::optional<std::string> endpoint;
  std::string agent_id;
  // One string, where create-group takes a vector of members.
  std::string peer_agent_ids;
  std::string message;
  std::uint64_t timeout_seconds = 0;
};

struct DravControllerConnectArgs {
  std::string endpoint;
  // Each connection and route list holds unsplit strings, as the root comment says.
  std::vector<std::string> create_connection;
  std::vector<std::string> delete_connection;
  std::vector<std::string> set_route;
  std::vector<std::string> delete_route;
  std::uint64_t timeout_seconds = 0;
};

struct DravControllerListArgs {
  std::string endpoint;
  std::uint64_t timeout_seconds = 0;
};

// list-routes and list-connections carry the same record; the wrappers keep
// the two variants apart.
struct DravControllerListRoutes {
  DravControllerListArgs args;
};
struct DravControllerListConnections {
  DravControllerListArgs args;
};

using DravControllerCommand =
    std::variant<DravControllerConnectArgs, DravControllerListRoutes, DravControllerListConnections>;

struct DravController {
  DravControllerCommand command;
};

struct DravCreateGroupArgs {
  std::string channel;
  std::vector<std::string> members;
  std::string dir_server;
  std::string runtime;
  // Optional, like DirCli::gh_token.
  std::optional<std::string> gh_token;
  std::uint64_t limit = 0;
};

using DravCommand = std::variant<DravStartNodeArgs, DravA2AEchoPeerArgs, DravA2ASendArgs, DravA2ACollaborateArgs,
                                 DravController, DravCreateGroupArgs>;

struct DravCli {
  DravCommand command;
};

// ---------------------------------------------------------------- shell

struct ShellArgs {
  std::optional<Path> socket;
  // Optional session to attach to; socket is optional too.
  std::optional<std::string> attach;
};

// ---------------------------------------------------------------- dir

struct DirLoginArgs {
  bool no_browser = false;
  bool force = false;
};
struct DirPullArgs {
  std::string reference;
  std::string server_addr;
};
struct DirInfoArgs {
  std::string reference;
  std::string server_addr;
};
struct DirSearchArgs {
  std::vector<std::string> skill;
  std::uint64_t limit = 0;
  std::string server_addr;
};
struct DirVerifyArgs {
  std::string cid;
  std::optional<std::string> key;
  std::optional<std::string> oidc_issuer;
  std::optional<std::string> oidc_subject;
  bool from_server = false;
  // Defaults to false, like from_server.
  bool ignore_tlog = false;
  std::optional<Path> trusted_root_path;
  std::string server_addr;
};

using DirCommand = std::variant<DirLoginArgs, DirPullArgs, DirInfoArgs, DirSearchArgs, DirVerifyArgs>;

struct DirCli {
  std::optional<std::string> gh_token;
  // Required string, kept beside the optional gh_token.
  std::string token_key;
  DirCommand command;
};

// ---------------------------------------------------------------- top level

// One alternative per top-level subcommand, in the order of the command tree.
using Commands = std::variant<ConfigCli, PolicyCli, MemoryCli, CredentialCli, TraceCli, DidFromGpgArgs,
                              DidFromGitHubArgs, DidFromSshArgs, GetSecretArgs, DeleteSecretArgs,
                              DeriveAgentDidArgs, DeriveAgentIdentityArgs, VerifyAgentIdentityArgs, PutKeyArgs,
                              DravCli, ShellArgs, DirCli>;

// The root record: run options, the optional subcommand and the words after
// "--". Values such as KEY=ENV are kept unsplit; their consumers split them.
struct Cli {
  std::optional<Profile> profile;
  std::optional<Path> policy_file;
  std::vector<Path> allow;
  std::vector<Path> read;
  std::vector<Path> write;
  std::vector<Path> deny;
  // Copied into the overrides by resolve_policy, together with profile and the path and list
  // fields above and below.
  bool net_block = false;
  std::vector<std::string> net_allow;
  std::vector<std::string> allow_command;
  // KEY=ENV entries kept unsplit; inject_keychain_secrets splits them at the first '='.
  std::vector<std::string> inject_keychain;
  std::vector<std::string> trusted_secret;
  std::vector<std::string> trusted_secret_exec;
  std::vector<std::string> trusted_secret_fd_env;
  bool list_keychain = false;
  // Optional; when absent, list_keychain prints every key.
  std::optional<std::string> list_prefix;
  bool print_policy = false;
  bool git_snapshot = false;
  std::optional<Path> git_snapshot_dir;
  bool git_snapshot_untracked = false;
  // Becomes LiveSession::live and decides whether start_session opens a control socket.
  bool watch_policy = false;
  std::optional<std::string> drav_channel;
  std::optional<std::string> drav_destination;
  std::optional<std::uint64_t> drav_timeout;
  std::optional<std::string> drav_payload_type;
  bool drav_allow_empty = false;
  // When set, the control socket path is derived from this name and not from the process id.
  std::optional<std::string> session_name;
  // Printed to standard error by start_session only on the live path.
  std::optional<std::string> record_ref;
  // Empty when no subcommand was given.
  std::optional<Commands> command;
  // The words after "--".
  std::vector<std::string> run_command;
};

}  // namespace vakrictl
