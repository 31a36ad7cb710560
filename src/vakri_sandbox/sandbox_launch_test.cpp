// Runs real programs under the launcher and checks what they can and cannot
// reach.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vakri_sandbox/sandboxed_child.h"

namespace fs = std::filesystem;

namespace vakri_sandbox {
namespace {

// A fresh directory under /tmp with two subdirectories: work, which the policies grant for
// writing, and outside, which no policy grants. The destructor removes the whole tree.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/vakri-launch-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    fs::create_directories(work());
    fs::create_directories(outside());
  }
  ~TempTree() {
    std::error_code ec;
    // Restores owner permissions on the root first so that remove_all can descend into it. Errors
    // go into ec instead of being thrown from a destructor.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  fs::path work() const { return root_ / "work"; }
  fs::path outside() const { return root_ / "outside"; }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

 private:
  fs::path root_;
};

// Reads until end of file or a read error, then closes fd, so the caller must not close it again.
// On a pipe this returns only once every write end is closed.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// exit_code keeps -1 when the spawn fails or wait returns an error.
struct Outcome {
  int exit_code = -1;
  std::string output;
};

// The baseline policy: only work is writable and the network is blocked. Tests copy it and change
// single fields.
SandboxPolicy work_policy(const TempTree& t) {
  SandboxPolicy p;
  p.write_paths = {t.work()};
  p.net_block = true;
  return p;
}

// Runs the script with sh -c inside work, with the child's standard output piped back to the test.
ChildCommand shell(const std::string& script, const TempTree& t) {
  ChildCommand c;
  c.program = "sh";
  c.arguments = {"-c", script};
  c.working_directory = t.work();
  c.pipe_stdout = true;
  return c;
}

// Reads all output before waiting; waiting first could deadlock against a child blocked on a full
// pipe. A spawn failure is recorded as a test failure and returns the default Outcome.
Outcome run(ChildCommand command, const SandboxPolicy& policy) {
  auto child = spawn_sandboxed(command, policy);
  if (!child) {
    ADD_FAILURE() << child.error().to_string();
    return {};
  }
  Outcome o;
  o.output = read_all(child->take_stdout());
  auto code = child->wait();
  EXPECT_TRUE(code.has_value());
  o.exit_code = code.value_or(-1);
  return o;
}

TEST(SandboxLaunch, FilesystemGrants) {
  TempTree t;
  TempTree::write(t.outside() / "secret.txt", "outside data");
  TempTree::write(t.work() / "keep.txt", "keep");
  TempTree::write(t.work() / "denied.txt", "hidden");
  fs::create_directories(t.work() / "denied-dir");
  TempTree::write(t.work() / "denied-dir" / "inner.txt", "hidden");
  fs::create_symlink(t.outside() / "secret.txt", t.work() / "link");

  SandboxPolicy policy = work_policy(t);
  policy.deny_paths = {t.work() / "denied.txt", t.work() / "denied-dir"};

  const std::string outside = (t.outside() / "secret.txt").string();
  // Each case runs in its own sandboxed shell. Scripts send stderr to stdout so that the denial
  // message reaches the output being searched.
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    std::string output_has;
  };
  // Expected codes are those the tools report. cat, rm and mv fail with 1 and ls with 2, while the
  // write-outside case expects 2 from sh's own failed redirection, which is why it redirects
  // stderr with exec first. The link case shows that a link inside work does not open its target
  // outside.
  const Case cases[] = {
      {"read outside", "cat " + outside + " 2>&1", 1, "Permission denied"},
      {"write inside", "echo x > ./f && cat ./f", 0, "x"},
      {"mkdir inside", "mkdir d && echo y > d/g && cat d/g", 0, "y"},
      {"write outside", "exec 2>&1; echo x > " + (t.outside() / "new").string(), 2, "Permission denied"},
      {"no remove", "rm -f keep.txt 2>&1", 1, "Permission denied"},
      {"no rename", "mv keep.txt moved.txt 2>&1", 1, "Permission denied"},
      {"denied file", "cat ./denied.txt 2>&1", 1, "Permission denied"},
      {"denied dir", "ls ./denied-dir 2>&1", 2, "Permission denied"},
      {"link out of grant", "cat ./link 2>&1", 1, "Permission denied"},
      {"system baseline", "ls /usr/bin/env > /dev/null && echo ok", 0, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(shell(c.script, t), policy);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.output;
    EXPECT_NE(o.output.find(c.output_has), std::string::npos) << o.output;
  }
  // The refused rm and mv left keep.txt in place, and the deny rule hid denied.txt without
  // changing its content.
  EXPECT_TRUE(fs::exists(t.work() / "keep.txt"));
  std::ifstream hidden(t.work() / "denied.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hidden), {}), "hidden");
}

// A read grant whose path is itself a symlink (work/alias pointing at outside) makes the spawn
// fail with an Apply error that names the link.
TEST(SandboxLaunch, GrantThroughSymlinkIsRefused) {
  TempTree t;
  fs::create_directory_symlink(t.outside(), t.work() / "alias");
  SandboxPolicy policy = work_policy(t);
  policy.read_paths = {t.work() / "alias"};
  ChildCommand c = shell("true", t);
  auto child = spawn_sandboxed(c, policy);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, SandboxError::Kind::Apply);
  EXPECT_NE(child.error().to_string().find("is a symbolic link"), std::string::npos) << child.error().to_string();
}

// Printing both variables joined gives "11" when the network is blocked and "10" when it is open.
TEST(SandboxLaunch, ChildVariablesFollowTheNetworkMode) {
  TempTree t;
  for (bool blocked : {true, false}) {
    SandboxPolicy policy = work_policy(t);
    policy.net_block = blocked;
    ChildCommand c = shell("printf %s \"$VAKRI_SANDBOX_ACTIVE$VAKRI_SANDBOX_NET_BLOCKED\"", t);
    EXPECT_EQ(run(c, policy).output, blocked ? "11" : "10");
  }
}

// A listening socket on the host's loopback, accepting and echoing in the
// background for as long as the test runs.
class EchoServer {
 public:
  // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname then
  // reads back.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Serves one connection at a time, echoing until the peer closes. A failing accept4, as after
    // the destructor's shutdown, ends the thread.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[256];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(c, buf, static_cast<std::size_t>(n));
        ::close(c);
      }
    });
  }
  // shutdown makes the blocked accept4 fail so the thread can be joined. The socket is closed only
  // after the join, so the thread never uses a closed descriptor.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Uses bash's /dev/tcp redirection with stderr merged into output. A failed connect exits 9, which
