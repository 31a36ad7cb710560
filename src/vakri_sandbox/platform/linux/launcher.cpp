/*
 * Launches a command inside new user, PID, mount and IPC namespaces (plus a network namespace when
 * the policy blocks the network or names a proxy), confined by Landlock, a seccomp filter and
 * empty capability sets. The parent side, `launch`, computes everything into a Plan before
 * `clone3`: program path, argv and envp, denied-path covers, the Landlock ruleset, inherited
 * descriptors, pipes and the proxy socket pair. The clone runs `init_main` as the namespace's PID
 * 1. It waits on the sync pipe for its id maps, hides denied paths, mounts /proc and sets up
 * loopback, then forks the command through `exec_command` and reaps until the command ends. Any
 * child-side failure is written as a Report on the close-on-exec report pipe, so the parent reads
 * either a Report, which it turns into a SandboxError before killing the clone, or EOF once the
 * command has executed.
 */
#include "vakri_sandbox/platform/linux/launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/process.h"
#include "vakri_sandbox/grants.h"
#include "vakri_sandbox/platform/linux/landlock.h"
#include "vakri_sandbox/platform/linux/seccomp_filter.h"
#include "vakri_sandbox/resolve.h"

namespace fs = std::filesystem;

namespace vakri_sandbox::platform::linux_sandbox {

namespace landlock {

// A null attribute, size 0 and the version flag make the kernel return its ABI number; any failure
// (for example, no Landlock in the kernel) returns a negative value, which is reported as 0.
int abi_version() {
  long abi = ::syscall(SYS_CREATE_RULESET, nullptr, 0, CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

}  // namespace landlock

namespace {

namespace ll = landlock;

constexpr std::uint64_t READ_RIGHTS = ll::FS_EXECUTE | ll::FS_READ_FILE | ll::FS_READ_DIR;
// Write carries no remove and no rename (REMOVE_*, REFER): the child may
// create and change files but never take one away.
constexpr std::uint64_t WRITE_RIGHTS =
    READ_RIGHTS | ll::FS_WRITE_FILE | ll::FS_TRUNCATE | ll::FS_MAKE_REG | ll::FS_MAKE_DIR;
// Directory listing only: on a file, `add_path_rule` strips FS_READ_DIR as dir-only, leaves
// nothing and adds no rule.
constexpr std::uint64_t TRAVERSE_RIGHTS = ll::FS_READ_DIR;
// FS_IOCTL_DEV is dropped by `add_path_rule` on kernels below ABI 5, because there it is not in
// the handled set.
constexpr std::uint64_t DEVICE_RW_RIGHTS = ll::FS_READ_FILE | ll::FS_WRITE_FILE | ll::FS_TRUNCATE | ll::FS_IOCTL_DEV;

struct BaselineEntry {
  const char* path;
  std::uint64_t access;
};

// What every program needs to start at all, as a container gets from the
// system. /proc is added by init once it has mounted the namespace's own.
constexpr BaselineEntry BASELINE[] = {
    {"/usr", READ_RIGHTS},          {"/bin", READ_RIGHTS},          {"/sbin", READ_RIGHTS},
    {"/lib", READ_RIGHTS},          {"/lib64", READ_RIGHTS},        {"/etc", READ_RIGHTS},
    {"/dev/null", DEVICE_RW_RIGHTS}, {"/dev/zero", DEVICE_RW_RIGHTS}, {"/dev/tty", DEVICE_RW_RIGHTS},
    {"/dev/pts", DEVICE_RW_RIGHTS | ll::FS_READ_DIR},
    {"/dev/urandom", ll::FS_READ_FILE}, {"/dev/random", ll::FS_READ_FILE},
};
// Added in `init_main` only after the namespace's own proc is mounted, since a path rule is tied
// to the directory opened for it.
constexpr std::uint64_t PROC_RIGHTS = ll::FS_READ_FILE | ll::FS_READ_DIR;

// ---- what the child side reports when a step fails ----

enum Stage : std::int32_t {
  // Order must match STAGE_CALLS entry for entry, and STAGE_EXEC must stay last because `error_of`
  // bounds its lookup with it.
  STAGE_SYNC,
  STAGE_MOUNT_PRIVATE,
  STAGE_MOUNT_SCRATCH,
  STAGE_COVER,
  STAGE_UMOUNT_SCRATCH,
  STAGE_MOUNT_PROC,
  STAGE_PROC_RULE,
  STAGE_LOOPBACK,
  STAGE_PROXY_LISTENER,
  STAGE_SIGNALS,
  STAGE_FORK,
  STAGE_STDIO,
  STAGE_CHDIR,
  STAGE_CLOSE_RANGE,
  STAGE_KEEP_FD,
  STAGE_CAPS,
  STAGE_NO_NEW_PRIVS,
  STAGE_LANDLOCK,
  STAGE_SECCOMP,
  STAGE_EXEC,
};

// Twenty names, one per Stage in declaration order, used for the message when a stage has no
// dedicated text.
constexpr const char* STAGE_CALLS[] = {
    "read",  "mount", "mount", "mount", "umount2", "mount", "landlock_add_rule", "ioctl",
    "bind",  "sigaction", "clone", "dup2", "chdir", "close_range", "fcntl", "capset",
    "prctl", "landlock_restrict_self", "prctl", "execve",
};

// Sent with a single small write, so the parent reads all of it or none of it; a read of exactly
// this size means the launch failed.
struct Report {
  std::int32_t stage;
  std::int32_t err;
  // -1 when the stage has no cover or descriptor to name.
  std::int32_t index;  // which cover or descriptor, where it matters
};

struct Cover {
  std::string path;
  bool directory;
};

// Everything the child side needs, computed before the clone so that the
// child only makes system calls (it is a copy of a possibly multi-threaded
// process: no allocation, no locks).
struct Plan {
  // Already resolved against PATH by `find_program`, so the child only calls execve.
  std::string exe;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  // Pointers into argv_storage, taken only once that vector is complete, because growing it could
  // move the strings.
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;  // empty: stay where we are
  std::vector<int> keep_fds;
  std::vector<Cover> covers;
  bool new_net = false;
  int proxy_port = -1;
  // Created in the parent; the clone inherits it, adds the /proc rule to it and restricts itself
  // with it.
  int ruleset_fd = -1;
  bool proc_rule = false;
  // len and filter are set in `launch` from `seccomp_program`'s result.
  sock_fprog seccomp{};
  int cap_last = 63;

  // Parent to init: one byte once the id maps are written.
  int sync_r = -1, sync_w = -1;
  // Child to parent: a Report on failure, or EOF when every write end has closed, the last at
  // exec.
  int report_r = -1, report_w = -1;
  // Unix socket pair used only with a proxy port; init passes the loopback listener back across
  // it.
  int ctl_parent = -1, ctl_child = -1;
  int stdin_r = -1, stdin_w = -1;
  int stdout_r = -1, stdout_w = -1;
};

// Resetting to -1 lets PlanCloser run over descriptors that `launch` has already closed or handed
// out.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs on every return from `launch`; `init_main` never returns, so the clone never runs it.
struct PlanCloser {
  Plan& p;
  ~PlanCloser() {
    for (int* fd : {&p.ruleset_fd, &p.sync_r, &p.sync_w, &p.report_r, &p.report_w, &p.ctl_parent, &p.ctl_child,
                    &p.stdin_r, &p.stdin_w, &p.stdout_r, &p.stdout_w})
      close_fd(*fd);
  }
};

// ---------------------------------------------------------------------------
// Child side. Only system calls from here to the end of the section.

int forwarded_pid = 0;

// Installed in init for SIGTERM, SIGINT and SIGHUP; the pid check keeps an early signal from
// reaching kill with pid 0.
void forward_signal(int sig) {
  if (forwarded_pid > 0) ::kill(forwarded_pid, sig);
}

// errno is read when the Report is built, so this must be called right after the call that failed;
// exit status 126.
[[noreturn]] void fail(const Plan& p, Stage stage, int index = -1) {
  Report r{stage, errno, index};
  (void)!::write(p.report_w, &r, sizeof r);
  ::_exit(126);
}

// The loopback interface of a new network namespace starts down; its flags are read, then written
// back with UP and RUNNING set.
bool set_loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "lo", 3);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  // Kept across close so that `fail` reports the ioctl's error.
  int saved = errno;
  ::close(s);
  errno = saved;
  return ok;
}

// Binds the proxy's port on the namespace's loopback and hands the listener
// to the parent, which relays each connection to the real proxy.
bool hand_back_listener(const Plan& p) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(p.proxy_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) return false;
  // `receive_fd` expects exactly one data byte carrying the descriptor.
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &s, sizeof(int));
  // After sending, the parent holds its own copy of the listener, so the child's copy is closed.
  bool ok = ::sendmsg(p.ctl_child, &msg, MSG_NOSIGNAL) == 1;
  ::close(s);
  return ok;
}

