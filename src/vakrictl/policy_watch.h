// The live-policy side of a run: the loopback proxy that enforces the
// network allow list, and the control socket through which a running
// session is queried, patched and terminated.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "vakri_sandbox/control_server.h"
#include "vakri_sandbox/net_proxy.h"
#include "vakri_sandbox/policy.h"
#include "vakrictl/records.h"

namespace vakrictl::policy_watch {

struct LiveSession {
  std::optional<vakri_sandbox::net_proxy::NetProxy> proxy;
  vakri_sandbox::control::ControlStateRef state;  // null without a control socket
  std::unique_ptr<vakri_sandbox::control::ControlSocketServer> server;
  bool live = false;  // --watch-policy

  bool terminate_requested() const { return state && state->terminate_requested->load(); }
  bool restart_requested() const { return state && state->restart_requested->load(); }
};

// With --watch-policy: proxy, control state and socket, with the lines the
// user sees about them. Without it, the proxy alone when the policy's allow
// list needs one to be enforced. Failures are warnings.
LiveSession start_session(const Cli& cli, const vakri_sandbox::SandboxPolicy& policy);

// The policy the next launch runs under.
tl::expected<vakri_sandbox::SandboxPolicy, std::string> read_shared_state(const LiveSession& session,
                                                                          const vakri_sandbox::SandboxPolicy& fixed);
// Folds the staged paths into the live policy and clears the restart flag.
tl::expected<void, std::string> take_pending_update(const LiveSession& session);
// Starts a fresh proxy on the same port with the live allow list; on failure
// the run goes on without one.
void restart_proxy(LiveSession& session);

}  // namespace vakrictl::policy_watch
