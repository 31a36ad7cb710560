/*
 * Words operating-system and call failures in the program's fixed formats, and ends the process
 * with a message when an internal check fails.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace base {

std::string os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // For ENOENT this gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", text, errnum);
}

std::string call_error(std::string_view call, int errnum) {
  return fmt::format("{} failed (errno={})", call, errnum);
}

void check_failed(const char* file, int line, std::string_view message) {
  std::fprintf(stderr, "internal error at %s:%d: %.*s\n", file, line,
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
