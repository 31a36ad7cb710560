/*
 * Runs a loopback proxy that lets a sandboxed child reach only allow-listed hosts, speaking SOCKS5
 * and HTTP on the same port. start_instance binds the listener and runs accept_loop on a thread.
 * Each accepted socket gets a detached thread running handle_connection, which peeks the first
 * byte to choose the SOCKS or HTTP handler. Both handlers parse a target, check it with is_allowed
 * under a shared lock, dial it with connect_upstream and hand both sockets to tunnel. Stopping
 * sets a shared flag and connects once to wake accept(). A shared in-flight counter caps
 * concurrent connections across restarts.
 */
#include "vakri_sandbox/net_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"
#include "base/utf8.h"
#include "vakri_telemetry/lib.h"

namespace vakri_sandbox::net_proxy {
namespace {

constexpr std::string_view TARGET = "vakri_sandbox::net_proxy";
// Chunk size for reading an HTTP head; the head as a whole is capped by MAX_HEAD_BYTES.
constexpr std::size_t HEAD_READ = 1024;
constexpr std::size_t RELAY_BUFFER = 8192;

ProxyError os_failure(int e) { return ProxyError{e, base::os_error(e)}; }

// Thread names are cut to the kernel's 15 characters.
void name_thread(const char* name) {
  std::string cut(name);
  if (cut.size() > 15) cut.resize(15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Exactly n bytes, or nothing on a short read, an error or the time-out.
bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    // A zero return (the peer closed) fails just like an error or the receive time-out from
    // set_timeouts.
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Any connection makes a blocked accept() return so the loop sees its flag.
void wake(std::uint16_t port) {
  // Failures are ignored. The connection is closed at once, and accept_loop discards it after it
  // sees the stop flag.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  auto a = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

bool is_ip_literal(std::string_view host) {
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  // Only numeric address text passes; a name that would resolve to an address does not.
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Accepts one optional '+', then digits up to 65535. The limit is checked after each digit, so a
  // long digit string stops before the sum can overflow.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The first resolved address that accepts within the time limit; the error
// text is the last failure's.
tl::expected<int, std::string> connect_upstream(const std::string& host, std::uint16_t port,
                                                std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (is_ip_literal(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return tl::unexpected(std::string(rc == EAI_SYSTEM ? base::os_error(errno) : ::gai_strerror(rc)));
  std::string last = "no addresses";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The socket is non-blocking so each connect can be bounded by poll. One deadline spans all
    // addresses, so later addresses get whatever time remains.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::os_error(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = r == 0 ? 0 : errno;
    if (r != 0 && err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int pr;
      do {
        // A deadline that has already passed gives a zero timeout, which polls once and counts as
        // ETIMEDOUT.
        pr = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        err = ETIMEDOUT;
      } else {
        // Once poll reports the socket writable, SO_ERROR holds the outcome of the connect, with 0
        // meaning success.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      // Back to blocking mode for the relay. TCP_NODELAY sends small interactive writes
      // immediately.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(res);
      return fd;
    }
    last = base::os_error(err);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return tl::unexpected(last);
}

// Copies through a pipe with splice(), so relayed bytes never pass through
// user space; a tunnel then runs close to the speed of a direct loopback
// connection. Falls back to a plain buffer where splice is refused.
bool splice_relay(int from, int to) {
  // Returns false only when the very first splice from the source fails with EINVAL, before any
  // byte has moved, so relay can switch to recv and send. Any other ending returns true.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  bool started = false, fallback = false;
  for (;;) {
    ssize_t n = ::splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    // After data has moved, EINVAL ends the relay like any other error rather than switching to
    // the fallback.
    if (n < 0 && errno == EINVAL && !started) {
      fallback = true;
      break;
    }
    if (n <= 0) break;
    started = true;
    bool ok = true;
    // Everything just moved into the pipe is written out before the next read. A failed write to
    // the destination ends the relay.
    while (n > 0) {
      ssize_t m = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) {
        ok = false;
        break;
      }
      n -= m;
    }
    if (!ok) break;
  }
  ::close(p[0]);
  ::close(p[1]);
  return !fallback;
}

void relay(int from, int to) {
  if (!splice_relay(from, to)) {
    char buf[RELAY_BUFFER];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!write_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
  }
  // The other side learns that this direction has ended; the opposite
  // direction goes on until it ends by itself.
  ::shutdown(to, SHUT_WR);
}

// Relays both ways and closes the upstream once both directions are over;
// the client socket stays the caller's to close.
void tunnel(int client, int upstream) {
  // Zeroed timeouts disable the handshake time-outs, so an idle tunnel stays open.
  timeval none{};
  for (int fd : {client, upstream}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  // If the second thread cannot be created, std::system_error is swallowed and the upstream is
  // closed without relaying anything.
  try {
    // Client-to-upstream runs on its own thread while this thread carries upstream-to-client. Each
    // direction ends independently.
    std::thread up([client, upstream] {
      name_thread("vakri-proxy-up");
      relay(client, upstream);
    });
    relay(upstream, client);
    up.join();
  } catch (const std::system_error&) {
  }
  ::close(upstream);
}

// Each reply is ten bytes. The replies differ only in the second byte, and all report a zero bound
// address and port.
const char SOCKS_OK[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const char SOCKS_NOT_ALLOWED[] = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
const char SOCKS_HOST_UNREACHABLE[] = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};
const char SOCKS_UNSUPPORTED[] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

std::string_view bytes(const char (&b)[10]) { return std::string_view(b, sizeof b); }

void handle_socks(int client, const SharedNetAllow& allow, const ProxyOptions& options) {
  unsigned char hello[2];
  if (!read_exact(client, hello, 2)) return;
  // hello[1] is the number of offered methods. Method 0 (no authentication) must be among them;
  // otherwise the client gets the "no acceptable method" reply.
  std::string methods(hello[1], '\0');
  if (!methods.empty() && !read_exact(client, methods.data(), methods.size())) return;
  if (methods.find('\0') == std::string::npos) {
    write_all(client, std::string_view("\x05\xff", 2));
    return;
  }
  if (!write_all(client, std::string_view("\x05\x00", 2))) return;

  unsigned char req[4];
  if (!read_exact(client, req, 4)) return;
  // Only version 5 with command 1 (CONNECT) is served.
  if (req[0] != 5 || req[1] != 1) {
    write_all(client, bytes(SOCKS_UNSUPPORTED));
    return;
  }
  std::string host;
  bool ip = false;
  // Address type 1 is IPv4, 4 is IPv6 and 3 is a length-prefixed name. Any other type closes the
  // connection without a reply.
  if (req[3] == 1) {
    in_addr a{};
    if (!read_exact(client, &a, 4)) return;
    char text[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, &a, text, sizeof text);
    ip = true;
  } else if (req[3] == 4) {
    in6_addr a{};
    if (!read_exact(client, &a, 16)) return;
    char text[INET6_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET6, &a, text, sizeof text);
    ip = true;
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (!read_exact(client, &len, 1)) return;
    host.assign(len, '\0');
    if (len && !read_exact(client, host.data(), len)) return;
    // A name is matched as a name even when it spells an address.
    if (!base::is_valid_utf8(host)) return;
  } else {
    return;
  }
  unsigned char pb[2];
  if (!read_exact(client, pb, 2)) return;
  // The port arrives high byte first: bytes 0x01 0xBB give 443.
  std::uint16_t port = static_cast<std::uint16_t>((pb[0] << 8) | pb[1]);

  // ip tells is_allowed to match the host as an address literal. Names are matched by their text
  // only.
  if (!is_allowed(allow, host, port, ip)) {
    write_all(client, bytes(SOCKS_NOT_ALLOWED));
    return;
  }
  auto up = connect_upstream(host, port, options.handshake_timeout);
  if (!up) {
    vakri_telemetry::warn(TARGET, fmt::format("net proxy: upstream connect to {}:{} failed: {}", host, port, up.error()));
    write_all(client, bytes(SOCKS_HOST_UNREACHABLE));
    return;
  }
  if (!write_all(client, bytes(SOCKS_OK))) {
    ::close(*up);
    return;
  }
  vakri_telemetry::debug(TARGET, fmt::format("net proxy: tunnel open to {}:{}", host, port));
  tunnel(client, *up);
}

void handle_http(int client, const SharedNetAllow& allow, const ProxyOptions& options) {
  // The whole head must arrive within handshake_timeout, not just each single read. Each recv is
  // also bounded by the socket timeout set in handle_connection.
  const auto started = std::chrono::steady_clock::now();
  std::string buf;
  buf.reserve(HEAD_READ);
  std::size_t end = std::string::npos;
  for (;;) {
    if (std::chrono::steady_clock::now() - started >= options.handshake_timeout) {
      write_error_reply(client, "400 Bad Request", "");
      return;
    }
    char chunk[HEAD_READ];
    ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_error_reply(client, "400 Bad Request", "");
      return;
    }
    std::size_t before = buf.size();
    buf.append(chunk, static_cast<std::size_t>(n));
    // The search starts three bytes before the new data, so a terminator split across reads, such
    // as "\r\n\r" followed by "\n", is still found.
    std::size_t from = before >= 3 ? before - 3 : 0;
    end = buf.find("\r\n\r\n", from);
    if (end != std::string::npos) break;
    // The cap applies only while no terminator has been found.
    if (buf.size() > MAX_HEAD_BYTES) {
      write_error_reply(client, "400 Bad Request", "");
      return;
    }
  }
  const std::size_t head_len = end + 4;
  auto req = parse_http_head(std::string_view(buf).substr(0, head_len));
  if (!req) {
    write_error_reply(client, "400 Bad Request", "");
    return;
  }
  if (!is_allowed(allow, req->host, req->port, is_ip_literal(req->host))) {
    write_error_reply(client, "403 Forbidden",
                      fmt::format("{}:{} is not in the sandbox's net_allow list\n", req->host, req->port));
    return;
  }
  auto up = connect_upstream(req->host, req->port, options.handshake_timeout);
  if (!up) {
    vakri_telemetry::warn(TARGET,
                          fmt::format("net proxy: upstream connect to {}:{} failed: {}", req->host, req->port, up.error()));
    write_error_reply(client, "502 Bad Gateway", "");
    return;
  }
  // A plain HTTP request sends its rewritten head upstream, and the upstream's answer is relayed
  // unchanged. CONNECT gets its 200 reply from the proxy itself.
  bool ok = req->forward_head ? write_all(*up, *req->forward_head)
                              : write_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
  // Bytes the client sent after the head in the same reads, such as a body or a TLS hello, go
  // upstream before the tunnel starts.
  std::string_view early = std::string_view(buf).substr(head_len);
  if (ok && !early.empty()) ok = write_all(*up, early);
  if (!ok) {
    ::close(*up);
    return;
  }
  vakri_telemetry::debug(TARGET, fmt::format("net proxy: http tunnel open to {}:{}", req->host, req->port));
  tunnel(client, *up);
}

void accept_loop(int listener, SharedNetAllowRef allow, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<std::size_t>> in_flight, ProxyOptions options) {
  name_thread("vakri-net-proxy");
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Other accept errors end the loop, which then closes the listener.
      if (errno == ECONNABORTED || errno == EINTR) continue;
      break;
    }
    // The flag is checked after accept returns, so the wake connection from stop or restart is
    // closed here and ends the loop.
    if (stop->load()) {
      ::close(fd);
      break;
    }
    // Only this thread raises the count, and each worker lowers it when it finishes. Connections
    // over the cap are closed without any reply.
    if (in_flight->load() >= MAX_IN_FLIGHT) {
      vakri_telemetry::warn(TARGET, fmt::format("net proxy: {} connections in flight, shedding", MAX_IN_FLIGHT));
      ::close(fd);
      continue;
    }
    in_flight->fetch_add(1);
    try {
      std::thread([fd, allow, in_flight, options] {
        name_thread("vakri-proxy-conn");
        // Release lowers the count however handle_connection returns.
        struct Release {
          std::atomic<std::size_t>& n;
          ~Release() { n.fetch_sub(1); }
        } release{*in_flight};
        handle_connection(fd, allow, options);
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      in_flight->fetch_sub(1);
    }
    // Rechecked after spawning so the loop ends before blocking in accept again.
    if (stop->load()) break;
  }
  ::close(listener);
}

}  // namespace

// ---------------------------------------------------------------- server

tl::expected<NetProxy, ProxyError> start_instance(std::uint16_t port, SharedNetAllowRef allow, ProxyOptions options,
                                                  std::shared_ptr<std::atomic<std::size_t>> in_flight) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(os_failure(errno));
  int one = 1;
  // Lets a restart rebind while connections of the old instance linger.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return tl::unexpected(os_failure(e));
  }
  // getsockname reports the port the kernel chose when port is 0.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int e = errno;
    ::close(fd);
    return tl::unexpected(os_failure(e));
  }
  NetProxy p;
  p.port_ = ntohs(bound.sin_port);
  p.stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  // A restart passes the old counter, so connections still running count against the new
  // instance's cap.
  p.in_flight_ = in_flight ? std::move(in_flight) : std::make_shared<std::atomic<std::size_t>>(0);
  p.options_ = options;
  try {
    // The listener now belongs to accept_loop, which closes it when the loop ends.
    p.accept_thread_ = std::thread(accept_loop, fd, std::move(allow), p.stop_requested_, p.in_flight_, options);
  } catch (const std::system_error& e) {
    ::close(fd);
    return tl::unexpected(ProxyError{e.code().value(), e.what()});
  }
  vakri_telemetry::debug(TARGET, fmt::format("net proxy listening on 127.0.0.1:{}", p.port_));
  return p;
}

tl::expected<NetProxy, ProxyError> start_on_port(std::uint16_t port, SharedNetAllowRef allow, ProxyOptions options) {
  return start_instance(port, std::move(allow), options, nullptr);
}

tl::expected<NetProxy, ProxyError> start_proxy(SharedNetAllowRef allow, ProxyOptions options) {
  return start_on_port(0, std::move(allow), options);
}

// Stops the old accept loop and waits for it. It then tries to bind the same port RESTART_ATTEMPTS
// times, sleeping RESTART_BACKOFF_STEP × attempt between tries. Connections already open continue
// on their own threads.
tl::expected<NetProxy, ProxyError> restart_on_port(NetProxy old, SharedNetAllowRef allow) {
  const std::uint16_t port = old.port_;
  const ProxyOptions options = old.options_;
  auto in_flight = old.in_flight_;
  if (old.stop_requested_) old.stop_requested_->store(true);
  // The wake makes accept return, so the old loop reads the flag and closes its listener before
  // the port is bound again.
  wake(port);
  if (old.accept_thread_.joinable()) old.accept_thread_.join();
  old.stop_requested_.reset();  // nothing left for its destructor to stop
  ProxyError last;
  for (int attempt = 1; attempt <= RESTART_ATTEMPTS; ++attempt) {
    auto p = start_instance(port, allow, options, in_flight);
    if (p) return p;
    last = p.error();
    std::this_thread::sleep_for(RESTART_BACKOFF_STEP * attempt);
  }
  return tl::unexpected(last);
}

// The moved-from object is left with a null flag and a non-joinable thread, so its destructor's
// stop does nothing.
NetProxy::NetProxy(NetProxy&& other) noexcept
    : stop_requested_(std::move(other.stop_requested_)),
      in_flight_(std::move(other.in_flight_)),
      accept_thread_(std::move(other.accept_thread_)),
      port_(other.port_),
      options_(other.options_) {}

NetProxy& NetProxy::operator=(NetProxy&& other) noexcept {
  if (this != &other) {
    // Stops the instance this object held before it takes over the other's.
    stop();
    stop_requested_ = std::move(other.stop_requested_);
    in_flight_ = std::move(other.in_flight_);
    accept_thread_ = std::move(other.accept_thread_);
    port_ = other.port_;
    options_ = other.options_;
  }
  return *this;
}

NetProxy::~NetProxy() { stop(); }

// Repeated calls are harmless because the flag pointer is reset after its first use. The thread is
// detached rather than joined, so stop does not wait; the loop ends on the wake connection and
// closes the listener itself.
void NetProxy::stop() {
  if (stop_requested_) {
    stop_requested_->store(true);
    wake(port_);
    stop_requested_.reset();
  }
  if (accept_thread_.joinable()) accept_thread_.detach();
}

std::string http_proxy_url(const NetProxy& proxy) { return fmt::format("http://127.0.0.1:{}", proxy.port()); }
// The socks5h scheme asks clients to pass names to the proxy unresolved, so name entries in the
// allow list apply.
std::string socks_proxy_url(const NetProxy& proxy) { return fmt::format("socks5h://127.0.0.1:{}", proxy.port()); }

// ---------------------------------------------------------------- one connection

void write_error_reply(int client, std::string_view status, std::string_view body) {
  // The exact Content-Length and "Connection: close" let the client read the whole refusal before
  // handle_connection closes the socket.
  write_all(client, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                status, body.size(), body));
}

void handle_connection(int client, SharedNetAllowRef allow, ProxyOptions options) {
  // The handshake time-out bounds every read and write until tunnel clears it.
  set_timeouts(client, options.handshake_timeout);
  char first = 0;
  ssize_t n;
  do {
    // MSG_PEEK leaves the byte for the handler to read. A 5 (the SOCKS version) selects SOCKS and
    // anything else HTTP. If the client closes or times out first, nothing is sent.
    n = ::recv(client, &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    if (first == 5) handle_socks(client, *allow, options);
    else handle_http(client, *allow, options);
  }
  // Closing with unread request bytes would reset the connection and could
  // destroy a refusal the client has not read yet: end our side first and
  // drain briefly what the client still sends.
  ::shutdown(client, SHUT_WR);
  timeval drain{0, 500000};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &drain, sizeof drain);
  char sink[4096];
  // The drain stops after 256 KiB, at end of stream, on an error, or after 0.5 s without data.
  for (std::size_t total = 0; total < (1u << 18);) {
    ssize_t r = ::recv(client, sink, sizeof sink, 0);
    if (r <= 0) break;
    total += static_cast<std::size_t>(r);
  }
  ::close(client);
}

std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view a, bool allow_default_port) {
  // A bracketed host must be a valid IPv6 literal and is returned without its brackets.
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(a.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return std::nullopt;
    std::string_view rest = a.substr(close + 1);
    if (rest.empty()) {
      if (!allow_default_port) return std::nullopt;
      // Port 80 is assumed only when allow_default_port is set (absolute URLs), never for CONNECT.
      return std::make_pair(host, std::uint16_t{80});
    }
    if (rest.front() != ':') return std::nullopt;
    auto port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    return std::make_pair(host, *port);
  }
  std::string_view host = a;
  std::optional<std::uint16_t> port;
  // The last colon separates the port. An unbracketed IPv6 host such as "::1:80" keeps colons in
  // its host part and fails the character check below.
  auto colon = a.rfind(':');
  if (colon != std::string_view::npos) {
    if (colon == 0) return std::nullopt;
    host = a.substr(0, colon);
    port = parse_port(a.substr(colon + 1));
    if (!port) return std::nullopt;
  } else {
    if (!allow_default_port) return std::nullopt;
    port = 80;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return std::nullopt;
  }
  return std::make_pair(std::string(host), *port);
}

std::optional<ParsedRequest> parse_http_head(std::string_view head) {
  // The head must be valid UTF-8 and end in a blank line. Any stray CR, LF, NUL, or an empty line
  // inside it rejects the whole request.
  if (!base::is_valid_utf8(head)) return std::nullopt;
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return std::nullopt;
  head.remove_suffix(4);
  std::vector<std::string_view> lines;
  for (;;) {
    auto crlf = head.find("\r\n");
    lines.push_back(head.substr(0, crlf));
    if (crlf == std::string_view::npos) break;
    head.remove_prefix(crlf + 2);
  }
  for (auto l : lines) {
    if (l.empty() || l.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return std::nullopt;
  }
  // Each header needs a non-empty name before its colon, with no space or tab in that name.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (lines[i].substr(0, colon).find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  }
  std::string_view rl = lines[0];
  auto s1 = rl.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  auto s2 = rl.find(' ', s1 + 1);
  // The request line must contain exactly two spaces, separating method, target and version.
  if (s2 == std::string_view::npos || rl.find(' ', s2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view method = rl.substr(0, s1), target = rl.substr(s1 + 1, s2 - s1 - 1), version = rl.substr(s2 + 1);
  if (method.empty() || target.empty() || !version.starts_with("HTTP/1.")) return std::nullopt;

  if (method == "CONNECT") {
    auto a = parse_authority(target, false);
    if (!a) return std::nullopt;
    return ParsedRequest{a->first, a->second, std::nullopt};
  }
  auto sep = target.find("://");
  if (sep == std::string_view::npos || lower(target.substr(0, sep)) != "http") return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  auto a = parse_authority(authority, true);
  if (!a) return std::nullopt;
  std::string path(auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end));
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty()) path = "/";
  else if (path.front() == '?') path.insert(0, "/");

  // Host is rebuilt from the target's authority as the client wrote it. The client's Host,
  // Connection, Keep-Alive and Proxy-* headers are dropped. "Connection: close" is added so each
  // upstream connection carries this one request.
  std::string fwd = fmt::format("{} {} {}\r\nHost: {}\r\n", method, path, version, authority);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string name = lower(lines[i].substr(0, lines[i].find(':')));
    if (name == "host" || name == "connection" || name == "keep-alive" || name.starts_with("proxy-")) continue;
    fwd.append(lines[i]);
    fwd.append("\r\n");
  }
  fwd.append("Connection: close\r\n\r\n");
  return ParsedRequest{a->first, a->second, std::move(fwd)};
}

// ---------------------------------------------------------------- allow list

std::pair<std::string, PortSpec> split_host_port(std::string_view entry) {
  // Surrounding whitespace is trimmed; an all-blank entry yields an empty host.
  auto b = entry.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {std::string(), PortSpec{}};
  entry = entry.substr(b, entry.find_last_not_of(" \t\r\n\v\f") - b + 1);
  auto port_spec = [](std::string_view text) {
    auto p = parse_port(text);
    // An unparsable port yields an Invalid spec rather than being ignored.
    return p ? PortSpec{PortSpec::Kind::Exact, *p} : PortSpec{PortSpec::Kind::Invalid, 0};
  };
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close != std::string_view::npos) {
      std::string host(entry.substr(1, close - 1));
      std::string_view rest = entry.substr(close + 1);
      // A bracketed host without a port keeps the default PortSpec. Anything other than ":port"
      // after the bracket is Invalid.
      if (rest.empty()) return {host, PortSpec{}};
      if (rest.front() == ':') return {host, port_spec(rest.substr(1))};
      return {host, PortSpec{PortSpec::Kind::Invalid, 0}};
    }
  }
  // Exactly one colon splits host and port. Several colons, as in a bare IPv6 literal, or none
  // keep the whole entry as the host with the default PortSpec.
  auto colons = std::count(entry.begin(), entry.end(), ':');
  if (colons == 1) {
    auto c = entry.find(':');
    return {std::string(entry.substr(0, c)), port_spec(entry.substr(c + 1))};
  }
  return {std::string(entry), PortSpec{}};
}

