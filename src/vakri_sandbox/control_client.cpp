/*
 * Finds the per-user directory for control sockets, builds socket paths from session names or
 * process ids, and carries out one request and reply over a Unix stream socket. send_request
 * connects and writes the message as one JSON line through write_all. It then half-closes the
 * write side, reads one reply line with read_line under a receive timeout, and decodes it. The
 * typed helper sits on top of send_request and turns a reply into the value the caller asked for.
 * It turns an ErrorReply into its message and any other reply kind into a fixed error.
 */
#include "vakri_sandbox/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"

namespace vakri_sandbox::control {
namespace {

// Returned by typed when the reply is a valid message of some kind other than the one requested or
// an error.
constexpr std::string_view UNEXPECTED_RESPONSE = "unexpected response type";
constexpr std::size_t READ_CHUNK = 8192;
// Generous: a session answers from memory; this only stops a stuck peer
// from holding the caller forever.
constexpr int REPLY_TIMEOUT_MS = 30000;

// Closes the descriptor once when it goes out of scope, so each early return in send_request
// releases the socket; copying is deleted so no two owners close it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An unset variable and one whose value is not valid UTF-8 are both treated as absent.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// TEMP is used as is only when it is a directory owned by the effective user with no group or
// other write bit; read and search bits for others are allowed here, unlike the 0077 check on the
// created subdirectory.
bool private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
}

bool is_ascii_keep(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

tl::expected<std::filesystem::path, std::string> socket_dir() {
  // A TEMP that is set but not private still supplies the base for the vakri-<uid> subdirectory;
  // only an unset, non-UTF-8 or empty TEMP falls through to XDG_RUNTIME_DIR and then /tmp.
  std::optional<std::string> base = unicode_env("TEMP");
  if (base && !base->empty()) {
    struct stat st {};
    if (::stat(base->c_str(), &st) == 0 && private_dir(st)) return std::filesystem::path(*base);
  } else {
    base = unicode_env("XDG_RUNTIME_DIR");
    if (!base || base->empty()) base = "/tmp";
  }
  std::filesystem::path dir = std::filesystem::path(*base) / fmt::format("vakri-{}", ::geteuid());
  // An existing entry is accepted here because the lstat check below decides whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(fmt::format("cannot create socket directory {}: {}", dir.string(), base::os_error(errno)));
  }
  // lstat: a link planted in a shared directory must not redirect us.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return tl::unexpected(fmt::format("cannot use socket directory {}: {}", dir.string(), base::os_error(errno)));
  }
  // Rejects anything that is not a real directory of this user with all group and other bits
  // clear, such as a directory another user created first under the same name.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return tl::unexpected(
        fmt::format("socket directory {} is not a private directory of this user", dir.string()));
  }
  return dir;
}

std::string sanitize_session_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    auto b = static_cast<unsigned char>(name[i]);
    // Gets the length of the UTF-8 sequence from its lead byte: 2, 3 or 4 for the multibyte lead
    // patterns, and 1 for ASCII and for any stray continuation or invalid byte, so one well-formed
    // multibyte character yields a single dash.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the name is taken one byte at a time.
    if (i + len > name.size()) len = 1;
    // Only single-byte ASCII letters, digits, underscore and dash survive, and runs of dashes are
    // not merged, so "é build/2" becomes "--build-2" before trimming.
    out.push_back(len == 1 && is_ascii_keep(b) ? static_cast<char>(b) : '-');
    i += len;
  }
  auto first = out.find_first_not_of('-');
  // A name made only of dashes or replaced characters gives an empty label.
  if (first == std::string::npos) return {};
  auto last = out.find_last_not_of('-');
  // Trimming turns "--build-2" into "build-2".
  out = out.substr(first, last - first + 1);
  // The cap is applied after trimming, so a cut at 48 can leave a trailing dash.
  if (out.size() > 48) out.resize(48);
  return out;
}

std::string socket_file_name(std::string_view label) { return fmt::format("vakri-ctl-{}.sock", label); }

// An empty sanitized name still yields a path, with the file name "vakri-ctl-.sock".
tl::expected<std::filesystem::path, std::string> socket_path_for_name(std::string_view name) {
  auto dir = socket_dir();
  if (!dir) return tl::unexpected(dir.error());
  return *dir / socket_file_name(sanitize_session_name(name));
}

tl::expected<std::filesystem::path, std::string> socket_path_for_pid(std::uint32_t pid) {
  auto dir = socket_dir();
  if (!dir) return tl::unexpected(dir.error());
  return *dir / socket_file_name(std::to_string(pid));
}

