/*
 * Runs the per-session control socket. start_control_socket binds a Unix socket and hands it to a
 * detached thread that accepts clients one at a time, checks each peer, and answers
 * newline-delimited ControlMessage requests with ControlResponse lines. All reads and changes of
 * the shared ControlState happen under its lock, so the session sees patches through
 * current_policy and apply_staged_update. The socket file's device and inode are recorded at bind
 * time. Once the name refers to a different file, both the serving thread and
 * ControlSocketServer's destructor leave it alone.
 */
#include "vakri_sandbox/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "vakri_sandbox/control_client.h"
#include "vakri_sandbox/control_patch.h"
#include "vakri_telemetry/lib.h"

namespace vakri_sandbox::control {
namespace {

// Longest a poll waits before the socket file's identity is rechecked.
constexpr auto IDLE_POLL = std::chrono::milliseconds(100);
// One silent client must not stall the session's only server thread.
constexpr int CONNECTION_TIMEOUT_SECONDS = 5;

std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// Sets have no order, so sorting keeps the policy reply stable between queries.
std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_unicode_blank(std::string_view line) {
  // Request lines are JSON, so only ASCII white space can make one blank
  // apart from the few Unicode spaces; treat those the same way.
  for (std::size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Bytes 0x09 through 0x0D are tab, line feed, vertical tab, form feed and carriage return.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    static constexpr std::string_view SPACES[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                  "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                  "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                  "\u3000"};
    bool matched = false;
    for (auto s : SPACES) {
      // Each entry is the UTF-8 encoding of one space character, so a match skips its whole
      // multibyte sequence; any other byte makes the line non-blank.
      if (line.substr(i).starts_with(s)) {
        i += s.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

bool write_response(int fd, const ControlResponse& response) {
  std::string line;
  line.reserve(128);
  line = response.to_json();
  line.push_back('\n');
  // Returns false when write_all reports failure, which ends the connection loop.
  return static_cast<bool>(write_all(fd, line));
}

// The number of pid namespaces a process is seen in, from the outermost
// (ours or above) down to its own.
std::optional<std::size_t> pid_namespace_depth(const std::string& status_path) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    // Counts the whitespace-separated fields after "NSpid:"; for "NSpid:\t4711\t1" the result is
    // 2. If the file cannot be read or lacks the line, the result is empty.
    if (!line.starts_with("NSpid:")) continue;
    std::size_t count = 0;
    bool in_word = false;
    for (char c : line.substr(6)) {
      bool space = c == ' ' || c == '\t';
      if (!space && !in_word) ++count;
      in_word = !space;
    }
    return count;
  }
  return std::nullopt;
}

bool same_file(const std::filesystem::path& path, dev_t dev, ino_t ino) {
  struct stat st {};
  // lstat is used, so a symlink placed at the path does not match the recorded socket.
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void serve(int listener, ControlStateRef state, std::filesystem::path path, dev_t dev, ino_t ino) {
  for (;;) {
    // The listener is non-blocking, so accept4 returns at once with EAGAIN when no client waits.
    // Clients are served inline, so a second client waits until the first connection closes or
    // times out.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      handle_control_connection(fd, state);
      continue;
    }
    if (errno == EINTR) continue;
    // Any other accept error ends the thread and closes the listener.
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // Wait for the next client for at most one idle period instead of
    // sleeping through it, so a query never waits on the poll interval.
    pollfd pfd{listener, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(IDLE_POLL.count()));
    // Gone, or taken over by another session: this server is done.
    if (!same_file(path, dev, ino)) break;
  }
  ::close(listener);
}

}  // namespace

// Commands move out of live_policy into the two sets, which apply_patch edits directly.
// live_policy keeps empty command lists, so current_policy returns no commands and the policy
// reply reads them from the sets.
std::shared_ptr<ControlState> ControlState::create(const SandboxPolicy& policy, SharedNetAllowRef live_allow_list) {
  auto state = std::make_shared<ControlState>();
  state->live_policy = policy;
  state->block_command = policy.blocked_commands;
  state->allow_command = policy.allowed_commands;
  state->live_policy.blocked_commands.clear();
  state->live_policy.allowed_commands.clear();
  state->live_allow_list = std::move(live_allow_list);
  return state;
}

// Unlinks only while the path still names the socket this server bound, so a newer session's
// socket at the same path is left in place.
ControlSocketServer::~ControlSocketServer() {
  if (same_file(path_, dev_, ino_)) ::unlink(path_.c_str());
}

tl::expected<void, std::string> check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return tl::unexpected(base::os_error(errno));
  // Only peers running as the same effective user pass.
  if (cred.uid != ::geteuid()) return tl::unexpected(std::string("peer belongs to another user"));
  // A pid of 0 means the peer lives in a pid namespace we cannot see into.
  if (cred.pid <= 0) return tl::unexpected(std::string("peer process is not visible"));
  auto ours = pid_namespace_depth("/proc/self/status");
  auto theirs = pid_namespace_depth(fmt::format("/proc/{}/status", cred.pid));
  if (!ours || !theirs) return tl::unexpected(std::string("peer process cannot be inspected"));
  // A peer seen in more pid namespaces than this process sits in a nested namespace, for example
  // depth 2 against our 1, and is refused.
  if (*theirs > *ours) return tl::unexpected(std::string("peer runs inside a sandbox"));
  return {};
}

// Keys are listed in ascending order; net_allow_live is null when no proxy list is attached.
nlohmann::json live_policy_value(ControlState& s) {
  std::lock_guard guard(s.lock);
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& r : s.process_secret_policy) rules.push_back(r.to_json_value());
  return nlohmann::json{
      {"allow_command", sorted(s.allow_command)},
      {"allow_read", path_texts(s.live_policy.read_paths)},
      {"allow_write", path_texts(s.live_policy.write_paths)},
      {"block_command", sorted(s.block_command)},
      {"net_allow", s.live_policy.net_allow},
      {"net_allow_live", s.live_allow_list ? nlohmann::json(s.live_allow_list->snapshot()) : nlohmann::json(nullptr)},
      {"net_blocked", s.live_policy.net_block},
      {"process_secret_policy", std::move(rules)},
      {"restart_requested", s.restart_requested->load()},
      {"staged_allow", s.staged_allow},
      {"staged_read", s.staged_read},
      {"staged_write", s.staged_write},
      {"trusted_secret", s.trusted_secret},
      {"trusted_secret_exec", s.trusted_secret_exec},
      {"trusted_secret_fd_env", s.trusted_secret_fd_env},
  };
}

ControlResponse answer_request(const ControlMessage& request, ControlState& s) {
  if (std::holds_alternative<QueryPolicyRequest>(request.kind)) {
    return ControlResponse{PolicyReply{live_policy_value(s)}};
  }
  if (const auto* p = std::get_if<PatchRequest>(&request.kind)) {
    const auto& patch = p->patch;
    vakri_telemetry::Span span(
        vakri_telemetry::Level::Info, "vakrictl::policy_watch", "vakri.policy.patch",
        {{"patch.add_commands", patch.add_allow_command.size()},
         {"patch.block_commands", patch.add_block_command.size()},
         {"patch.fs_paths", patch.add_allow.size() + patch.add_read.size() + patch.add_write.size()},
         {"patch.net_entries", patch.add_net_allow.size()}});
    std::lock_guard guard(s.lock);
    // The patch works on a copy of the network list: the proxy's live snapshot when one exists,
    // otherwise the policy's list. The copy is written back only when the network axis was
    // applied.
    std::vector<std::string> net = s.live_allow_list ? s.live_allow_list->snapshot() : s.live_policy.net_allow;
    auto outcome = apply_patch(p->patch, PatchTarget{s.staged_read, s.staged_write, s.staged_allow, net,
                                                     s.allow_command, s.block_command, s.live_allow_list != nullptr});
    if (outcome.network == PatchAxisStatus::Applied && s.live_allow_list) {
      s.live_allow_list->replace(net);
      s.live_policy = with_net_allow(std::move(s.live_policy), net);
    }
    // Staged filesystem paths raise the restart flag, which apply_staged_update lowers again.
    if (!outcome.pending_restart.empty()) s.restart_requested->store(true);
    return ControlResponse{PatchResultReply{std::move(outcome)}};
  }
  if (std::holds_alternative<TerminateRequest>(request.kind)) {
    std::lock_guard guard(s.lock);
    s.terminate_requested->store(true);
    return ControlResponse{AckReply{std::string(TERMINATION_REQUESTED)}};
  }
  // Only QueryResourcesRequest remains at this point.
  std::uint32_t pid = 0;
  {
    std::lock_guard guard(s.lock);
    pid = s.child_pid->load();
  }
  // No probe of the child exists, so resource figures are never measured.
  if (pid == 0) return ControlResponse{ErrorReply{std::string(NO_CHILD_RUNNING)}};
  return ControlResponse{ErrorReply{fmt::format("failed to query resources for pid {}", pid)}};
}

void handle_control_connection(int fd, const ControlStateRef& state) {
  vakri_telemetry::Span span(vakri_telemetry::Level::Info, "vakrictl::policy_watch", "vakri.policy.control_socket");
  // Both timeouts limit each single read or write on this socket to five seconds.
  timeval tv{CONNECTION_TIMEOUT_SECONDS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A refused peer gets one error line, and the connection is closed without reading any request.
  if (auto peer = check_peer(fd); !peer) {
    write_response(fd, ControlResponse{ErrorReply{std::string(PEER_REFUSED)}});
    ::close(fd);
    return;
  }
  std::string buffer, line;
  for (;;) {
    auto r = read_line(fd, buffer, line);
    if (r.status == LineRead::Failed || r.status == LineRead::End) break;
    // After reporting an overlong line, the connection is closed rather than continued.
    if (r.status == LineRead::TooLong) {
      write_response(fd, ControlResponse{ErrorReply{fmt::format(fmt::runtime(LINE_TOO_LONG), MAX_LINE_BYTES)}});
      break;
    }
    // Blank lines get no reply at all.
    if (is_unicode_blank(line)) continue;
    auto request = ControlMessage::from_json(line);
    if (!request) {
      write_response(fd, ControlResponse{ErrorReply{fmt::format("invalid message: {}", request.error())}});
      // A malformed request gets an error reply, and the connection stays open for the next line.
      continue;
    }
    if (!write_response(fd, answer_request(*request, *state))) break;
  }
  ::close(fd);
}

SandboxPolicy current_policy(ControlState& s) {
  std::lock_guard guard(s.lock);
  return s.live_policy;
}

// Returns whether any staged path existed; the restart flag is cleared either way.
bool apply_staged_update(ControlState& s) {
  std::lock_guard guard(s.lock);
  bool staged = !s.staged_read.empty() || !s.staged_write.empty() || !s.staged_allow.empty();
  if (staged) fold_staged_paths(s.live_policy, s.staged_read, s.staged_write, s.staged_allow);
  s.restart_requested->store(false);
  return staged;
}

tl::expected<std::unique_ptr<ControlSocketServer>, std::string> start_control_socket(const std::filesystem::path& path,
                                                                                     ControlStateRef state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path exactly as long as the field is
  // refused; the copy below includes that NUL.
  if (path.native().size() >= sizeof addr.sun_path) {
    return tl::unexpected(fmt::format("failed to bind control socket: {}", base::os_error(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);

  // A server that still answers owns the name; only a stale file goes.
  {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      // A successful connect means another server is listening there; if the connect fails, the
      // file is treated as stale and removed below.
      bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(probe);
      if (live) {
        return tl::unexpected(
            fmt::format("control socket {} is in use by a running session", path.string()));
      }
    }
  }
  ::unlink(path.c_str());

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return tl::unexpected(fmt::format("failed to bind control socket: {}", base::os_error(errno)));
  // Up to 16 connections may wait in the backlog while one client is being served.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    int e = errno;
    ::close(listener);
    return tl::unexpected(fmt::format("failed to bind control socket: {}", base::os_error(e)));
  }
  ::chmod(path.c_str(), 0600);
  // Non-blocking mode is what lets serve fall through to poll and recheck the socket file between
  // clients.
  int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(listener);
    return tl::unexpected(fmt::format("failed to set non-blocking: {}", base::os_error(e)));
  }
  struct stat st {};
  // The device and inode taken here identify this socket for serve and the destructor.
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    ::close(listener);
    return tl::unexpected(fmt::format("failed to bind control socket: {}", base::os_error(e)));
  }
  // The thread gets its own copies of the state reference and the path, and it outlives the
  // returned object. Destroying the server unlinks the name, and serve then exits at the next
  // identity check after accept finds no client waiting.
  std::thread(serve, listener, std::move(state), path, st.st_dev, st.st_ino).detach();
  return std::make_unique<ControlSocketServer>(path, st.st_dev, st.st_ino);
}

}  // namespace vakri_sandbox::control
