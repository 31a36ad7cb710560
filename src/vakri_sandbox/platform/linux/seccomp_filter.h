// The system-call filter a confined command runs under: what Landlock and the
// namespaces cannot see (Unix sockets by path, io_uring, terminal input
// injection, foreign-architecture entry points) is refused with EACCES.
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace vakri_sandbox::platform::linux_sandbox {

// The filter as classic BPF, built once per process; install it with
// prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ...) after PR_SET_NO_NEW_PRIVS.
tl::expected<const std::vector<sock_filter>*, std::string> seccomp_program();

}  // namespace vakri_sandbox::platform::linux_sandbox
