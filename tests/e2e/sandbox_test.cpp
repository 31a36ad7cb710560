// Confinement through the real binary: what a command run by vakrictl can
// and cannot reach, and how its tree ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support.h"

namespace fs = std::filesystem;

namespace {

// Drives vakrictl as a child process in throwaway directories and checks what a sandboxed command
// can reach: files inside and outside its working directory, network connections, inherited
// descriptors and exit codes. run_in fixes each run's working directory, and relative paths such
// as ./secret and ./link depend on that. The Background helper starts vakrictl with its own fork,
// so a test can read its first output line, signal it and learn how it ended. descendants walks
// /proc to collect the process tree below it, so the kill test can watch every member end through
// pidfds.
e2e::RunResult run_in(const e2e::TempDir& dir, const std::vector<std::string>& args) {
  e2e::RunOptions o;
  o.cwd = dir.path();
  return e2e::run_vakrictl(args, o);
}

TEST(SandboxRun, FilesystemConfinement) {
  e2e::TempDir outside;
  e2e::TempDir work;
  e2e::write_file(outside / "data.txt", "outside");
  e2e::write_file(work / "secret", "hidden");
  // The link lies inside the working directory but points into the other temporary directory, so
  // reading it tests that the grant follows the target rather than where the link sits.
  fs::create_symlink(outside / "data.txt", work / "link");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err_has;
  };
  // cat reports a failed open with exit 1. The write case fails inside sh's redirection instead,
  // for which the test expects 2. Every case must also name Permission denied on stderr.
  const Case cases[] = {
      {"read outside", {"--profile", "strict", "--", "cat", (outside / "data.txt").string()}, 1, "Permission denied"},
      {"write outside",
       {"--profile", "strict", "--", "sh", "-c", "echo x > " + (outside / "new").string()},
       2,
       "Permission denied"},
      {"denied path", {"--profile", "strict", "--deny", "./secret", "--", "cat", "./secret"}, 1, "Permission denied"},
      {"link out of the grant", {"--profile", "strict", "--", "cat", "./link"}, 1, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_in(work, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // Neither file's contents may reach stdout, whichever case ran.
    EXPECT_EQ(r.out.find("outside"), std::string::npos);
    EXPECT_EQ(r.out.find("hidden"), std::string::npos);
  }
  // Confirms the denied write left nothing behind, not only that it reported a failure.
  EXPECT_FALSE(fs::exists(outside / "new"));

  // The counterpart: the same strict profile still lets a command write into its own working
  // directory.
  auto w = run_in(work, {"--profile", "strict", "--", "sh", "-c", "echo x > ./f"});
  EXPECT_EQ(w.exit_code, 0) << w.err;
  EXPECT_EQ(e2e::read_file(work / "f"), "x\n");
}

TEST(SandboxRun, NetworkVariablesAndBlocking) {
  e2e::TempDir work;
  // The two variables print back to back, so "10" means the sandbox is active with networking
  // allowed and "11" means it is active with networking blocked.
  const std::string show = "echo $VAKRI_SANDBOX_ACTIVE$VAKRI_SANDBOX_NET_BLOCKED";
  EXPECT_EQ(run_in(work, {"--profile", "connected", "--", "sh", "-c", show}).out, "10\n");
  EXPECT_EQ(run_in(work, {"--profile", "connected", "--net-block", "--", "sh", "-c", show}).out, "11\n");

  // One loopback target and one other address, each on port 80. For both, the attempt must fail
  // and name a permission error on stderr.
  for (const char* target : {"127.0.0.1/80", "192.0.2.1/80"}) {
    SCOPED_TRACE(target);
    // bash is needed because /dev/tcp/host/port redirection is a bash feature; exec 3<> opens the
    // connection on descriptor 3.
    auto r = run_in(work, {"--profile", "connected", "--net-block", "--", "bash", "-c",
                           std::string("exec 3<>/dev/tcp/") + target});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  }
}

TEST(SandboxRun, DescriptorsAndExitCodes) {
  e2e::TempDir work;
  auto fds = run_in(work, {"--profile", "strict", "--", "ls", "/proc/self/fd"});
  std::istringstream in(fds.out);
  std::set<std::string> seen;
  // Each whitespace-separated name in the listing is one descriptor that ls holds open.
  for (std::string fd; in >> fd;) seen.insert(fd);
  // 3 is the directory ls has open while listing it.
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3"})) << fds.out;

  // The child's own exit status passes through vakrictl unchanged.
  EXPECT_EQ(run_in(work, {"--profile", "connected", "--", "sh", "-c", "exit 7"}).exit_code, 7);
  auto missing = run_in(work, {"--profile", "strict", "--", "no-such-program-anywhere"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "failed to start sandboxed command: spawn failed: no-such-program-anywhere: No such file or directory "
            "(os error 2)\n");
}

// vakrictl running in the background with its standard output on a pipe.
struct Background {
  // wait_exit sets this back to -1 once the process is reaped, so the destructor does not signal a
  // process id that may since have been reused.
  pid_t pid = -1;
  FILE* out = nullptr;

  Background(const fs::path& cwd, const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    std::vector<std::string> argv{e2e::vakrictl_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      ::close(p[1]);
      // Any failure before exec ends the forked child with 127.
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(p[1]);
    // The parent closes its write end first, so line() sees end of file once vakrictl and
    // everything that inherited its stdout have closed it.
    out = ::fdopen(p[0], "r");
  }
  ~Background() {
    if (out) std::fclose(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reads at most 255 characters and returns an empty string at end of file.
  std::string line() {
    char buf[256];
    return std::fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    // A death by signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Returns root plus every process whose chain of parents in /proc leads to it. Passes repeat until
// one adds nothing, because a child may be listed before its parent has joined the set.
std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // Non-numeric entries such as self parse to 0 and are skipped.
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || found.count(pid)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      // The command name in stat is in parentheses and may itself contain spaces or parentheses,
      // so parsing starts after the last ')'. The +2 skips it and the following space, leaving the
      // state letter and then the parent pid. A process that has vanished yields an empty line and
      // is skipped here.
      auto paren = text.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(text.substr(paren + 2));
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

TEST(SandboxRun, KillingVakrictlEndsTheWholeTree) {
  e2e::TempDir work;
  Background run(work.path(), {"--profile", "strict", "--", "sh", "-c", "sleep 1000 & echo ready; wait"});
  ASSERT_EQ(run.line(), "ready\n");
  std::set<pid_t> tree = descendants(run.pid);
  ASSERT_GE(tree.size(), 4u);  // vakrictl, init, sh, sleep
  std::vector<pollfd> fds;
  // A process that has already gone cannot be opened and is left out. A pidfd polls readable once
  // its process ends.
  for (pid_t p : tree)
    if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0)); fd >= 0) fds.push_back({fd, POLLIN, 0});
  ::kill(run.pid, SIGKILL);
  // SIGKILL gives vakrictl no chance to react, so the loop below checks that the rest of the tree
  // ends anyway.
  run.wait_exit();
  for (auto& p : fds) {
    // Readable once that process has ended; the bound only keeps a broken
    // launcher from hanging the suite.
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
    ::close(p.fd);
  }
}

TEST(SandboxRun, InterruptsStopThenKill) {
  e2e::TempDir work;
  {
    Background run(work.path(), {"--profile", "strict", "--", "sh", "-c", "echo ready; sleep 1000"});
    // Waiting for ready ensures the sandboxed command is running before the interrupt arrives.
    ASSERT_EQ(run.line(), "ready\n");
    ::kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait_exit(), 1);  // stopped by us
  }
  {
    // A child that ignores the polite stop is killed by the second interrupt.
    Background run(work.path(),
                   {"--profile", "strict", "--", "sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
    ASSERT_EQ(run.line(), "ready\n");
    ::kill(run.pid, SIGINT);
    // No reply to wait for: the child ignores it. A second interrupt after
    // the run has acted on the first must kill.
    ::usleep(300 * 1000);
    ::kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait_exit(), 1);
  }
}

}  // namespace
