// The Linux launcher behind spawn_sandboxed: user, PID, mount and IPC
// namespaces (and a network namespace unless the network is open), a PID-1
// init of ours, Landlock grants, deny paths covered by empty read-only
// mounts, a seccomp filter, and exactly the listed descriptors inherited.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "vakri_sandbox/launch_inputs.h"
#include "vakri_sandbox/policy.h"
#include "vakri_sandbox/sandbox_error.h"

namespace vakri_sandbox::platform::linux_sandbox {

// What a successful launch hands over; every descriptor is owned by the
// receiver (-1 when absent).
struct LaunchedChild {
  int pidfd = -1;          // the init process of the namespace
  pid_t pid = 0;           // its id in our namespace
  int stdin_fd = -1;       // write end, with ChildCommand::pipe_stdin
  int stdout_fd = -1;      // read end, with ChildCommand::pipe_stdout
  int proxy_listener = -1; // listening socket inside the child's namespace
};

// Starts the command. The init process dies with the calling thread
// (PR_SET_PDEATHSIG), taking the whole tree with it: call from a thread that
// lives as long as the child should.
tl::expected<LaunchedChild, SandboxError> launch(const ChildCommand& command, const SandboxPolicy& policy);

// The exit status of a child whose init process reported `code`/`status`
// (waitid): the command's own code passes through, a death by a signal we did
// not send is 128 + the signal, and a child we stopped reports 1.
int exit_status(int code, int status, bool stopped_by_us);

}  // namespace vakri_sandbox::platform::linux_sandbox