LineResult read_line(int fd, std::string& buffer, std::string& line) {
  line.clear();
  for (;;) {
    auto lf = buffer.find('\n');
    if (lf != std::string::npos) {
      // The limit counts the line feed, so the longest accepted line is MAX_LINE_BYTES - 1 bytes
      // plus its LF.
      if (lf + 1 > MAX_LINE_BYTES) return {LineRead::TooLong, {}};
      // Bytes after the line feed stay in buffer for the next call.
      line.assign(buffer, 0, lf + 1);
      buffer.erase(0, lf + 1);
      break;
    }
    // This check runs before each read, so the buffer never passes the limit by more than one
    // chunk, and an unterminated line longer than the limit fails instead of waiting for more
    // data.
    if (buffer.size() > MAX_LINE_BYTES) return {LineRead::TooLong, {}};
    char chunk[READ_CHUNK];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {LineRead::Failed, base::os_error(errno)};
    }
    // At end of stream a final unterminated fragment is returned as a line; it is at most
    // MAX_LINE_BYTES because the size check ran before this read.
    if (n == 0) {
      if (buffer.empty()) return {LineRead::End, {}};
      // Emptying buffer makes a following call report End.
      line = std::move(buffer);
      buffer.clear();
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Validation covers the whole line, including its LF, and runs after the buffer has already
  // moved past it.
  if (!base::is_valid_utf8(line)) return {LineRead::Failed, "stream did not contain valid UTF-8"};
  return {LineRead::Line, {}};
}

tl::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::os_error(errno));
    }
    // A partial send advances the view, and the loop repeats until every byte is out.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<ControlResponse, std::string> send_request(const std::filesystem::path& socket,
                                                        const ControlMessage& message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(fmt::format("failed to connect: {}", base::os_error(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket.native();
  // sun_path must hold the path and its terminating NUL, so a path that exactly fills it is
  // refused too.
  if (p.size() >= sizeof addr.sun_path) {
    return tl::unexpected(fmt::format("failed to connect: {}", base::os_error(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(fmt::format("failed to connect: {}", base::os_error(errno)));
  }
  std::string line;
  line.reserve(128);
  line = message.to_json();
  line.push_back('\n');
  if (auto w = write_all(fd.get(), line); !w) return tl::unexpected(fmt::format("failed to write: {}", w.error()));
  // Half-closing marks the end of the request, so the peer reads end of stream after the one line,
  // while the read side stays open for the reply.
  if (::shutdown(fd.get(), SHUT_WR) != 0) {
    return tl::unexpected(fmt::format("failed to shutdown write: {}", base::os_error(errno)));
  }
  // SO_RCVTIMEO makes each blocked read give up after 30 seconds with an error, which read_line
  // reports as Failed.
  timeval tv{REPLY_TIMEOUT_MS / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string buffer, reply;
  // Only the first reply line is read; anything sent after it is dropped with the connection.
  auto r = read_line(fd.get(), buffer, reply);
  switch (r.status) {
    case LineRead::Failed:
      return tl::unexpected(fmt::format("failed to read response: {}", r.error));
    case LineRead::End:
      return tl::unexpected(std::string("empty response"));
    case LineRead::TooLong:
      // LINE_TOO_LONG is a runtime string, so its placeholder is filled through fmt::runtime.
      return tl::unexpected(fmt::format(fmt::runtime(LINE_TOO_LONG), MAX_LINE_BYTES));
    case LineRead::Line:
      break;
  }
  auto decoded = ControlResponse::from_json(reply);
  if (!decoded) return tl::unexpected(fmt::format("invalid response: {}", decoded.error()));
  return std::move(*decoded);
}

namespace {
// Want is the reply alternative expected in the response variant. take pulls the caller's value
// out of it, and take's return type becomes the success type.
template <typename Want, typename F>
auto typed(const std::filesystem::path& socket, ControlMessage msg, F take)
    -> tl::expected<decltype(take(std::declval<Want&>())), std::string> {
  auto r = send_request(socket, msg);
  if (!r) return tl::unexpected(r.error());
  if (auto* want = std::get_if<Want>(&r->kind)) return take(*want);
  if (auto* err = std::get_if<ErrorReply>(&r->kind)) return tl::unexpected(err->message);
  return tl::unexpected(std::string(UNEXPECTED_RESPONSE));
}
}  // namespace

tl::expected<nlohmann::json, std::string> query_policy(const std::filesystem::path& socket) {
  return typed<PolicyReply>(socket, ControlMessage{QueryPolicyRequest{}},
                            [](PolicyReply& r) { return std::move(r.policy); });
}

tl::expected<PolicyPatchResponse, std::string> send_patch(const std::filesystem::path& socket,
                                                          const PolicyPatch& patch) {
  return typed<PatchResultReply>(socket, ControlMessage{PatchRequest{patch}},
                                 [](PatchResultReply& r) { return std::move(r.result); });
}

tl::expected<std::string, std::string> terminate(const std::filesystem::path& socket) {
  return typed<AckReply>(socket, ControlMessage{TerminateRequest{}}, [](AckReply& r) { return std::move(r.message); });
}

tl::expected<ProcessResources, std::string> query_resources(const std::filesystem::path& socket) {
  return typed<ResourcesReply>(socket, ControlMessage{QueryResourcesRequest{}},
                               [](ResourcesReply& r) { return r.resources; });
}

}  // namespace vakri_sandbox::control
