/*
 * Reads a whole file into a string through raw POSIX calls; read_text_file adds a UTF-8 check over
 * read_file's result, and failures come back as os_error text.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/utf8.h"

namespace base {

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Interrupted reads are retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return tl::unexpected(os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

tl::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  // Read errors pass through unchanged; only a successful read is checked for UTF-8.
  if (data && !is_valid_utf8(*data)) return tl::unexpected(std::string(INVALID_UTF8_STREAM));
  return data;
}

}  // namespace base
