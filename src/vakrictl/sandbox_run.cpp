// The run mode: the agent's command as a confined child under the effective
// policy, with its secrets, console interrupts and the snapshot around it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "vakri_sandbox/sandboxed_child.h"
#include "vakri_telemetry/lib.h"
#include "vakrictl/policy_helpers.h"
#include "vakrictl/policy_watch.h"
#include "vakrictl/records.h"
#include "vakrictl/sandbox_snapshot.h"
#include "vakrictl/trusted_secret_delivery.h"

namespace vakrictl::sandbox_snapshot {
namespace {

namespace tsd = trusted_secret_delivery;
namespace tel = vakri_telemetry;
using Clock = std::chrono::steady_clock;

// Length of one wait cycle; it also bounds how late a terminate or restart request from the
// session is noticed, about 100 ms after it is made.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
// Time the child gets after the polite stop sent for the first interrupt, before it is killed
// outright.
constexpr auto GRACE_PERIOD = std::chrono::seconds(10);

// The program's own secrets: they never reach the child unless the policy
// injects one of them on purpose.
constexpr const char* OWN_SECRET_VARIABLES[] = {"VAKRI_MEMORY_KEY",     "VAKRI_CREDENTIAL_KEY", "VAKRI_SSH_PASSPHRASE",
                                                "VAKRI_AGENT_KEY",      "DRAV_HUMAN_SEED",      "DRAV_SHARED_SECRET"};

// Interrupts received by the whole process since the handler was installed; it is never reset, and
// wait_for_child acts only on the part above the count it has already handled.
std::atomic<unsigned> interrupt_count{0};

// The handler does nothing but bump the counter; every decision about the child is taken later in
// the polling loop.
void count_interrupt(int) { interrupt_count.fetch_add(1, std::memory_order_relaxed); }

// Installs one handler for SIGINT, SIGTERM and SIGHUP. The static flag turns later calls into
// no-ops, but only once all three succeed: if one sigaction fails, the function warns and stops,
// signals installed before it keep counting, and a later call tries again.
void install_interrupt_handler() {
  static bool installed = false;
  if (installed) return;
  struct sigaction sa {};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls cut off by one of these signals resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      std::fprintf(stderr, "warning: failed to install signal handler: %s\n", std::strerror(errno));
      return;
    }
  }
  installed = true;
}

void print_error_line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Returns the first conflict among the DRAV bridge flags, or nullopt. Example: --drav-destination
// with --drav-timeout yields the "only valid with --drav-channel" message, and --drav-allow-empty
// given alone yields its "requires" message.
std::optional<std::string> bridge_option_error(const Cli& cli) {
  bool channel = cli.drav_channel.has_value(), destination = cli.drav_destination.has_value();
  if (channel && destination) return "use either --drav-channel or --drav-destination, not both";
  if (destination && cli.drav_timeout) return "--drav-timeout is only valid with --drav-channel";
  if (!channel && !destination) {
    if (cli.drav_timeout) return "--drav-timeout requires --drav-channel";
    if (cli.drav_payload_type) return "--drav-payload-type requires --drav-channel or --drav-destination";
    if (cli.drav_allow_empty) return "--drav-allow-empty requires --drav-channel or --drav-destination";
  }
  return std::nullopt;
}

// How one launch ended: exactly one of exit_code and failure is set, and relaunch is true only
// alongside an exit code, when the child was killed for a restart request.
struct RunEnd {
  std::optional<int> exit_code;
  std::optional<std::string> failure;
  bool relaunch = false;
};