bool host_matches(std::string_view host, std::uint16_t port, const std::vector<std::string>& entries) {
  const std::string h = lower(host);
  for (const auto& e : entries) {
    auto [pattern, spec] = split_host_port(e);
    // Matching is case-insensitive. "*" matches every host. "*.example.org" matches
    // "a.example.org" but not "example.org", since at least one character must precede the dot.
    if (!spec.admits(port)) continue;
    const std::string p = lower(pattern);
    if (p == "*" || p == h) return true;
    if (p.starts_with("*.")) {
      std::string_view suffix = std::string_view(p).substr(1);  // ".rest"
      if (h.size() > suffix.size() && std::string_view(h).ends_with(suffix)) return true;
    }
  }
  return false;
}

bool ip_matches(std::string_view host, std::uint16_t port, const std::vector<std::string>& entries) {
  // An entry that names the literal as text matches first. Otherwise each named entry is resolved
  // in the address's family and matches when any result equals the address. These lookups run
  // while is_allowed holds the shared lock.
  if (host_matches(host, port, entries)) return true;
  std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  int family = 0;
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) family = AF_INET;
  else if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) family = AF_INET6;
  else return false;
  for (const auto& e : entries) {
    auto [pattern, spec] = split_host_port(e);
    if (!spec.admits(port)) continue;
    if (pattern == "*") return true;
    // Wildcards, literals and empty patterns are not looked up.
    if (pattern.starts_with("*.") || is_ip_literal(pattern) || pattern.empty()) continue;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(pattern.c_str(), nullptr, &hints, &res) != 0) continue;
    bool hit = false;
    for (addrinfo* ai = res; ai && !hit; ai = ai->ai_next) {
      if (family == AF_INET && ai->ai_family == AF_INET) {
        hit = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == a4.s_addr;
      } else if (family == AF_INET6 && ai->ai_family == AF_INET6) {
        hit = std::memcmp(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, &a6, sizeof a6) == 0;
      }
    }
    ::freeaddrinfo(res);
    if (hit) {
      vakri_telemetry::debug(TARGET, fmt::format("net proxy: IP {} matched via DNS resolution of {}", host, pattern));
      return true;
    }
  }
  return false;
}

bool is_allowed(const SharedNetAllow& allow, std::string_view host, std::uint16_t port, bool is_ip_literal) {
  bool ok;
  {
    // The shared lock lets many connections check at once; logging happens after it is released.
    std::shared_lock guard(allow.lock);
    ok = is_ip_literal ? ip_matches(host, port, allow.entries) : host_matches(host, port, allow.entries);
  }
  const char* kind = is_ip_literal ? "ip" : "hostname";
  if (ok) vakri_telemetry::debug(TARGET, fmt::format("net proxy: ALLOWED {} {}:{}", kind, host, port));
  else vakri_telemetry::warn(TARGET, fmt::format("net proxy: BLOCKED {} {}:{} \u2014 not in allowlist", kind, host, port));
  return ok;
}

}  // namespace vakri_sandbox::net_proxy
