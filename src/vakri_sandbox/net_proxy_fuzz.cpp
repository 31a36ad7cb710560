// Fuzz target for what a confined child sends the loopback proxy: HTTP
// request heads (CONNECT and plain HTTP in absolute form) and the SOCKS5
// handshake.
//
// The head parser is called directly and its result checked: the host it
// hands to the allow check must be a plain name or address, and the head
// forwarded upstream must end exactly once, so nothing the child sends can
// smuggle a second request past the check. The whole connection handler
// then serves the same bytes over a socket pair; the allow list admits only
// a loopback port that nobody listens on, so no input reaches the network.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "vakri_sandbox/net_proxy.h"

namespace {

namespace np = vakri_sandbox::net_proxy;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "net_proxy_fuzz: %s\n", what);
  std::abort();
}

bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

void check_head(std::string_view text) {
  auto end = text.find("\r\n\r\n");
  std::string_view head = end == std::string_view::npos ? text : text.substr(0, end + 4);
  auto req = np::parse_http_head(head);
  if (!req) return;
  if (!plain_host(req->host)) fail("request host is not a plain name or address");
  if (req->forward_head) {
    const std::string& fwd = *req->forward_head;
    if (fwd.find("\r\n\r\n") != fwd.size() - 4) fail("forwarded head does not end exactly once");
    if (fwd.find('\0') != std::string::npos) fail("forwarded head holds a NUL");
  }
}

void check_authority(std::string_view text) {
  // The head parser refuses NUL bytes before it gets here.
  if (text.find('\0') != std::string_view::npos) return;
  for (bool default_port : {false, true}) {
    auto a = np::parse_authority(text, default_port);
    if (a && !plain_host(a->first)) fail("authority host is not a plain name or address");
  }
}

void serve(std::string_view bytes) {
  static const auto allow = [] {
    auto a = std::make_shared<vakri_sandbox::SharedNetAllow>();
    a->entries = {"127.0.0.1:1", "[::1]:1"};
    return a;
  }();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("no socket pair");
  int size = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fds[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) fail("socket pair write failed");
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  np::ProxyOptions options;
  options.handshake_timeout = std::chrono::milliseconds(2000);
  np::handle_connection(fds[1], allow, options);  // closes fds[1]
  char sink[4096];
  while (::recv(fds[0], sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_head(text);
  check_authority(text);
  serve(text);
  return 0;
}