// Polls the child every 100 ms: the first interrupt stops it politely, a
// second one or the end of the grace period kills it. A terminate request
// from the control socket kills it at once; a restart request (while no
// polite stop is pending) kills it for a relaunch.
RunEnd wait_for_child(vakri_sandbox::SandboxedChild& child, const policy_watch::LiveSession& session) {
  // seen is the interrupt count already acted on; deadline is set once the polite stop has been
  // sent.
  unsigned seen = 0;
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds pause = POLL_INTERVAL;
  // The kill result is ignored because the child may have exited on its own meanwhile; the wait
  // reaps it either way and supplies the exit code handed back to the caller.
  auto kill_and_wait = [&](bool relaunch) -> RunEnd {
    (void)child.kill();
    auto code = child.wait();
    if (!code) return {std::nullopt, fmt::format("failed to wait for child: {}", base::os_error(code.error().value()))};
    return {*code, std::nullopt, relaunch};
  };
  bool first = true;
  while (true) {
    unsigned count = interrupt_count.load(std::memory_order_relaxed);
    // The 100 ms pause sits here so that it ends early when the child
    // exits or an interrupt arrives; the first cycle does not pause.
    auto status = first ? child.try_wait() : child.wait_for(pause);
    first = false;
    // Re-read after the wait, so an interrupt that ended the pause early is handled in this same
    // cycle rather than the next.
    if (status && !*status) count = interrupt_count.load(std::memory_order_relaxed);
    if (!status) return {std::nullopt, fmt::format("failed to wait for child: {}", base::os_error(status.error().value()))};
    // An exit that has already happened wins over any interrupt or request pending in the same
    // cycle.
    if (*status) return {**status, std::nullopt};
    // Checked before the interrupt logic, so a terminate request also cuts a running grace period
    // short.
    if (session.terminate_requested()) return kill_and_wait(false);
    if (deadline) {
      // While the grace period runs, any further interrupt or the deadline passing kills the
      // child; restart requests are not looked at during that time.
      if (count > seen || Clock::now() >= *deadline) return kill_and_wait(false);
      pause = POLL_INTERVAL;
      continue;
    }
    // Example: two interrupts arriving within one pause give fresh 2, and the child is killed at
    // once, skipping the polite stop.
    unsigned fresh = count - seen;
    if (fresh > 1) return kill_and_wait(false);
    if (fresh == 1) {
      // If the polite stop cannot be sent, there is nothing to wait for, so the child is killed.
      if (!child.terminate()) return kill_and_wait(false);
      seen = count;
      deadline = Clock::now() + GRACE_PERIOD;
      pause = std::chrono::milliseconds(0);  // the next cycle starts at once
      continue;
    }
    // Reached only with no new interrupt and no polite stop pending.
    if (session.restart_requested()) return kill_and_wait(true);
    pause = POLL_INTERVAL;
  }
}

// The secret rules as the control socket reports them for this launch.
std::vector<vakri_sandbox::MatchedSecretPolicyRule> matched_rules(const std::vector<tsd::SecretPolicyEntry>& entries) {
  // Keeps the entries' order; child paths become strings and child digests become hex text.
  std::vector<vakri_sandbox::MatchedSecretPolicyRule> out;
  for (const auto& e : entries) {
    vakri_sandbox::MatchedSecretPolicyRule r;
    r.secret = e.secret;
    r.actions = e.actions;
    for (const auto& c : e.children) r.children.push_back(c.string());
    for (const auto& d : e.child_digests) r.child_sha256.push_back(base::encoding::hex_encode(d));
    r.name = e.name;
    r.fd_env = e.fd_env;
    out.push_back(std::move(r));
  }
  return out;
}

// Sorted, duplicate-free union of the read and write paths, joined by commas. Example: read {/b,
// /a} and write {/a, /c} give "/a,/b,/c"; a policy with neither gives an empty string.
std::string allowed_paths_field(const vakri_sandbox::SandboxPolicy& policy) {
  std::set<std::filesystem::path> paths(policy.read_paths.begin(), policy.read_paths.end());
  paths.insert(policy.write_paths.begin(), policy.write_paths.end());
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ",") + p.string();
  return out;
}

}  // namespace

