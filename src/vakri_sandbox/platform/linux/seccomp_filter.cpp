#include "vakri_sandbox/platform/linux/seccomp_filter.h"

#include <asm/ioctls.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <seccomp.h>

#include "base/error.h"

namespace vakri_sandbox::platform::linux_sandbox {
namespace {

tl::expected<std::vector<sock_filter>, std::string> build() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return tl::unexpected(std::string("seccomp_init failed"));
  struct Release {
    scmp_filter_ctx c;
    ~Release() { seccomp_release(c); }
  } release{ctx};

  const auto deny = SCMP_ACT_ERRNO(EACCES);
  // A call made through another architecture's entry point (int 0x80, x32)
  // bypasses rules written for ours, so all of them are refused.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, deny); rc != 0)
    return tl::unexpected(base::call_error("seccomp_attr_set", -rc));
  // The launcher sets NO_NEW_PRIVS itself, in its own order.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0); rc != 0)
    return tl::unexpected(base::call_error("seccomp_attr_set", -rc));

  struct Rule {
    int syscall;
    unsigned arg;
    scmp_datum_t value;
  };
  // Arguments are ints for the kernel: compare the low 32 bits only, so
  // garbage in the upper half cannot slip past.
  const Rule rules[] = {
      {SCMP_SYS(socket), 0, AF_UNIX},
      {SCMP_SYS(ioctl), 1, TIOCSTI},
      {SCMP_SYS(ioctl), 1, TIOCLINUX},
  };
  for (const auto& r : rules) {
    scmp_arg_cmp cmp{r.arg, SCMP_CMP_MASKED_EQ, 0xffffffffULL, r.value};
    if (int rc = seccomp_rule_add_array(ctx, deny, r.syscall, 1, &cmp); rc != 0)
      return tl::unexpected(base::call_error("seccomp_rule_add", -rc));
  }
  for (int sc : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    if (int rc = seccomp_rule_add(ctx, deny, sc, 0); rc != 0)
      return tl::unexpected(base::call_error("seccomp_rule_add", -rc));
  }

  int fd = memfd_create("vakri-seccomp", MFD_CLOEXEC);
  if (fd < 0) return tl::unexpected(base::call_error("memfd_create", errno));
  std::vector<sock_filter> program;
  int rc = seccomp_export_bpf(ctx, fd);
  if (rc == 0) {
    off_t size = lseek(fd, 0, SEEK_END);
    program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (pread(fd, program.data(), program.size() * sizeof(sock_filter), 0) != size) rc = -EIO;
  }
  close(fd);
  if (rc != 0) return tl::unexpected(base::call_error("seccomp_export_bpf", -rc));
  return program;
}

}  // namespace

tl::expected<const std::vector<sock_filter>*, std::string> seccomp_program() {
  static std::once_flag once;
  static tl::expected<std::vector<sock_filter>, std::string> program;
  std::call_once(once, [] { program = build(); });
  if (!program) return tl::unexpected(program.error());
  return &*program;
}

}  // namespace vakri_sandbox::platform::linux_sandbox
