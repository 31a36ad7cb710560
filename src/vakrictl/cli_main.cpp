// Program entry after telemetry: parse, then a subcommand or run mode.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "vakri_sandbox/resolve.h"
#include "vakrictl/cli.h"
#include "vakrictl/dispatch.h"
#include "vakrictl/handlers.h"

namespace vakrictl {

namespace {

void print_line(std::FILE* to, const std::string& text) { std::fprintf(to, "%s\n", text.c_str()); }

void print_warnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) print_line(stderr, w);
}

// Usage errors end the process on the spot, like the parser would.
[[noreturn]] void exit_usage(const cli::UsageExit& u) {
  // The stream comes from u.to_stdout(), and the process ends with u.exit_code, so callers of
  // exit_usage never see a return.
  std::FILE* to = u.to_stdout() ? stdout : stderr;
  std::fputs(u.text.c_str(), to);
  std::fflush(to);
  std::exit(u.exit_code);
}

// Any root run option at all. Confinement options must never be dropped
// silently: when one is given, the words after "--" are the program to run,
// even when they spell a subcommand.
bool has_root_run_options(const Cli& c) {
  // Setting any one of these fields keeps the words after "--" a program to run, so a new root run
  // option must be added here too, or its presence would let those words be re-read as a
  // subcommand.
  return c.profile || c.policy_file || !c.allow.empty() || !c.read.empty() || !c.write.empty() || !c.deny.empty() ||
         c.net_block || !c.net_allow.empty() || !c.allow_command.empty() || !c.inject_keychain.empty() ||
         !c.trusted_secret.empty() || !c.trusted_secret_exec.empty() || !c.trusted_secret_fd_env.empty() ||
         c.list_keychain || c.list_prefix || c.print_policy || c.git_snapshot || c.git_snapshot_dir ||
         c.git_snapshot_untracked || c.watch_policy || c.drav_channel || c.drav_destination || c.drav_timeout ||
         c.drav_payload_type || c.drav_allow_empty || c.session_name || c.record_ref;
}

int print_policy(const vakri_sandbox::SandboxPolicy& policy) {
  // The policy's own blocked and allowed command lists go into the JSON; a render failure gives
  // exit code 2 with nothing on stdout.
  auto json = policy_helpers::render_policy_json(policy, policy.blocked_commands, policy.allowed_commands);
  if (!json) {
    print_line(stderr, fmt::format("failed to print policy: {}", json.error()));
    return 2;
  }
  print_line(stdout, *json);
  return 0;
}

int run_mode(const Cli& cli) {
  // Listing the keychain returns before any command check, so it needs no words after "--", and
  // any other run options are not looked at.
  if (cli.list_keychain) {
    auto listed = policy_helpers::list_keychain(cli.list_prefix);
    if (!listed) {
      print_line(stderr, fmt::format("failed to list secrets: {}", listed.error()));
      return 2;
    }
    return 0;
  }
  // Only --print-policy may stand without a command; every other run needs at least one word after
  // "--".
  if (cli.run_command.empty() && !cli.print_policy) {
    print_line(stderr, "missing command to run");
    return 2;
  }

  // With no --policy-file the default-constructed file is still passed to resolve_policy and
  // run_sandboxed.
  vakri_sandbox::PolicyFile file;
  if (cli.policy_file) {
    auto loaded = policy_helpers::load_policy_file(*cli.policy_file);
    if (!loaded) {
      print_line(stderr, fmt::format("failed to read policy {}: {}", cli.policy_file->string(), loaded.error()));
      return 2;
    }
    file = std::move(*loaded);
  }
  auto policy = policy_helpers::resolve_policy(cli, file);
  if (!policy) {
    print_line(stderr, policy.error());
    return 2;
  }
  // Reached only with --print-policy (the check above), so the policy prints without the
  // blocked-command check.
  if (cli.run_command.empty()) return print_policy(*policy);

  // Diagnostics are warnings only: the run goes on after printing them.
  for (const auto& d : vakri_sandbox::resolve::policy_diagnostics(*policy, cli.read)) {
    print_line(stderr, fmt::format("warning: --read {} stays writable: {} is granted write (start vakrictl outside "
                                   "it, or drop that grant)",
                                   d.read_path.string(), d.write_path.string()));
  }
  const std::string& program = cli.run_command.front();
  // Only the first word, the program, is checked; this runs before --print-policy, so printing the
  // policy for a blocked command fails with 2 instead.
  if (vakri_sandbox::resolve::is_command_blocked(program, *policy)) {
    print_line(stderr, fmt::format("blocked command: {}", program));
    return 2;
  }
  if (cli.print_policy) return print_policy(*policy);

  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // A missing working directory exits with 1, unlike the usage and policy failures above, which
  // exit with 2.
  if (ec) {
    print_line(stderr, fmt::format("failed to determine current working directory: {} (os error {})", ec.message(),
                                   ec.value()));
    return 1;
  }
  return sandbox_snapshot::run_sandboxed(cli, *policy, file, cwd);
}

}  // namespace

int run_main(const std::vector<std::string>& argv) {
  auto parsed = cli::parse_command_line(argv);
  // exit_usage does not return, so parsed holds a value from here on.
  if (!parsed) exit_usage(parsed.error());
  Cli& cli = parsed->cli;

  if (cli.command) {
    print_warnings(parsed->warnings);
    return dispatch_command(std::move(*cli.command));
  }

  // With no root option, "vakri -- memory x" is parsed again as "vakri memory x" and dispatched as
  // that subcommand; "vakri --profile strict -- memory x" skips this and runs the program
  // "memory".
  if (!cli.run_command.empty() && !has_root_run_options(cli)) {
    std::vector<std::string> again{"vakri"};
    again.insert(again.end(), cli.run_command.begin(), cli.run_command.end());
    auto second = cli::parse_command_line(again);
    // Anything but a clean subcommand (help requests included) means the
    // words are a program to run; the second parse leaves no trace then.
    if (second && second->cli.command) {
      // Only the second parse's warnings are printed; those of the first parse are dropped on this
      // path.
      print_warnings(second->warnings);
      return dispatch_command(std::move(*second->cli.command));
    }
  }
  print_warnings(parsed->warnings);
  return run_mode(cli);
}

}  // namespace vakrictl