// Returns the child's exit code; 1 when a policy, launch or wait step fails, recorded in the span
// and artifact; and 2 for option or secret-delivery errors, which return without recording an exit
// code. The snapshot is taken once, before the session starts, and spans every relaunch.
int run_sandboxed(const Cli& cli, const vakri_sandbox::SandboxPolicy& policy, const vakri_sandbox::PolicyFile& file,
                  const std::filesystem::path& cwd) {
  std::optional<SnapshotArtifact> artifact;
  if (cli.git_snapshot) {
    SnapshotStart start;
    start.snapshot_dir_option = cli.git_snapshot_dir;
    start.include_untracked_inventory = cli.git_snapshot_untracked;
    start.rendered_policy = policy_helpers::render_policy_json(policy);
    start.command = cli.run_command;
    start.cwd = cwd;
    artifact = start_snapshot_artifact(start);
  }

  // The session lives for the whole call and is shared across relaunches; its server, proxy and
  // state members are each checked before use.
  policy_watch::LiveSession session = policy_watch::start_session(cli, policy);

  std::string policy_source = cli.policy_file ? cli.policy_file->string() : "default";
  std::string allowed_paths = allowed_paths_field(policy);
  std::string cwd_text = cwd.string();
  // Only the program name goes into the span, not its arguments.
  tel::Span span(tel::Level::Info, "vakrictl::sandbox_snapshot", "vakri.sandbox.run",
                 {{"command", cli.run_command.empty() ? std::string_view() : std::string_view(cli.run_command.front())},
                  {"cwd", cwd_text},
                  {"policy.source", policy_source},
                  {"policy.allowed_paths", allowed_paths},
                  {"network.mode", policy.network_mode()},
                  {"snapshot.enabled", cli.git_snapshot}});

  // write_snapshot_artifact does nothing when snapshots are off, so no path is recorded then.
  auto finish_artifact = [&](std::optional<int> code, std::optional<std::string> error) {
    auto written = write_snapshot_artifact(artifact, code, error);
    if (written) span.record("snapshot.path", written->string());
  };
  // Used for failures of this process itself: exit.code -1 in the span, the message as the
  // artifact's error, and return value 1.
  auto fail = [&](const std::string& message) {
    span.record("exit.code", -1);
    finish_artifact(std::nullopt, message);
    print_error_line(message);
    return 1;
  };

  install_interrupt_handler();

  // Each pass is one launch; the loop repeats only when the child was killed for a restart
  // request.
  while (true) {
    // Read afresh on every pass, so a relaunch runs under the update taken at the end of the
    // previous pass.
    auto pass_policy = policy_watch::read_shared_state(session, policy);
    if (!pass_policy) return fail(fmt::format("failed to read live policy: {}", pass_policy.error()));

    if (auto e = bridge_option_error(cli)) {
      print_error_line(*e);
      return 2;
    }

    vakri_sandbox::ChildCommand command;
    // run_command must be non-empty here: its first element is read unchecked as the program, and
    // the rest become its arguments.
    command.program = cli.run_command.front();
    command.arguments.assign(cli.run_command.begin() + 1, cli.run_command.end());
    command.working_directory = cwd;

    // Both spellings are set because tools differ in which one they read.
    if (session.proxy) {
      std::string socks = vakri_sandbox::net_proxy::socks_proxy_url(*session.proxy);
      std::string http = vakri_sandbox::net_proxy::http_proxy_url(*session.proxy);
      for (const char* name : {"ALL_PROXY", "all_proxy"}) command.set_env(name, socks);
      for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) command.set_env(name, http);
    }
    for (const auto& name : file.env_remove) command.remove_env(name);
    // The program's own secrets are removed after the policy's removals and before the keychain
    // injection below, so only a secret the policy injects by that name can bring one back.
    for (const char* name : OWN_SECRET_VARIABLES) command.remove_env(name);

    tsd::CliEntries entries{cli.inject_keychain, cli.trusted_secret, cli.trusted_secret_exec, cli.trusted_secret_fd_env};
    // Plans which secrets reach the child and how; a planning error ends the run with 2.
    auto plan = tsd::plan_delivery(command, entries, file);
    if (!plan) {
      print_error_line(plan.error());
      return 2;
    }
    // From here on, the handles are closed on every way out: the injection failure, the bridge
    // check and the spawn each do so.
    auto handles = tsd::prepare_protocol(command, *plan);
    if (!handles) {
      print_error_line(handles.error());
      return 2;
    }

    // A fresh copy on each pass, so the denied socket directory and the proxy port are not added
    // again on every relaunch.
    vakri_sandbox::SandboxPolicy launch_policy = *pass_policy;
    // The child must not reach its own session's socket, not even to
    // replace the file: its directory is covered in the child's view.
    if (session.server) launch_policy.deny_paths.push_back(session.server->path().parent_path());
    // Example: a running proxy with the network not blocked hands its port to the child. With no
    // proxy, an allow list that needs one blocks the network, while a policy that needs no proxy
    // is left unchanged.
    if (session.proxy && !launch_policy.net_block) {
      launch_policy.proxy_port = session.proxy->port();
    } else if (launch_policy.requires_net_proxy()) {
      // Without the loopback proxy nothing can hold the child to its allow
      // list, so the network is closed rather than left open.
      std::fprintf(stderr, "warning: the network allow list needs the loopback proxy, which is not running; "
                           "blocking the network\n");
      launch_policy.net_block = true;
    }

    // Each keychain value is written only into the child's environment, through command.set_env.
    auto injected = policy_helpers::inject_keychain_secrets(
        [&](const std::string& name, const base::SecretString& value) {
          command.set_env(name, std::string(value.expose()));
        },
        plan->injection_entries);
    if (!injected) {
      tsd::close_handles(*handles);
      print_error_line(injected.error());
      return 2;
    }

    // Published under the state's lock, replacing the previous pass's values, so readers of the
    // session state see the secret plan of the child being launched.
    if (session.state) {
      std::lock_guard guard(session.state->lock);
      session.state->trusted_secret = plan->trusted_entries;
      session.state->trusted_secret_exec = plan->consumer_mappings;
      session.state->trusted_secret_fd_env = plan->handle_mappings;
      session.state->process_secret_policy = matched_rules(plan->secret_policy_entries);
    }

    // Either DRAV option ends the run here with 1 after closing the handles, and the child is not
    // started.
    if (cli.drav_channel || cli.drav_destination) {
      tsd::close_handles(*handles);
      return fail("failed to start internal DRAV bridge: the DRAV bridge is not available in this build");
    }

    auto child = vakri_sandbox::spawn_sandboxed(command, launch_policy);
    // The child holds its own copies now; ours only keep pipes alive.
    tsd::close_handles(*handles);
    // A spawn failure goes through fail, so it shows as exit.code -1 and lands in the artifact.
    if (!child) return fail(fmt::format("failed to start sandboxed command: {}", child.error().to_string()));
    if (session.state) {
      std::lock_guard guard(session.state->lock);
      // Published so the session can address the running child by its pid.
      session.state->child_pid->store(child->id());
    }

    RunEnd end = wait_for_child(*child, session);
    // A wait failure is recorded like the other failures of this process; the child's exit code
    // stays unknown.
    if (end.failure) return fail(*end.failure);
    // A normal end, including a kill after interrupts, finishes the artifact with the child's exit
    // code and returns it as this process's code.
    if (!end.relaunch) {
      span.record("exit.code", *end.exit_code);
      finish_artifact(*end.exit_code, std::nullopt);
      return *end.exit_code;
    }
    // The proxy is restarted and the staged update taken before looping back, so the next pass
    // reads the updated shared state.
    policy_watch::restart_proxy(session);
    if (auto applied = policy_watch::take_pending_update(session); !applied)
      return fail(fmt::format("failed to apply staged policy update: {}", applied.error()));
    std::fprintf(stderr, "policy update requires sandbox relaunch; restarting process\n");
  }
}

}  // namespace vakrictl::sandbox_snapshot