// keeps it apart from other failures; a successful one sends hello and prints the echoed line.
std::string tcp_probe(const std::string& host, std::uint16_t port) {
  return "exec 2>&1; exec 3<>/dev/tcp/" + host + "/" + std::to_string(port) +
         " || exit 9; echo hello >&3; read -r line <&3; echo \"$line\"";
}

// bash rather than sh, because the /dev/tcp redirection is a bash feature.
ChildCommand bash(const std::string& script, const TempTree& t) {
  ChildCommand c = shell(script, t);
  c.program = "bash";
  return c;
}

TEST(SandboxLaunch, NetworkModes) {
  TempTree t;
  EchoServer echo;
  SandboxPolicy blocked = work_policy(t);
  SandboxPolicy open = work_policy(t);
  open.net_block = false;
  // proxied is the open policy plus a proxy port aimed at the echo server.
  SandboxPolicy proxied = open;
  proxied.proxy_port = echo.port();

  struct Case {
    const char* name;
    const SandboxPolicy& policy;
    std::string script;
    int exit_code;
    std::string output_has;
  };
  // A second server whose port the proxied policy does not name.
  EchoServer other;
  // Under the proxied policy only the configured port is reachable: the same loopback probe
  // reaches the echo server, while the other server's port is denied.
  const Case cases[] = {
      {"blocked loopback", blocked, tcp_probe("127.0.0.1", echo.port()), 9, "Permission denied"},
      {"blocked remote", blocked, tcp_probe("192.0.2.1", 80), 9, "Permission denied"},
      {"open loopback", open, tcp_probe("127.0.0.1", echo.port()), 0, "hello"},
      {"proxied port relayed", proxied, tcp_probe("127.0.0.1", echo.port()), 0, "hello"},
      {"proxied other port", proxied, tcp_probe("127.0.0.1", other.port()), 9, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(bash(c.script, t), c.policy);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.output;
    EXPECT_NE(o.output.find(c.output_has), std::string::npos) << o.output;
  }
}

// Only the AF_UNIX socket call is expected to be refused; die prints errno's text, so Permission
// denied appears. A connected AF_UNIX pair from socketpair must still work and print pair.
TEST(SandboxLaunch, SystemCallFilter) {
  TempTree t;
  SandboxPolicy open = work_policy(t);
  open.net_block = false;  // the filter holds even with the host network
  Outcome o = run(shell("perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die \"$!\\n\"' 2>&1; "
                        "perl -MSocket -e 'socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, 0) or die; print \"pair\\n\"'",
                        t),
                  open);
  EXPECT_NE(o.output.find("Permission denied"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("pair"), std::string::npos) << o.output;
}

// Descriptor 50 is named in TRUSTED_SECRET_HANDLES_ENV and 51 is not. The child must see 0 to 2,
// the directory ls opens for itself, and 50, but never 51.
TEST(SandboxLaunch, OnlyListedDescriptorsAreInherited) {
  TempTree t;
  int listed = ::open("/dev/null", O_RDONLY);  // no CLOEXEC: it would leak without the launcher's sweep
  int unlisted = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(::dup2(listed, 50), 0);
  ASSERT_GE(::dup2(unlisted, 51), 0);
  ::close(listed);
  ::close(unlisted);

  ChildCommand c = shell("ls /proc/self/fd", t);
  c.set_env(std::string(TRUSTED_SECRET_HANDLES_ENV), "50");
  c.set_env("KEEP_ME", "yes");
  std::istringstream out(run(c, work_policy(t)).output);
  std::set<std::string> fds;
  for (std::string fd; out >> fd;) fds.insert(fd);
  // 3 is the directory ls itself has open while listing.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3", "50"}));

  // A second run shows that the handle-list variable is taken out of the child's environment,
  // while a variable set the same way passes through.
  ChildCommand env = shell("env", t);
  env.set_env(std::string(TRUSTED_SECRET_HANDLES_ENV), "50");
  env.set_env("KEEP_ME", "yes");
  std::string printed = run(env, work_policy(t)).output;
  EXPECT_EQ(printed.find(TRUSTED_SECRET_HANDLES_ENV), std::string::npos);
  EXPECT_NE(printed.find("KEEP_ME=yes"), std::string::npos);
  ::close(50);
  ::close(51);
}

// Closing our end of stdin gives cat end of file, so it exits, its stdout closes, and read_all can
// return.
TEST(SandboxLaunch, StandardInputPipe) {
  TempTree t;
  ChildCommand c = shell("cat", t);
  c.pipe_stdin = true;
  auto child = spawn_sandboxed(c, work_policy(t));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  int in = child->take_stdin();
  ASSERT_EQ(::write(in, "ping\n", 5), 5);
  ::close(in);
  EXPECT_EQ(read_all(child->take_stdout()), "ping\n");
  EXPECT_EQ(child->wait().value(), 0);
}

TEST(SandboxLaunch, ExitStatuses) {
  TempTree t;
  SandboxPolicy policy = work_policy(t);
  EXPECT_EQ(run(shell("exit 7", t), policy).exit_code, 7);
  // A shell killing itself reports 128 plus the signal number (137 for SIGKILL), because the
  // signal did not come through the handle.
  EXPECT_EQ(run(shell("kill -KILL $$", t), policy).exit_code, 128 + SIGKILL);

  for (bool gentle : {true, false}) {
    SCOPED_TRACE(gentle ? "terminate" : "kill");
    ChildCommand c = shell("echo started; sleep 100", t);
    auto child = spawn_sandboxed(c, policy);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    int out = child->take_stdout();
    char buf[8];
    ASSERT_GT(::read(out, buf, sizeof buf), 0);  // the command runs
    // Still running after printing, so try_wait returns an empty optional without blocking.
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    ASSERT_TRUE(gentle ? child->terminate().has_value() : child->kill().has_value());
    // Stopped through the handle, the child reports 1 whether SIGTERM or SIGKILL was sent.
    EXPECT_EQ(child->wait().value(), 1);
    ::close(out);
    // The exit has been seen: the handle is spent.
    EXPECT_EQ(child->try_wait().error().value(), EBADF);
    EXPECT_EQ(child->kill().error().value(), EBADF);
  }
}

// The script is executable but sits in outside, which no grant covers, so exec fails with
// Permission denied. The third case puts -1 in the handle list, which is refused as an Apply
// error.
TEST(SandboxLaunch, SpawnFailures) {
  TempTree t;
  TempTree::write(t.outside() / "tool", "#!/bin/sh\necho ran\n");
  fs::permissions(t.outside() / "tool", fs::perms::owner_all);

  struct Case {
    std::string program;
    std::string args;
    SandboxError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no-such-program-here", "", SandboxError::Kind::Spawn,
       "spawn failed: no-such-program-here: No such file or directory (os error 2)"},
      {(t.outside() / "tool").string(), "", SandboxError::Kind::Spawn,
       "spawn failed: " + (t.outside() / "tool").string() + ": Permission denied (os error 13)"},
      {"true", "12,-1", SandboxError::Kind::Apply, "sandbox apply failed: invalid inherited handle value '-1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ChildCommand cmd;
    cmd.program = c.program;
    cmd.working_directory = t.work();
    if (!c.args.empty()) cmd.set_env(std::string(TRUSTED_SECRET_HANDLES_ENV), c.args);
    auto child = spawn_sandboxed(cmd, work_policy(t));
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, c.kind);
    EXPECT_EQ(child.error().to_string(), c.text);
  }
}

// Starts from root and adds every process whose parent is already in the set, rescanning /proc
// until a pass adds nothing. A grandchild listed before its parent is picked up on a later pass.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> found{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || found.count(pid)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The process name in stat sits in parentheses and may contain spaces or ')', so fields are
      // read after the last ')'. The +2 skips it and the following space, leaving the state and
      // then the parent pid.
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (found.count(ppid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return found;
}

// A forked launcher starts a sandboxed sh that backgrounds a long sleep. After the launcher is
// SIGKILLed, every process of that tree must end.
TEST(SandboxLaunch, TreeDiesWithTheLauncher) {
  TempTree t;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  // In the forked launcher, stdout goes to the pipe so the tree's "ready" reaches the parent; it
  // then writes the init pid and pauses until killed.
  if (launcher == 0) {
    ::dup2(report[1], 1);
    ChildCommand c;
    c.program = "sh";
    c.arguments = {"-c", "sleep 1000 & echo ready; wait"};
    c.working_directory = t.work();
    auto child = spawn_sandboxed(c, work_policy(t));
    if (!child) ::_exit(3);
    dprintf(report[1], "%u\n", child->id());
    while (true) ::pause();
  }
  ::close(report[1]);
  // The parent closed its write end just above, so only the launcher and its tree hold one. fdopen
  // lets fgets read whole lines.
  FILE* in = ::fdopen(report[0], "r");
  char line[64];
  pid_t init = 0;
  // Both lines arrive, in either order: "ready" from the tree, the pid from us.
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, in); ++i)
    if (std::string(line) != "ready\n") init = std::atoi(line);
  ASSERT_GT(init, 0);

  std::set<pid_t> tree = descendants(init);
  ASSERT_GE(tree.size(), 3u);  // init, sh, sleep
  std::vector<pollfd> fds;
  for (pid_t p : tree) {
    // Pidfds are taken before the kill so each process stays tracked even after it dies. A process
    // that is already gone yields no fd and is skipped.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);
  for (auto& p : fds) {
    // Readable once the process has ended; the bound only keeps a broken
    // launcher from hanging the suite.
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
    ::close(p.fd);
  }
  std::fclose(in);
}

}  // namespace
}  // namespace vakri_sandbox