// Covers each denied path with something empty the child cannot open: a
// read-only tmpfs of mode 000 over a directory, a read-only bind of a mode-000
// empty file over a file. The file comes from a scratch tmpfs mounted for a
// moment over /proc (which is replaced by a fresh one right after).
void cover_denied_paths(const Plan& p) {
  // The scratch tmpfs is needed only when at least one denied path is a file.
  bool need_file = false;
  for (const auto& c : p.covers) need_file = need_file || !c.directory;
  if (need_file) {
    // The namespace's mounts are already private here, so this covers /proc only inside the
    // namespace.
    if (::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700,size=4k") != 0)
      fail(p, STAGE_MOUNT_SCRATCH);
    // Created with no permission bits, so the command, stripped of capabilities, cannot open it
    // once it is bound over a file.
    int fd = ::open("/proc/empty", O_CREAT | O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) fail(p, STAGE_MOUNT_SCRATCH);
    ::close(fd);
  }
  for (std::size_t i = 0; i < p.covers.size(); ++i) {
    const Cover& c = p.covers[i];
    int idx = static_cast<int>(i);
    if (c.directory) {
      if (::mount("tmpfs", c.path.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  "mode=000,size=4k") != 0)
        fail(p, STAGE_COVER, idx);
    } else {
      if (::mount("/proc/empty", c.path.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(p, STAGE_COVER, idx);
      // A bind mount takes no read-only or nosuid flags on creation, so a second, remount call
      // applies them.
      if (::mount(nullptr, c.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  nullptr) != 0)
        fail(p, STAGE_COVER, idx);
    }
  }
  // A lazy detach removes the scratch from /proc while the bind mounts made from it stay in place.
  if (need_file && ::umount2("/proc", MNT_DETACH) != 0) fail(p, STAGE_UMOUNT_SCRATCH);
}

// The command's last steps before exec: standard streams, working directory,
// descriptors, capabilities, Landlock, seccomp.
[[noreturn]] void exec_command(const Plan& p) {
  // The command was forked with init's blocked mask and forwarding handlers; it starts from an
  // empty mask and default dispositions. sigaction fails harmlessly for signals that cannot be
  // changed.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  // dup2 clears close-on-exec on 0 and 1, while the pipe originals still close at exec.
  if (p.stdin_r >= 0 && ::dup2(p.stdin_r, 0) < 0) fail(p, STAGE_STDIO);
  if (p.stdout_w >= 0 && ::dup2(p.stdout_w, 1) < 0) fail(p, STAGE_STDIO);
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) fail(p, STAGE_CHDIR);

  // Descriptors are marked close-on-exec rather than closed, so report_w and ruleset_fd stay
  // usable until exec succeeds.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(p, STAGE_CLOSE_RANGE);
  for (std::size_t i = 0; i < p.keep_fds.size(); ++i)
    if (::fcntl(p.keep_fds[i], F_SETFD, 0) != 0) fail(p, STAGE_KEEP_FD, static_cast<int>(i));

  // Inside the user namespace we hold every capability, and uid 0 would get
  // them back at exec: empty the bounding and ambient sets as well.
  for (int cap = 0; cap <= p.cap_last; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) fail(p, STAGE_CAPS);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // Version 3 with pid 0 targets this process; the all-zero data empties the effective, permitted
  // and inheritable sets.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) fail(p, STAGE_CAPS);

  // Without capabilities, both landlock_restrict_self and a seccomp filter require no_new_privs.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(p, STAGE_NO_NEW_PRIVS);
  // Applies to this process and everything it executes. Seccomp comes last, so none of the calls
  // above are subject to the filter.
  if (::syscall(ll::SYS_RESTRICT_SELF, p.ruleset_fd, 0U) != 0) fail(p, STAGE_LANDLOCK);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &p.seccomp, 0, 0) != 0) fail(p, STAGE_SECCOMP);

  ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
  // Reached only if execve returned, with errno set.
  fail(p, STAGE_EXEC);
}

