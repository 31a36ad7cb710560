/*
 * Runs a child program from an argv vector with posix_spawn and collects its output. run()
 * resolves argv[0] against the PATH the child will see. It builds the child's environment and argv
 * as null-terminated char* arrays, and opens close-on-exec pipes only for the streams the Command
 * feeds or captures. It then polls the pipes and a pidfd in one loop, writing stdin and draining
 * stdout and stderr as each becomes ready, until the pipes close, the child exits or the deadline
 * passes. Finally it reaps the child with waitpid and decodes its status, while Fd guards close
 * each descriptor on every return path.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/error.h"

extern char** environ;

namespace base::process {

namespace {

// Owns one descriptor, with -1 meaning none. It cannot be copied, and reset() sets -1 after
// closing, so a descriptor is closed once whether by reset() or by the destructor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends are close-on-exec, so the child keeps only the ends that the spawn actions dup2 onto
// 0, 1 or 2, because dup2 clears the flag on the copy. On failure it returns false with errno set
// and leaves both guards untouched.
bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// Looks up a variable as the child will see it. An entry in set wins; without inheritance nothing
// else exists; and a name listed in unset hides the parent's value. A missing variable and an
// empty one both come back as "".
std::string env_value(const Command& c, const std::string& key) {
  auto it = c.set.find(key);
  if (it != c.set.end()) return it->second;
  if (!c.inherit_environment) return {};
  for (const auto& u : c.unset)
    if (u == key) return {};
  const char* v = std::getenv(key.c_str());
  return v ? v : "";
}

// A name containing '/' is returned as given without any check. Otherwise each PATH entry is tried
// in order, and the first candidate that access() reports executable wins. An empty entry, as in
// 'a::b' or a trailing ':', means ".".
std::optional<std::string> search_path(const std::string& program, const std::string& path_var) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string_view rest = path_var;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Uses this process's own PATH and falls back to the fixed list only when PATH is unset. An empty
// PATH therefore searches only the current directory.
std::optional<std::string> find_in_path(const std::string& program) {
  const char* p = std::getenv("PATH");
  return search_path(program, p ? p : "/usr/local/bin:/usr/bin:/bin");
}

tl::expected<Result, Error> run(const Command& command) {
  if (command.argv.empty()) return tl::unexpected(Error{Error::Kind::Spawn, EINVAL, "empty command line"});
  const std::string& program = command.argv[0];
  // PATH comes from the child's environment, so a Command that sets or unsets PATH changes where
  // argv[0] is found.
  std::string path_var = env_value(command, "PATH");
  if (path_var.empty()) path_var = "/usr/local/bin:/usr/bin:/bin";
  auto resolved = search_path(program, path_var);
  if (!resolved) {
    return tl::unexpected(
        Error{Error::Kind::NotFound, ENOENT, fmt::format("failed to run {}: {}", program, os_error(ENOENT))});
  }

  // Environment.
  std::vector<std::string> env_strings;
  // Every parent entry whose name is in unset or set is dropped, and the set entries are appended
  // afterwards, so each overridden name appears once, with its new value.
  if (command.inherit_environment) {
    std::set<std::string> drop(command.unset.begin(), command.unset.end());
    for (const auto& [k, _] : command.set) drop.insert(k);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string key(entry.substr(0, entry.find('=')));
      if (!drop.count(key)) env_strings.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : command.set) env_strings.push_back(k + "=" + v);
  // envp and argv point into env_strings and args, so those must stay alive and unchanged until
  // posix_spawn returns.
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (command.stdin_data && !make_pipe(in_r, in_w))
    return tl::unexpected(Error{Error::Kind::Io, errno, fmt::format("pipe: {}", os_error(errno))});
  if (command.capture_stdout && !make_pipe(out_r, out_w))
    return tl::unexpected(Error{Error::Kind::Io, errno, fmt::format("pipe: {}", os_error(errno))});
  if (command.capture_stderr && !make_pipe(err_r, err_w))
    return tl::unexpected(Error{Error::Kind::Io, errno, fmt::format("pipe: {}", os_error(errno))});

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.stdin_data) posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  else if (!command.inherit_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (command.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  if (command.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (command.working_directory) posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SIGPIPE, SIGINT, SIGTERM and SIGHUP are reset to their default action and the child's mask is
  // cleared, so if this process ignores or blocks them, that does not carry over to the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    auto kind = rc == ENOENT ? Error::Kind::NotFound : Error::Kind::Spawn;
    return tl::unexpected(Error{kind, rc, fmt::format("failed to run {}: {}", program, os_error(rc))});
  }
  // The parent drops the child's pipe ends here. If it kept out_w or err_w, the read ends would
  // never report EOF, because a writer would still be open.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Result result;
  // On failure pidfd is -1 and its guard does nothing. The loop then waits on the pipes alone.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Fd pidfd_guard(pidfd);

  const std::string* input = command.stdin_data ? &*command.stdin_data : nullptr;
  std::size_t input_off = 0;
  // Empty input closes stdin at once, so the child sees EOF without a poll round. input is
  // non-null here because the stdin pipe exists only with stdin_data.
  if (in_w.fd >= 0) {
    set_nonblocking(in_w.fd);
    if (input->empty()) in_w.reset();
  }
  if (out_r.fd >= 0) set_nonblocking(out_r.fd);
  if (err_r.fd >= 0) set_nonblocking(err_r.fd);

  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (command.timeout) deadline = clock::now() + *command.timeout;

  // Reads until the pipe would block and then returns with the fd still open. EOF or any other
  // read error closes the fd, which drops it from later polls. For example, 100 KiB waiting is
  // read as 64 KiB, then 36 KiB, then EAGAIN.
  auto drain = [](Fd& fd, std::string& sink) {
    char buf[65536];
    while (fd.fd >= 0) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // EOF or error
    }
  };

  bool exited = false;
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0 || !exited) {
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (out_r.fd >= 0) { out_i = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { err_i = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { in_i = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
    if (!exited && pidfd >= 0) { pid_i = n; fds[n++] = {pidfd, POLLIN, 0}; }
    int wait_ms = -1;
    if (deadline) {
      // The time left is truncated to whole milliseconds. Once it reaches zero the loop stops with
      // timed_out set and whatever is left in the pipes is not read.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    if (pidfd < 0 && !exited && n == 0) break;  // no pidfd: fall back to waitpid below
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_i >= 0 && fds[out_i].revents) drain(out_r, result.stdout_data);
    if (err_i >= 0 && fds[err_i].revents) drain(err_r, result.stderr_data);
    if (in_i >= 0 && fds[in_i].revents) {
      // An error or hang-up on the write end means the child closed its stdin, so the rest of the
      // input is dropped.
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in_w.reset();
      } else {
        // A partial write advances input_off, and the remainder waits for the next POLLOUT.
        ssize_t w = ::write(in_w.fd, input->data() + input_off, input->size() - input_off);
        if (w > 0) input_off += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        if (input_off == input->size()) in_w.reset();
      }
    }
    if (pid_i >= 0 && fds[pid_i].revents) {
      // The child is gone: take what it left in the pipes and stop, even if a
      // grandchild still holds them open.
      exited = true;
      drain(out_r, result.stdout_data);
      drain(err_r, result.stderr_data);
      out_r.reset();
      err_r.reset();
      in_w.reset();
    }
    // Without a pidfd the exit cannot be seen here, so the loop ends once every pipe is closed and
    // waitpid blocks for the child.
    if (pidfd < 0 && out_r.fd < 0 && err_r.fd < 0 && in_w.fd < 0) break;
  }

  // The kill comes before waitpid, which would otherwise block until the child exits on its own.
  if (result.timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal fills signaled and signal and leaves exit_code at -1.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace base::process
