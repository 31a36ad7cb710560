/*
 * Builds and maintains what a run needs for live policy changes: a loopback proxy driven by a
 * shared allow list, and a control state served through a socket. start_session creates these.
 * read_shared_state gives the policy for the next launch, take_pending_update applies staged
 * changes, and restart_proxy swaps in a proxy on the same port bound to the state's live list. One
 * allow-list object is handed to both the proxy and the control state, and the state's lock guards
 * the fields read here. Each failure prints a warning and the run continues with fewer parts.
 */
#include "vakrictl/policy_watch.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "vakri_sandbox/control_client.h"
#include "vakri_sandbox/resolve.h"

namespace vakrictl::policy_watch {

namespace np = vakri_sandbox::net_proxy;
namespace ctl = vakri_sandbox::control;

namespace {

// Writes one line to standard error.
void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Builds a new list with each net_allow entry normalised by resolve::normalize_net_allow, keeping
// the original order.
vakri_sandbox::SharedNetAllowRef allow_list_of(const vakri_sandbox::SandboxPolicy& policy) {
  auto list = std::make_shared<vakri_sandbox::SharedNetAllow>();
  for (const auto& e : policy.net_allow) list->entries.push_back(vakri_sandbox::resolve::normalize_net_allow(e));
  return list;
}

}  // namespace

LiveSession start_session(const Cli& cli, const vakri_sandbox::SandboxPolicy& policy) {
  LiveSession s;
  // live simply mirrors --watch-policy.
  s.live = cli.watch_policy;
  if (!s.live) {
    // A fixed policy with an allow list still needs the proxy: without it
    // nothing holds the child to the list.
    if (policy.requires_net_proxy()) {
      // On failure only the warning is printed, and s.proxy stays empty.
      auto proxy = np::start_proxy(allow_list_of(policy));
      if (proxy) s.proxy.emplace(std::move(*proxy));
      else warn(fmt::format("warning: failed to start network enforcement proxy: {}; blocking the network",
                            proxy.error().to_string()));
    }
    return s;
  }

  // The same list object goes to the proxy and, below, to the control state.
  vakri_sandbox::SharedNetAllowRef list = allow_list_of(policy);
  auto proxy = np::start_proxy(list);
  if (proxy) {
    s.proxy.emplace(std::move(*proxy));
    std::fprintf(stderr, "network proxy (DNS-name enforcement gate): 127.0.0.1:%u\n",
                 static_cast<unsigned>(s.proxy->port()));
  } else {
    std::fprintf(stderr, "warning: failed to start network enforcement proxy: %s; network policy changes will require restart\n",
                 proxy.error().to_string().c_str());
    // The control state receives a null list when no proxy is running.
    list.reset();
  }

  // The state is created before the socket, but it is kept in the session only once the socket
  // server has started.
  auto state = ctl::ControlState::create(policy, list);
  // A session name gives a name-based socket path; otherwise the path comes from this process id.
  auto path = cli.session_name ? ctl::socket_path_for_name(*cli.session_name)
                       : ctl::socket_path_for_pid(static_cast<std::uint32_t>(::getpid()));
  // A failure to build the path is folded into the same error branch as a failure to start the
  // socket.
  tl::expected<std::unique_ptr<ctl::ControlSocketServer>, std::string> server =
      path ? ctl::start_control_socket(*path, state)
           : tl::expected<std::unique_ptr<ctl::ControlSocketServer>, std::string>(tl::unexpected(path.error()));
  if (!server) {
    std::fprintf(stderr, "warning: failed to start control socket: %s\n", server.error().c_str());
    // The state and server stay null, so the terminate and restart checks read false and
    // read_shared_state returns the fixed policy. A proxy that has started is kept.
    return s;
  }
  s.state = std::move(state);
  s.server = std::move(*server);
  if (cli.session_name) std::fprintf(stderr, "session name: %s\n", cli.session_name->c_str());
  else std::fprintf(stderr, "control socket: %s\n", s.server->path().c_str());
  if (cli.record_ref) std::fprintf(stderr, "record: %s\n", cli.record_ref->c_str());
  return s;
}

tl::expected<vakri_sandbox::SandboxPolicy, std::string> read_shared_state(const LiveSession& session,
                                                                          const vakri_sandbox::SandboxPolicy& fixed) {
  // Without a control state, the fixed policy is returned unchanged.
  if (!session.state) return fixed;
  vakri_sandbox::SandboxPolicy p = ctl::current_policy(*session.state);
  // The command sets live beside the policy in the shared state.
  std::lock_guard guard(session.state->lock);
  p.blocked_commands = session.state->block_command;
  p.allowed_commands = session.state->allow_command;
  return p;
}

tl::expected<void, std::string> take_pending_update(const LiveSession& session) {
  // Does nothing without a state and always reports success.
  if (session.state) ctl::apply_staged_update(*session.state);
  return {};
}

void restart_proxy(LiveSession& session) {
  // Does nothing unless a proxy is running.
  if (!session.proxy) return;
  vakri_sandbox::SharedNetAllowRef list;
  if (session.state) {
    std::lock_guard guard(session.state->lock);
    list = session.state->live_allow_list;
  }
  // A null live list becomes an empty list, so the new proxy starts with no allowed entries.
  if (!list) list = std::make_shared<vakri_sandbox::SharedNetAllow>();
  // The optional is emptied before the restart, so if the restart fails the session is left with
  // no proxy.
  np::NetProxy old = std::move(*session.proxy);
  session.proxy.reset();
  auto fresh = np::restart_on_port(std::move(old), list);
  if (fresh) session.proxy.emplace(std::move(*fresh));
  else std::fprintf(stderr, "warning: failed to restart network proxy on same port: %s\n", fresh.error().to_string().c_str());
}

}  // namespace vakrictl::policy_watch