// PID 1 of the namespace. When it exits the kernel kills everything left in
// the namespace; it dies with the launching thread through PDEATHSIG.
[[noreturn]] void init_main(const Plan& p) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  ::close(p.sync_w);
  ::close(p.report_r);
  // Ends that init does not use are closed, so each pipe sees EOF when its real users close it.
  if (p.ctl_parent >= 0) ::close(p.ctl_parent);
  if (p.stdin_w >= 0) ::close(p.stdin_w);
  if (p.stdout_r >= 0) ::close(p.stdout_r);

  // The parent writes our id maps, then says go; EOF means it is gone.
  char go = 0;
  ssize_t n;
  do n = ::read(p.sync_r, &go, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) {
    // On EOF, read left errno unchanged, so EPIPE is set to give the report a meaningful error.
    errno = n == 0 ? EPIPE : errno;
    fail(p, STAGE_SYNC);
  }
  ::close(p.sync_r);

  // An inherited SIG_IGN for SIGCHLD would have the kernel reap the command
  // before we can read its status.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);

  // A recursive private mount keeps the covers and proc mounts below from propagating out of the
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(p, STAGE_MOUNT_PRIVATE);
  // Must run before /proc is mounted, because the covers use /proc as their scratch mount point.
  cover_denied_paths(p);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail(p, STAGE_MOUNT_PROC);
  if (p.proc_rule) {
    int proc = ::open("/proc", O_PATH | O_CLOEXEC);
    ll::PathBeneathAttr attr{PROC_RIGHTS, proc};
    // If the open failed, the check stops before adding the rule, so the -1 in attr never reaches
    // the kernel.
    if (proc < 0 || ::syscall(ll::SYS_ADD_RULE, p.ruleset_fd, ll::RULE_PATH_BENEATH, &attr, 0U) != 0)
      fail(p, STAGE_PROC_RULE);
    ::close(proc);
  }
  if (p.new_net) {
    if (!set_loopback_up()) fail(p, STAGE_LOOPBACK);
    if (p.proxy_port >= 0 && !hand_back_listener(p)) fail(p, STAGE_PROXY_LISTENER);
  }
  // Closed after the listener is handed back; with no proxy, the parent has already got EOF on its
  // end.
  if (p.ctl_child >= 0) ::close(p.ctl_child);

  // Signals are held until the command's pid is known, so none is lost or
  // sent to pid 0.
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&forwarded, sig);
  ::sigprocmask(SIG_BLOCK, &forwarded, &old);
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(sig, &sa, nullptr) != 0) fail(p, STAGE_SIGNALS);

  // A raw clone with only SIGCHLD acts like fork but skips libc's fork handlers.
  long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid < 0) fail(p, STAGE_FORK);
  if (pid == 0) exec_command(p);
  // Set while the forwarded signals are still blocked; unblocking below restores the old mask
  // minus those three.
  forwarded_pid = static_cast<int>(pid);
  ::close(p.report_w);
  if (p.stdin_r >= 0) ::close(p.stdin_r);
  if (p.stdout_w >= 0) ::close(p.stdout_w);
  ::close_range(3, ~0U, 0);
  sigdelset(&old, SIGTERM);
  sigdelset(&old, SIGINT);
  sigdelset(&old, SIGHUP);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);

  // Reap every orphan that lands on us until the command itself ends.
  while (true) {
    int status = 0;
    // Orphans in the namespace reparent to init, so any pid may come back; only the command's
    // status ends the loop.
    pid_t got = ::wait4(-1, &status, 0, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (got != pid) continue;
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    // For example, a command killed by SIGKILL (9) makes init exit with 137.
    if (WIFSIGNALED(status)) ::_exit(128 + WTERMSIG(status));
  }
}

