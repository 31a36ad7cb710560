/*
 * Implements the child handle. spawn_sandboxed marks the command's environment, asks the Linux
 * launcher to start the command, and moves the returned pidfd, pid, pipe ends and optional proxy
 * listener into a State owned by the SandboxedChild. Every wait and signal goes through the pidfd.
 * The first exit that is seen calls release, which drops the relay and closes the pidfd, so later
 * calls fail with EBADF. stopped_by_us is set only when a signal was delivered, and it is handed
 * to exit_status to shape the reported code. Pipe ends the caller never took are closed when State
 * is destroyed.
 */
#include "vakri_sandbox/sandboxed_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vakri_sandbox/platform/linux/launcher.h"
#include "vakri_sandbox/platform/linux/proxy_relay.h"
#include "vakri_telemetry/lib.h"

namespace vakri_sandbox {

namespace linux_sandbox = platform::linux_sandbox;
namespace tel = vakri_telemetry;

constexpr std::string_view TARGET = "vakri_sandbox";

struct SandboxedChild::State {
  int pidfd = -1;
  pid_t pid = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::unique_ptr<linux_sandbox::ProxyRelay> relay;
  bool stopped_by_us = false;
  bool released = false;

  // Closes only the pipe ends still held here. take_stdin and take_stdout leave -1 behind, so
  // descriptors handed to the caller are never closed twice.
  ~State() {
    release();
    for (int fd : {stdin_fd, stdout_fd})
      if (fd >= 0) ::close(fd);
  }

  // The released flag makes this run once, whether it is called explicitly, from a wait that saw
  // the exit, or from the destructor.
  void release() {
    if (released) return;
    released = true;
    relay.reset();
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
  }

  tl::expected<void, std::error_code> signal(int sig) {
    if (pidfd < 0) return tl::unexpected(std::error_code(EBADF, std::system_category()));
    // With no siginfo and no flags, this delivers sig to exactly the process behind pidfd, not to
    // whatever now holds its numeric pid.
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) != 0) {
      // The process has already ended but is not reaped: nothing to stop.
      if (errno == ESRCH) return {};
      return tl::unexpected(std::error_code(errno, std::system_category()));
    }
    // Set only after a signal was actually delivered. On ESRCH the flag keeps its old value, so
    // the exit code is not rewritten for a process that ended by itself.
    stopped_by_us = true;
    return {};
  }

  tl::expected<std::optional<int>, std::error_code> wait_for(int options) {
    if (pidfd < 0) return tl::unexpected(std::error_code(EBADF, std::system_category()));
    siginfo_t info{};
    int rc;
    // Waiting on a P_PIDFD id waits for that one process only. EINTR is retried so that a signal
    // to this process does not surface as an error.
    do rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | options);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    // With WNOHANG and the child still running, waitid returns 0 and leaves si_pid at zero (info
    // was zeroed above), which is reported as an empty optional.
    if (info.si_pid == 0) return std::optional<int>{};
    // The exit has now been reaped, so the pidfd is spent; releasing here is what makes every
    // later call return EBADF.
    int status = linux_sandbox::exit_status(info.si_code, info.si_status, stopped_by_us);
    release();
    return std::optional<int>{status};
  }
};

SandboxedChild::SandboxedChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
SandboxedChild::SandboxedChild(SandboxedChild&&) noexcept = default;
SandboxedChild& SandboxedChild::operator=(SandboxedChild&&) noexcept = default;
SandboxedChild::~SandboxedChild() = default;

std::uint32_t SandboxedChild::id() const { return static_cast<std::uint32_t>(state_->pid); }

tl::expected<std::optional<int>, std::error_code> SandboxedChild::try_wait() { return state_->wait_for(WNOHANG); }

tl::expected<int, std::error_code> SandboxedChild::wait() {
  tel::Span span(tel::Level::Info, TARGET, "vakri.sandbox.wait", {{"pid", id()}});
  auto r = state_->wait_for(0);
  if (!r) return tl::unexpected(r.error());
  span.record("exit.code", **r);
  return **r;
}

tl::expected<std::optional<int>, std::error_code> SandboxedChild::wait_for(std::chrono::milliseconds timeout) {
  if (state_->pidfd >= 0) {
    pollfd p{state_->pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));  // EINTR: a signal is news too
  }
  return try_wait();
}

tl::expected<void, std::error_code> SandboxedChild::terminate() {
  tel::Span span(tel::Level::Info, TARGET, "vakri.sandbox.terminate", {{"pid", id()}});
  return state_->signal(SIGTERM);
}

tl::expected<void, std::error_code> SandboxedChild::kill() {
  tel::Span span(tel::Level::Info, TARGET, "vakri.sandbox.kill", {{"pid", id()}});
  return state_->signal(SIGKILL);
}
void SandboxedChild::release() { state_->release(); }
// std::exchange hands the descriptor over and leaves -1, so a second take returns -1 and State no
// longer closes it.
int SandboxedChild::take_stdin() { return std::exchange(state_->stdin_fd, -1); }
int SandboxedChild::take_stdout() { return std::exchange(state_->stdout_fd, -1); }

tl::expected<SandboxedChild, SandboxError> spawn_sandboxed(ChildCommand& command, const SandboxPolicy& policy) {
  const std::string args = fmt::format("{}", fmt::join(command.arguments, " "));
  const std::string cwd = command.working_directory ? command.working_directory->string() : std::string();
  tel::Span span(tel::Level::Info, TARGET, "vakri.sandbox.spawn",
                 {{"command", command.program},
                  {"args", args},
                  {"cwd", cwd},
                  {"policy.allowed_paths", policy.read_paths.size() + policy.write_paths.size()},
                  {"network.mode", policy.network_mode()}});
  command.set_env(std::string(SANDBOX_ACTIVE_ENV), "1");
  command.set_env(std::string(SANDBOX_NET_BLOCKED_ENV), policy.net_block ? "1" : "0");
  auto launched = linux_sandbox::launch(command, policy);
  if (!launched) return tl::unexpected(launched.error());
  auto state = std::make_unique<SandboxedChild::State>();
  state->pidfd = launched->pidfd;
  state->pid = launched->pid;
  state->stdin_fd = launched->stdin_fd;
  state->stdout_fd = launched->stdout_fd;
  // A listener comes back only when the launch set one up. The relay is built from it and the
  // policy's proxy port, and lives until release.
  if (launched->proxy_listener >= 0)
    state->relay = std::make_unique<linux_sandbox::ProxyRelay>(launched->proxy_listener, *policy.proxy_port);
  return SandboxedChild(std::move(state));
}

}  // namespace vakri_sandbox
