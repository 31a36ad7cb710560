// The control-socket server of a live-policy session: a thread of its own
// answering query, patch, terminate and resource requests against the state
// it shares with the sandbox run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "vakri_sandbox/control_message.h"
#include "vakri_sandbox/policy.h"
#include "vakri_sandbox/policy_net_allow.h"

namespace vakri_sandbox::control {

// Shared by the run and the server thread. Take `lock` before the allow
// list's own lock, never the other way round.
struct ControlState {
  std::mutex lock;
  // The policy the run (re)launches the child with; its command sets are
  // kept below instead and are left empty here.
  SandboxPolicy live_policy;
  std::vector<std::string> staged_read;
  std::vector<std::string> staged_write;
  std::vector<std::string> staged_allow;
  // Secret summary, replaced by the run once the child's secrets are ready.
  std::vector<std::string> trusted_secret;
  std::vector<std::string> trusted_secret_exec;
  std::vector<std::string> trusted_secret_fd_env;
  std::vector<MatchedSecretPolicyRule> process_secret_policy;
  std::unordered_set<std::string> block_command;
  std::unordered_set<std::string> allow_command;
  std::shared_ptr<std::atomic<bool>> terminate_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> restart_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> child_pid = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Present exactly while the network proxy runs.
  SharedNetAllowRef live_allow_list;

  static std::shared_ptr<ControlState> create(const SandboxPolicy& policy, SharedNetAllowRef live_allow_list);
};

using ControlStateRef = std::shared_ptr<ControlState>;

inline constexpr std::string_view TERMINATION_REQUESTED = "termination requested";
inline constexpr std::string_view NO_CHILD_RUNNING = "no child process is running";
inline constexpr std::string_view PEER_REFUSED = "permission denied: this peer may not control the session";

// Owns the socket path while the server runs. Dropping it removes the socket
// file, but only while that file is still the one this server bound (a later
// session may have taken the name over); the idle thread then notices and
// ends on its own. The thread is never joined.
class ControlSocketServer {
 public:
  ControlSocketServer(std::filesystem::path path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~ControlSocketServer();
  ControlSocketServer(const ControlSocketServer&) = delete;
  ControlSocketServer& operator=(const ControlSocketServer&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

// Refuses when a live server already answers at `path` (so a second session
// with the same name never cuts off the first); a stale file is replaced.
tl::expected<std::unique_ptr<ControlSocketServer>, std::string> start_control_socket(const std::filesystem::path& path,
                                                                                     ControlStateRef state);

// Serves one accepted connection to its end and closes it. Peers of another
// user, or inside a sandbox (a pid namespace nested below ours), get an error
// reply and nothing else.
void handle_control_connection(int fd, const ControlStateRef& state);

// The reply a request gets; takes the state lock for the time of its work.
ControlResponse answer_request(const ControlMessage& request, ControlState& state);
nlohmann::json live_policy_value(ControlState& state);

SandboxPolicy current_policy(ControlState& state);
// Folds staged paths into the live policy; true when anything was staged.
bool apply_staged_update(ControlState& state);

// Whether the peer of a connected Unix socket may control this session.
tl::expected<void, std::string> check_peer(int fd);

}  // namespace vakri_sandbox::control