// ---------------------------------------------------------------------------
// Parent side.

tl::expected<void, SandboxError> open_pipe(int& r, int& w) {
  // Close-on-exec, so no pipe end leaks through any exec; the child side gets 0 and 1 through
  // dup2.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(SandboxError::spawn(base::call_error("pipe2", errno)));
  r = fds[0];
  w = fds[1];
  return {};
}

// Names the first symbolic link on the way to `path`, for the refusal text.
std::string first_symlink(const fs::path& path) {
  // Builds the path one component at a time: for /a/b/c where /a/b is a link, this returns "/a/b".
  // is_symlink does not follow the final component; the full path is returned if no link is found.
  fs::path acc;
  for (const auto& part : path) {
    acc /= part;
    std::error_code ec;
    if (fs::is_symlink(acc, ec)) return acc.string();
  }
  return path.string();
}

// Opens a granted path without following any symbolic link: a link inside a
// grant is refused, as the grant would otherwise reach wherever it points.
tl::expected<int, std::string> open_grant_path(const fs::path& path) {
  // O_PATH opens without needing read permission. RESOLVE_NO_SYMLINKS fails with ELOOP on a link
  // in any component, the last one included.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path);
  long fd = ::syscall(SYS_openat2, AT_FDCWD, abs.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  int err = errno;
  if (err == ELOOP)
    return tl::unexpected(fmt::format("refusing sandbox grant for path {} because ancestor {} is a symbolic link",
                                      path.string(), first_symlink(abs)));
  return tl::unexpected(fmt::format("failed to inspect path {}: {}", path.string(), base::os_error(err)));
}

// fstat works on the O_PATH descriptors opened here.
bool is_dir_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

tl::expected<void, std::string> add_path_rule(int ruleset, int fd, std::uint64_t access, std::uint64_t handled) {
  // The kernel refuses rights outside the handled set, and it refuses dir-only rights on a file.
  // For example, WRITE_RIGHTS on a file at ABI 1 keeps only EXECUTE, READ_FILE and WRITE_FILE.
  access &= handled;
  if (!is_dir_fd(fd)) access &= ~ll::FS_DIR_ONLY;
  // An empty mask adds no rule and is not an error, since the kernel refuses a rule granting
  // nothing.
  if (access == 0) return {};
  ll::PathBeneathAttr attr{access, fd};
  if (::syscall(ll::SYS_ADD_RULE, ruleset, ll::RULE_PATH_BENEATH, &attr, 0U) != 0)
    return tl::unexpected(base::call_error("landlock_add_rule", errno));
  return {};
}

// Returns 0 for a kind outside the enum, which `add_path_rule` then skips.
std::uint64_t rights_of(GrantKind kind) {
  switch (kind) {
    case GrantKind::Read:
      return READ_RIGHTS;
    case GrantKind::Write:
      return WRITE_RIGHTS;
    case GrantKind::Traverse:
      return TRAVERSE_RIGHTS;
  }
  return 0;
}

tl::expected<void, SandboxError> build_ruleset(Plan& plan, const ChildCommand& command, const SandboxPolicy& policy,
                                               int abi) {
  // Network rules need ABI 4, and are used only in a new network namespace; otherwise
  // handled_access_net stays 0.
  const bool net_rules = plan.new_net && abi >= 4;
  ll::RulesetAttr attr{};
  attr.handled_access_fs = ll::handled_fs(abi);
  // Only connect is handled, so bind stays open and connect is limited to the port rule below.
  attr.handled_access_net = net_rules ? ll::NET_CONNECT_TCP : 0;
  // From ABI 6, abstract Unix sockets and signals are scoped to the sandbox's own domain.
  attr.scoped = abi >= 6 ? (ll::SCOPE_ABSTRACT_UNIX_SOCKET | ll::SCOPE_SIGNAL) : 0;
  // The attribute is truncated to the fields the ABI knows, with the size from ruleset_attr_size.
  long fd = ::syscall(ll::SYS_CREATE_RULESET, &attr, ll::ruleset_attr_size(abi), 0U);
  if (fd < 0) return tl::unexpected(SandboxError::apply(base::call_error("landlock_create_ruleset", errno)));
  plan.ruleset_fd = static_cast<int>(fd);
  const std::uint64_t handled = attr.handled_access_fs;

  auto rule_failed = [](std::string text) { return tl::unexpected(SandboxError::apply(std::move(text))); };

  for (const auto& grant : select_grants(policy, launch_working_dir(command))) {
    auto opened = open_grant_path(grant.path);
    if (!opened) {
      // The working directory only makes programs easier to start; its
      // refusal leaves the child without it rather than failing the launch.
      if (grant.kind == GrantKind::Traverse) continue;
      return rule_failed(opened.error());
    }
    auto added = add_path_rule(plan.ruleset_fd, *opened, rights_of(grant.kind), handled);
    ::close(*opened);
    if (!added) return rule_failed(added.error());
  }
  for (const auto& entry : BASELINE) {
    if (resolve::is_denied(policy, entry.path)) continue;
    int bfd = ::open(entry.path, O_PATH | O_CLOEXEC);
    if (bfd < 0) continue;  // not every system has every entry (/lib64)
    auto added = add_path_rule(plan.ruleset_fd, bfd, entry.access, handled);
    ::close(bfd);
    if (!added) return rule_failed(added.error());
  }
  // The /proc rule is deferred to init, which adds it after mounting the namespace's proc.
  plan.proc_rule = !resolve::is_denied(policy, "/proc");

  // With net_block there is no port rule, so every TCP connect is refused on ABI 4 and later.
  if (net_rules && policy.proxy_port) {
    ll::NetPortAttr port{ll::NET_CONNECT_TCP, *policy.proxy_port};
    if (::syscall(ll::SYS_ADD_RULE, plan.ruleset_fd, ll::RULE_NET_PORT, &port, 0U) != 0)
      return rule_failed(base::call_error("landlock_add_rule", errno));
  }
  return {};
}

// Deny entries that exist, made absolute, one cover per distinct path.
std::vector<Cover> plan_covers(const SandboxPolicy& policy) {
  // Canonicalizing resolves links first, so ~/x and a link to it give one cover, placed on the
  // link's target.
  std::vector<Cover> covers;
  for (const auto& entry : policy.deny_paths) {
    std::error_code ec;
    fs::path abs = fs::absolute(resolve::expand_home(entry), ec);
    if (ec) continue;
    fs::path canon = fs::canonical(abs, ec);
    if (ec) continue;  // nothing there to hide
    // An is_directory error leaves dir false, so the path is covered as a file.
    bool dir = fs::is_directory(canon, ec);
    bool seen = false;
    for (const auto& c : covers) seen = seen || c.path == canon.string();
    if (!seen) covers.push_back(Cover{canon.string(), dir});
  }
  return covers;
}

tl::expected<void, SandboxError> plan_inherited_fds(Plan& plan, const ChildCommand& command) {
  auto handles = inherited_handles(command);
  if (!handles) return tl::unexpected(SandboxError::apply(handles.error()));
  for (std::uint64_t h : *handles) {
    // Handles must fit a non-negative int before becoming descriptors.
    if (h > static_cast<std::uint64_t>(INT32_MAX))
      return tl::unexpected(SandboxError::apply(fmt::format("invalid inherited handle value '{}'", h)));
    int fd = static_cast<int>(h);
    if (fd <= 2) continue;  // the standard streams are inherited anyway
    // F_GETFD fails on a descriptor that is not open, which rejects the launch before clone.
    if (::fcntl(fd, F_GETFD) < 0)
      return tl::unexpected(SandboxError::apply(fmt::format("inherited handle {}: {}", fd, base::os_error(errno))));
    plan.keep_fds.push_back(fd);
  }
  return {};
}

// PATH lookup in the child's environment, done here so the child only execs.
tl::expected<std::string, SandboxError> find_program(const std::string& program,
                                                     const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  // Used when the environment has no PATH; if there are several PATH= entries, the last one wins.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  std::size_t start = 0;
  // `<=` lets a trailing colon yield an empty final entry, searched as ".": "PATH=/bin:" tries
  // "/bin/prog" and then "./prog".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = std::string_view(path).substr(start, end - start);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, program);
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      // access with X_OK also succeeds on searchable directories, so directories are skipped.
      if (!fs::is_directory(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return tl::unexpected(SandboxError::spawn(fmt::format("{}: {}", program, base::os_error(ENOENT))));
}

// Falls back to 63 if the file cannot be read; atoi stops at the trailing newline.
int last_capability() {
  int fd = ::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 63;
  char buf[16] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::atoi(buf) : 63;
}

bool write_file(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The whole content goes out in one write, as the id map files require.
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

int receive_fd(int sock) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // MSG_CMSG_CLOEXEC marks the received listener close-on-exec on arrival.
  do n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  // A child that exits before sending closes its end; the read returns 0 and this returns -1.
  if (n != 1) return -1;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  return fd;
}

SandboxError error_of(const Report& r, const Plan& plan, const ChildCommand& command) {
  std::string os = base::os_error(r.err);
  switch (r.stage) {
    case STAGE_EXEC:
      return SandboxError::spawn(fmt::format("{}: {}", command.program, os));
    case STAGE_CHDIR:
      return SandboxError::spawn(fmt::format("working directory {}: {}", plan.cwd, os));
    // A cover error names the hidden path, provided the index is within the plan's covers.
    case STAGE_COVER:
      if (r.index >= 0 && static_cast<std::size_t>(r.index) < plan.covers.size())
        return SandboxError::apply(
            fmt::format("cannot hide denied path {}: {}", plan.covers[static_cast<std::size_t>(r.index)].path, os));
      break;
    default:
      break;
  }
  // A stage out of range, as a corrupt Report would carry, is named "launch".
  const char* call = (r.stage >= 0 && r.stage <= STAGE_EXEC) ? STAGE_CALLS[r.stage] : "launch";
  return SandboxError::apply(base::call_error(call, r.err));
}

void reap(int pidfd) {
  siginfo_t info{};
  // Reaps through the pidfd, retrying only on EINTR.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

// code is a CLD_* child code: exits pass their status through, anything else gives 128 plus the
// signal, e.g. SIGTERM (15) gives 143.
int exit_status(int code, int status, bool stopped_by_us) {
  if (stopped_by_us) return 1;
  if (code == CLD_EXITED) return status;
  return 128 + status;
}

tl::expected<LaunchedChild, SandboxError> launch(const ChildCommand& command, const SandboxPolicy& policy) {
  const int abi = ll::abi_version();
  // Without Landlock there is nothing to confine the command with, so the launch is refused.
  if (abi < 1) return tl::unexpected(SandboxError::unsupported());

  Plan plan;
  PlanCloser closer{plan};

  if (auto ok = plan_inherited_fds(plan, command); !ok) return tl::unexpected(ok.error());
  // A proxy needs the loopback listener, which conflicts with blocking the network, so both
  // together are an invalid config.
  if (policy.proxy_port && policy.net_block)
    return tl::unexpected(SandboxError::invalid_config());
  plan.new_net = policy.net_block || policy.proxy_port.has_value();
  plan.proxy_port = policy.proxy_port ? static_cast<int>(*policy.proxy_port) : -1;

  plan.env_storage = child_environment(command);
  auto exe = find_program(command.program, plan.env_storage);
  if (!exe) return tl::unexpected(exe.error());
  plan.exe = *exe;
  plan.argv_storage.push_back(command.program);
  for (const auto& a : command.arguments) plan.argv_storage.push_back(a);
  for (auto& s : plan.argv_storage) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  for (auto& s : plan.env_storage) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  if (command.working_directory) plan.cwd = command.working_directory->string();
  plan.covers = plan_covers(policy);
  plan.cap_last = last_capability();

  auto filter = seccomp_program();
  if (!filter) return tl::unexpected(SandboxError::apply(filter.error()));
  plan.seccomp.len = static_cast<unsigned short>((*filter)->size());
  plan.seccomp.filter = const_cast<sock_filter*>((*filter)->data());

  // Built before clone, so the clone inherits the ruleset descriptor.
  if (auto ok = build_ruleset(plan, command, policy, abi); !ok) return tl::unexpected(ok.error());

  for (auto [r, w] : {std::pair{&plan.sync_r, &plan.sync_w}, std::pair{&plan.report_r, &plan.report_w}})
    if (auto ok = open_pipe(*r, *w); !ok) return tl::unexpected(ok.error());
  if (command.pipe_stdin)
    if (auto ok = open_pipe(plan.stdin_r, plan.stdin_w); !ok) return tl::unexpected(ok.error());
  if (command.pipe_stdout)
    if (auto ok = open_pipe(plan.stdout_r, plan.stdout_w); !ok) return tl::unexpected(ok.error());
  if (plan.proxy_port >= 0) {
    int sv[2];
    // SOCK_SEQPACKET keeps the one-byte message and its descriptor together as one record.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
      return tl::unexpected(SandboxError::apply(base::call_error("socketpair", errno)));
    plan.ctl_parent = sv[0];
    plan.ctl_child = sv[1];
  }

  int pidfd = -1;
  clone_args args{};
  // CLONE_NEWUSER lets an unprivileged caller create the other namespaces in the same call.
  args.flags = CLONE_PIDFD | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC |
               (plan.new_net ? CLONE_NEWNET : 0);
  args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  // With no stack given, clone3 continues the child on a copy of the caller's memory, as fork
  // does.
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) {
    int err = errno;
    // No user namespaces (or no clone3): this kernel cannot confine us.
    if (err == ENOSYS || err == EPERM || err == EINVAL) return tl::unexpected(SandboxError::unsupported());
    return tl::unexpected(SandboxError::spawn(base::call_error("clone3", err)));
  }
  // init_main never returns, so only the parent continues past this line.
  if (pid == 0) init_main(plan);

  LaunchedChild child;
  child.pid = static_cast<pid_t>(pid);
  child.pidfd = pidfd;
  // Killing through the pidfd cannot hit a recycled pid; reaping then leaves no zombie behind.
  auto abort_launch = [&](SandboxError e) -> tl::expected<LaunchedChild, SandboxError> {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
    reap(pidfd);
    ::close(pidfd);
    if (child.proxy_listener >= 0) ::close(child.proxy_listener);
    return tl::unexpected(std::move(e));
  };

  // Parent copies of the child's ends are dropped, so EOF on the report pipe arrives once init and
  // the command have closed theirs.
  close_fd(plan.sync_r);
  close_fd(plan.report_w);
  close_fd(plan.ctl_child);
  close_fd(plan.stdin_r);
  close_fd(plan.stdout_w);

  // Our own ids inside, nothing else; setgroups must be denied before an
  // unprivileged process may write the group map.
  const std::string proc = fmt::format("/proc/{}/", pid);
  // Maps only the caller's own uid and gid to themselves inside the namespace.
  if (!write_file(proc + "uid_map", fmt::format("{} {} 1\n", ::getuid(), ::getuid())) ||
      !write_file(proc + "setgroups", "deny") ||
      !write_file(proc + "gid_map", fmt::format("{} {} 1\n", ::getgid(), ::getgid())))
    return abort_launch(SandboxError::apply(base::call_error("write id map", errno)));
  char go = 1;
  if (::write(plan.sync_w, &go, 1) != 1) return abort_launch(SandboxError::apply(base::call_error("write", errno)));
  close_fd(plan.sync_w);

  // Must come before the report read: init sends the listener before forking, and if it fails
  // first it closes the socket, so this returns -1.
  if (plan.ctl_parent >= 0) child.proxy_listener = receive_fd(plan.ctl_parent);

  // EOF without a report: the command has been executed.
  Report report{};
  ssize_t n;
  do n = ::read(plan.report_r, &report, sizeof report);
  while (n < 0 && errno == EINTR);
  // A full Report means a child stage failed.
  if (n == sizeof report) return abort_launch(error_of(report, plan, command));
  // A short read or a read error counts as a failed spawn.
  if (n != 0) return abort_launch(SandboxError::spawn(base::call_error("read", n < 0 ? errno : EIO)));
  if (plan.ctl_parent >= 0 && child.proxy_listener < 0)
    return abort_launch(SandboxError::apply("the proxy listener was not handed back"));

  // Ownership passes to LaunchedChild; the -1 left behind keeps PlanCloser from closing them.
  child.stdin_fd = std::exchange(plan.stdin_w, -1);
  child.stdout_fd = std::exchange(plan.stdout_r, -1);
  return child;
}

}  // namespace vakri_sandbox::platform::linux_sandbox
