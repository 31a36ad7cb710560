// The single entry through which the program starts a command confined by a
// resolved policy, and the handle of the running child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include <tl/expected.hpp>

#include "vakri_sandbox/launch_inputs.h"
#include "vakri_sandbox/policy.h"
#include "vakri_sandbox/sandbox_error.h"

namespace vakri_sandbox {

inline constexpr std::string_view SANDBOX_ACTIVE_ENV = "VAKRI_SANDBOX_ACTIVE";
inline constexpr std::string_view SANDBOX_NET_BLOCKED_ENV = "VAKRI_SANDBOX_NET_BLOCKED";

// A confined child. Operations fail with the system's error code; once the
// exit has been seen (or release() ran) every operation fails with EBADF.
// Dropping the handle never ends the process: the tree ends at the latest
// when the thread that launched it ends.
class SandboxedChild {
 public:
  struct State;
  explicit SandboxedChild(std::unique_ptr<State> state);
  SandboxedChild(SandboxedChild&&) noexcept;
  SandboxedChild& operator=(SandboxedChild&&) noexcept;
  ~SandboxedChild();

  // The id of the namespace's init process in our pid namespace.
  std::uint32_t id() const;

  // Non-blocking exit check; the exit status once the child has ended.
  tl::expected<std::optional<int>, std::error_code> try_wait();
  tl::expected<int, std::error_code> wait();
  // try_wait after sleeping until the child ends, a signal arrives or
  // `timeout` passes, whichever comes first: a polling loop built on it sees
  // an exit at once instead of at its next tick.
  tl::expected<std::optional<int>, std::error_code> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM to init, which passes it on to the command; a child stopped by
  // terminate or kill reports exit status 1.
  tl::expected<void, std::error_code> terminate();
  tl::expected<void, std::error_code> kill();
  // Gives back what the launch holds (descriptors, the proxy relay); runs by
  // itself when the exit is seen or the handle is dropped.
  void release();

  // Our ends of the pipes asked for in ChildCommand (-1 otherwise); the
  // caller takes ownership.
  int take_stdin();
  int take_stdout();

 private:
  std::unique_ptr<State> state_;
};

// Sets VAKRI_SANDBOX_ACTIVE=1 and VAKRI_SANDBOX_NET_BLOCKED=1/0 in the
// command (they stay there) and starts it under the policy.
tl::expected<SandboxedChild, SandboxError> spawn_sandboxed(ChildCommand& command, const SandboxPolicy& policy);

}  // namespace vakri_sandbox
