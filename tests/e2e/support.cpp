/*
 * Runs programs for the end-to-end tests as forked children wired to pipes. run_program collects
 * stdout and stderr together under a deadline and returns the exit status, killing the child's
 * process group if time runs out. BackgroundProcess keeps a program running beside a test with its
 * stdin held open and hands out its stdout line by line. Both build the child's environment with
 * child_env from the caller's RunOptions. The rest makes self-removing temporary directories,
 * reads and writes whole files, fetches required environment variables and makes a throwaway
 * certificate with openssl.
 */
#include "e2e/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

namespace {

// The child's environment: ours, less what the options unset or replace,
// plus what they set.
std::vector<std::string> child_env(const RunOptions& options) {
  // A key in options.env replaces any inherited entry of that name: e.g. env {HOME: /x} drops the
  // inherited HOME= entry and appends HOME=/x. Names in unset_env are dropped without replacement.
  // An entry with no '=' uses the whole entry as its key.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool drop = options.env.count(key) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == key;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// The pointers refer to the strings' own buffers, so strings must stay alive and unresized until
// exec. The trailing null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ADD_FAILURE is non-fatal: the test is marked failed but continues with an empty string.
std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << "environment variable " << name << " is not set (run the tests through ctest)";
    return {};
  }
  return v;
}

std::filesystem::path vakrictl_path() { return required_env("VAKRI_BINARY"); }

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the executed program. dup2 onto 0, 1 and 2 makes copies
  // without that flag, so only those three survive exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env_strings = child_env(options);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = pointers(args);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A new process group lets the timeout kill reach the child and anything it started in the
    // same group.
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child exits with 126 for a bad working directory and 127 for a failed exec.
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    execvpe(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.stdin_data) {
    // Small inputs only: the pipe buffer holds them without a reader.
    const std::string& data = *options.stdin_data;
    ssize_t off = 0;
    // With SIGPIPE ignored, a child that exits without reading causes a failed write that ends the
    // loop, rather than a signal that kills the test binary. The setting stays for the rest of the
    // process.
    signal(SIGPIPE, SIG_IGN);
    while (off < static_cast<ssize_t>(data.size())) {
      ssize_t n = write(in_pipe[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += n;
    }
  }
  // Closing the write end, whether or not data was sent, is what gives the child end of file on
  // its stdin.
  close(in_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // Both pipes are drained together, so a child that fills one while the other is being read
  // cannot stall.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  bool timed_out = false;
  while (open_fds > 0) {
    // Milliseconds left until the deadline: 60 seconds at the start gives about 60000. Once it
    // reaches zero, the loop stops with whatever output has arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A zero return means poll timed out; looping back lets the deadline check above end the wait.
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error closes that stream. The loop ends when both streams are
      // closed, which can be later than the child's exit if something it started still holds a
      // pipe.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, n);
      }
    }
  }
  if (timed_out) {
    // A negative pid signals the whole process group created in the child.
    kill(-pid, SIGKILL);
    ADD_FAILURE() << "timed out: " << argv[0];
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Blocks until the child is reaped; after a timeout, the SIGKILL above makes it end.
  waitpid(pid, &status, 0);
  // exit_code stays -1 only if neither branch matches.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

RunResult run_vakrictl(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{vakrictl_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

// Unlike run_program, this makes no new process group and leaves stderr inherited, so the
// program's diagnostics go to the test's own output.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings = child_env(options);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv = pointers(args);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    execvpe(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  // The write end of stdin stays open until the destructor, which is what keeps servers that exit
  // on end of input running.
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
}

// Closes stdin first, then checks for an exit up to 50 times at 20 ms intervals, about one second,
// before sending SIGKILL. stdout is closed only after the process is gone.
BackgroundProcess::~BackgroundProcess() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    // Give it a moment to leave on its own once its input closed.
    for (int i = 0; i < 50; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// Serves whole lines from buffer_, reading more in chunks of up to 4096 bytes until a newline
// arrives. Bytes after that newline stay buffered for the next call. A timeout, end of file and a
// read error all return an empty string, just as a genuinely empty line does.
std::string BackgroundProcess::read_line(int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{stdout_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) return {};
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::filesystem::path fake_program(const std::string& name) {
  return std::filesystem::path(required_env("VAKRI_BUILD_DIR")) / "tests" / "fakes" / name;
}

// Writes an unencrypted P-256 key and a self-signed certificate valid for two days, marked as a CA
// so it can serve as its own trust anchor. A failing openssl marks the test failed without
// stopping it.
void make_test_certificate(const std::filesystem::path& dir) {
  auto r = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext",
                        "basicConstraints=critical,CA:TRUE"});
  if (r.exit_code != 0) ADD_FAILURE() << "openssl req failed: " << r.err;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vakri-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // canonical resolves any symlink in the temporary path, so paths built from path_ match the real
  // paths that programs report.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  // Missing parent directories are created, and binary mode writes the bytes unchanged.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string.
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace e2e
