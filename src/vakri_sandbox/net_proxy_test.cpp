#include "vakri_sandbox/net_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace vakri_sandbox::net_proxy {
namespace {

// ---------------------------------------------------------------- helpers

int connect_to(std::uint16_t port) {
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. A failed
  // connect still hands back the fd, and the reads that follow then fail.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A hung proxy fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// send may write only part of the buffer, so the loop resends the rest. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would kill the test binary. If ASSERT_GT
// fails, it leaves only this helper, not the calling test.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Each recv asks for at most the bytes still missing, so nothing past n is consumed and later
// bytes stay for the next read. A short result means the peer closed the connection or the 10 s
// receive timeout ran out.
std::string read_n(int fd, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Ends on close, error or the receive timeout set by connect_to. A proxy that never closes
// therefore yields what arrived, after a 10 s stall, instead of hanging the test.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// A one-connection upstream on 127.0.0.1: hands the accepted socket to
// `serve` on its own thread.
class Upstream {
 public:
  // sin_port stays zero from the value-initialised address, so the kernel picks a free port, and
  // getsockname reads that port back.
  explicit Upstream(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Accepts exactly one connection. A second connection to this port is never served.
    thread_ = std::thread([this, serve] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  // Shutting the listener down wakes an accept that is still blocked when no client ever came, so
  // the join returns. If serve is running, the join waits for it to return, which needs the peer
  // to close first.
  ~Upstream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends each chunk back as it arrives until the peer half-closes or closes; send failures are
// ignored.
void echo(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  }
}

SharedNetAllowRef allow_list(std::vector<std::string> entries) {
  auto a = std::make_shared<SharedNetAllow>();
  a->entries = std::move(entries);
  return a;
}

// Uses start_proxy, so every test gets its own kernel-chosen port.
NetProxy start(SharedNetAllowRef allow, ProxyOptions options = {}) {
  auto p = start_proxy(std::move(allow), options);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return std::move(*p);
}

// Waits for the proxy to pick up connections; bounded so a fault fails.
void wait_in_flight(const NetProxy& p, std::size_t n) {
  // Polls every 5 ms for at most 2000 rounds, about 10 s, because handler threads update the
  // counter asynchronously.
  for (int i = 0; i < 2000 && p.in_flight() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(p.in_flight(), n);
}

// ---------------------------------------------------------------- allow list

TEST(NetAllow, EntrySyntax) {
  using K = PortSpec::Kind;
  // Entries are trimmed, and a port must be decimal up to 65535, with an optional leading '+'.
  // Brackets are stripped from IPv6 literals. A bare "::1" is not split at its colons, and an
  // unclosed "[" is kept whole as the host.
  const std::pair<const char*, std::pair<std::string, PortSpec>> cases[] = {
      {"example.com", {"example.com", {K::Any, 0}}},
      {"  example.com:443 ", {"example.com", {K::Exact, 443}}},
      {"example.com:+80", {"example.com", {K::Exact, 80}}},
      {"example.com:", {"example.com", {K::Invalid, 0}}},
      {"example.com:http", {"example.com", {K::Invalid, 0}}},
      {"example.com:65536", {"example.com", {K::Invalid, 0}}},
      {"example.com:+", {"example.com", {K::Invalid, 0}}},
      {"[::1]", {"::1", {K::Any, 0}}},
      {"[::1]:8080", {"::1", {K::Exact, 8080}}},
      {"[::1]x", {"::1", {K::Invalid, 0}}},
      {"::1", {"::1", {K::Any, 0}}},
      {"[::1", {"[::1", {K::Any, 0}}},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(split_host_port(entry), want) << entry;
}

TEST(NetAllow, TextualMatching) {
  struct Case {
    std::vector<std::string> entries;
    const char* host;
    std::uint16_t port;
    bool want;
  };
  // An entry with an Invalid port never matches, not even on port 80 for "http". Case is ignored,
  // and entries are trimmed while the requested host is not. "*.x" matches any deeper label suffix
  // but not x itself, and it works on dotted addresses too. One matching entry out of several is
  // enough.
  const Case cases[] = {
      {{}, "example.com", 80, false},
      {{"*"}, "anything.test", 1, true},
      {{"*:443"}, "anything.test", 443, true},
      {{"*:443"}, "anything.test", 80, false},
      {{"example.com:http"}, "example.com", 80, false},
      {{"example.com:"}, "example.com", 443, false},
      {{"EXAMPLE.com"}, "example.COM", 80, true},
      {{"  example.com  "}, "example.com", 80, true},
      {{"example.com"}, " example.com", 80, false},
      {{"*.example.com"}, "a.b.example.com", 80, true},
      {{"*.example.com"}, "example.com", 80, false},
      {{"*.example.com"}, "xexample.com", 80, false},
      {{"*.5"}, "10.0.0.5", 80, true},
      {{"other.test", "example.com:8080"}, "example.com", 8080, true},
      {{"[::1]:8080"}, "::1", 8080, true},
      {{"[::1]:8080"}, "::1", 8081, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_matches(c.host, c.port, c.entries), c.want) << c.host << ":" << c.port;
}

TEST(NetAllow, IpLiteralThroughResolution) {
  // "localhost" resolves through /etc/hosts, which works without a network.
  EXPECT_TRUE(ip_matches("127.0.0.1", 80, {"localhost"}));
  EXPECT_TRUE(ip_matches("127.0.0.1", 80, {"localhost:80"}));
  EXPECT_FALSE(ip_matches("127.0.0.1", 81, {"localhost:80"}));
  // Wildcard entries and other addresses do not make an address match, and a name that fails to
  // resolve simply does not match.
  EXPECT_FALSE(ip_matches("127.0.0.1", 80, {"*.localhost", "127.0.0.2", "no-such-host.invalid"}));
  EXPECT_TRUE(ip_matches("127.0.0.1", 80, {"*"}));
  // Only a host that parses as an IP address goes through name resolution.
  EXPECT_FALSE(ip_matches("not-an-ip", 80, {"localhost"}));

  // The is_ip_literal flag chooses between the resolving match and the textual match.
  auto list = allow_list({"localhost"});
  EXPECT_TRUE(is_allowed(*list, "127.0.0.1", 80, true));
  // A name that spells an address is matched as a name only.
  EXPECT_FALSE(is_allowed(*list, "127.0.0.1", 80, false));
}

// ---------------------------------------------------------------- request heads

TEST(ProxyHead, Authorities) {
  using R = std::optional<std::pair<std::string, std::uint16_t>>;
  // The port defaults to 80 only when the flag allows it. Brackets must hold a valid IPv6 literal,
  // and unbracketed IPv6 is refused. An empty host or port, a lone '+', a port over 65535, spaces
  // and userinfo are all refused.
  const std::tuple<const char*, bool, R> cases[] = {
      {"example.com:8080", false, R({"example.com", 8080})},
      {"example.com", true, R({"example.com", 80})},
      {"example.com", false, std::nullopt},
      {"[::1]:443", false, R({"::1", 443})},
      {"[::1]", true, R({"::1", 80})},
      {"[::1]", false, std::nullopt},
      {"[::1]x", true, std::nullopt},
      {"[nope]:1", true, std::nullopt},
      {"::1", true, std::nullopt},
      {":80", true, std::nullopt},
      {"a:", true, std::nullopt},
      {"a:+", true, std::nullopt},
      {"a:+7", true, R({"a", 7})},
      {"a:65536", true, std::nullopt},
      {"a b:80", true, std::nullopt},
      {"user@host:80", true, std::nullopt},
  };
  for (const auto& [text, def, want] : cases) EXPECT_EQ(parse_authority(text, def), want) << text;
}

TEST(ProxyHead, PlainRequestsAreRewritten) {
  // The target becomes origin form, with "/" when the path is empty; the query is kept and the
  // fragment dropped. Host is rebuilt from the URI, keeping its case. The proxy-only headers,
  // Keep-Alive and Connection are dropped regardless of case. The other headers keep their order,
  // and Connection: close is appended last.
  auto r = parse_http_head(
      "GET http://Example.com:8080?q=1#frag HTTP/1.1\r\nHost: wrong\r\nProxy-Authorization: Basic x\r\n"
      "PROXY-CONNECTION: keep\r\nkeep-alive: 1\r\nConnection: keep-alive\r\nAccept: */*\r\nX-A: b\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->host, "Example.com");
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->forward_head,
            "GET /?q=1 HTTP/1.1\r\nHost: Example.com:8080\r\nAccept: */*\r\nX-A: b\r\nConnection: close\r\n\r\n");

  // The scheme is matched without regard to case, and HTTP/1.0 is accepted. With no port in the
  // URI, the port is 80 and the Host line carries no port.
  auto plain = parse_http_head("POST HTTP://h.test/a/b HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->port, 80);
  EXPECT_EQ(plain->forward_head, "POST /a/b HTTP/1.0\r\nHost: h.test\r\nConnection: close\r\n\r\n");

  // CONNECT gives no forward_head, and its Host header does not affect the destination.
  auto connect = parse_http_head("CONNECT [::1]:443 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(connect.has_value());
  EXPECT_EQ(*connect, (ParsedRequest{"::1", 443, std::nullopt}));

  // Refused are: any scheme but http, origin-form targets, versions other than 1.0 and 1.1, a
  // doubled space, header lines without a colon or with an empty or spaced name, a bare LF in a
  // value, bytes after the terminating blank line, and non-ASCII in the host.
  for (const char* bad : {
           "CONNECT example.com HTTP/1.1\r\n\r\n",          // no port
           "connect example.com:443 HTTP/1.1\r\n\r\n",      // not an http URI then
           "GET https://example.com/ HTTP/1.1\r\n\r\n",
           "GET /relative HTTP/1.1\r\n\r\n",
           "GET http://example.com/ HTTP/2\r\n\r\n",
           "GET  http://example.com/ HTTP/1.1\r\n\r\n",
           "GET http://example.com/ HTTP/1.1\r\nNoColon\r\n\r\n",
           "GET http://example.com/ HTTP/1.1\r\n:empty\r\n\r\n",
           "GET http://example.com/ HTTP/1.1\r\nBad Name: x\r\n\r\n",
           "GET http://example.com/ HTTP/1.1\r\nA: b\nc\r\n\r\n",
           "GET http://example.com/ HTTP/1.1\r\n\r\n\r\n",
           "GET http://ex\xff.com/ HTTP/1.1\r\n\r\n",
       }) {
    EXPECT_FALSE(parse_http_head(bad).has_value()) << bad;
  }
}

// ---------------------------------------------------------------- the server

TEST(NetProxyServer, RefusalsAndReplies) {
  auto proxy = start(allow_list({}));
  EXPECT_GT(proxy.port(), 0);
  EXPECT_EQ(http_proxy_url(proxy), "http://127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(socks_proxy_url(proxy), "socks5h://127.0.0.1:" + std::to_string(proxy.port()));

  // The 403 body names the destination as host:port, and Content-Length is its exact size.
  const std::string body = "example.com:80 is not in the sandbox's net_allow list\n";
  int c = connect_to(proxy.port());
  send_all(c, "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(read_to_end(c), "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::close(c);

  // Head-parse failures get a 400 with an empty body.
  c = connect_to(proxy.port());
  send_all(c, "GET https://example.com/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_to_end(c),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ::close(c);

  // Each pair holds raw SOCKS5 request bytes and the complete reply expected before the proxy
  // closes. The last request is cut short, so only the two-byte greeting reply arrives.
  const std::pair<std::string, std::string> socks[] = {
      {std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
      {std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
      {std::string("\x05\x01\x00\x05\x01\x00\x03\x0b" "example.com" "\x01\xbb", 21),
       std::string("\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
      {std::string("\x05\x01\x00\x05\x01\x00\x05", 7), std::string("\x05\x00", 2)},
  };
  for (const auto& [request, reply] : socks) {
    c = connect_to(proxy.port());
    send_all(c, request);
    EXPECT_EQ(read_to_end(c), reply);
    ::close(c);
  }
}

TEST(NetProxyServer, ConnectTunnelsBothWays) {
  Upstream up(echo);
  auto proxy = start(allow_list({"127.0.0.1:" + std::to_string(up.port())}));
  int c = connect_to(proxy.port());
  // Early data after the head reaches the upstream after the 200 line.
  send_all(c, "CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n\r\nearly");
  const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  EXPECT_EQ(read_n(c, ok.size()), ok);
  EXPECT_EQ(read_n(c, 5), "early");
  // 300000 bytes is more than the socket buffers hold. The writer runs on its own thread so that
  // reading and writing can overlap without both sides blocking.
  const std::string big(300000, 'x');
  // The half-close tells the proxy the client is done sending while the tunnel still carries the
  // echo back.
  std::thread writer([&] { send_all(c, big); ::shutdown(c, SHUT_WR); });
  // The client's half-close still lets the echoed rest come back.
  EXPECT_EQ(read_to_end(c), big);
  writer.join();
  ::close(c);
}

TEST(NetProxyServer, SocksAndPlainHttpReachAllowedUpstreams) {
  {
    Upstream up(echo);
    auto proxy = start(allow_list({"127.0.0.1"}));
    int c = connect_to(proxy.port());
    // IPv4 SOCKS5 request. The upstream port is appended as two bytes, high byte first.
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req.push_back(static_cast<char>(up.port() >> 8));
    req.push_back(static_cast<char>(up.port() & 0xff));
    send_all(c, req);
    EXPECT_EQ(read_n(c, 12), std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
    send_all(c, "ping");
    EXPECT_EQ(read_n(c, 4), "ping");
    ::close(c);
  }
  {
    std::string seen;
    // Reads one byte at a time and stops right after "body". It never waits for more data or for a
    // close that comes only after it replies.
    auto up = std::make_unique<Upstream>([&](int fd) {
      std::string head;
      while (head.find("\r\n\r\nbody") == std::string::npos) {
        std::string part = read_n(fd, 1);
        if (part.empty()) break;
        head += part;
      }
      seen = head;
      send_all(fd, "HTTP/1.0 200 OK\r\n\r\nhello");
    });
    const std::uint16_t up_port = up->port();
    // An entry without a port admits any port, so the varying upstream port needs no update to the
    // list.
    auto proxy = start(allow_list({"localhost"}));
    int c = connect_to(proxy.port());
    send_all(c, "POST http://localhost:" + std::to_string(up_port) +
                    "/p?x HTTP/1.1\r\nProxy-Authorization: Basic c2VjcmV0\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(read_to_end(c), "HTTP/1.0 200 OK\r\n\r\nhello");
    ::close(c);
    // Destroying the Upstream joins its thread, so `seen` is fully written before it is compared.
    up.reset();
    // Proxy-Authorization is gone, Content-Length is kept, and the body follows the rewritten head
    // unchanged.
    EXPECT_EQ(seen, "POST /p?x HTTP/1.1\r\nHost: localhost:" + std::to_string(up_port) +
                        "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  }
}

TEST(NetProxyServer, UpstreamFailureAnswers) {
  // A port that nothing listens on: bind one, then free it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t dead = ntohs(a.sin_port);
  ::close(probe);

  // The destination passes the allow check, so only the failing connect produces the answer.
  auto proxy = start(allow_list({"127.0.0.1"}));
  int c = connect_to(proxy.port());
  send_all(c, "CONNECT 127.0.0.1:" + std::to_string(dead) + " HTTP/1.1\r\n\r\n");
  // An upstream connect failure on an HTTP request gets a 502 with an empty body.
  EXPECT_EQ(read_to_end(c),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ::close(c);

  c = connect_to(proxy.port());
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req.push_back(static_cast<char>(dead >> 8));
  req.push_back(static_cast<char>(dead & 0xff));
  send_all(c, req);
  // The greeting reply comes first, then a failure reply, and then the proxy closes.
  EXPECT_EQ(read_to_end(c), std::string("\x05\x00\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  ::close(c);
}

TEST(NetProxyServer, HandshakeLimits) {
  // The 200 ms handshake timeout makes the silent and incomplete clients below end quickly.
  auto proxy = start(allow_list({"*"}), ProxyOptions{std::chrono::milliseconds(200)});
  // Silent client: closed without a byte.
  int c = connect_to(proxy.port());
  EXPECT_EQ(read_to_end(c), "");
  ::close(c);

  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // A head without its blank line gets a 400 once the deadline passes.
  c = connect_to(proxy.port());
  send_all(c, "GET http://example.com/ HTTP/1.1\r\n");
  EXPECT_EQ(read_to_end(c), bad_request);
  ::close(c);

  // A head that grows past MAX_HEAD_BYTES without ending is refused with the same 400.
  c = connect_to(proxy.port());
  send_all(c, "GET http://example.com/ HTTP/1.1\r\nX: " + std::string(MAX_HEAD_BYTES, 'a'));
  EXPECT_EQ(read_to_end(c), bad_request);
  ::close(c);
}

TEST(NetProxyServer, SixtyFifthConnectionIsShedAndRestartKeepsCounting) {
  auto proxy = start(allow_list({}));
  std::vector<int> held;
  // The held clients send nothing, so each keeps a handler busy for the default 30 s handshake
  // timeout, longer than the test.
  for (std::size_t i = 0; i < MAX_IN_FLIGHT; ++i) held.push_back(connect_to(proxy.port()));
  wait_in_flight(proxy, MAX_IN_FLIGHT);

  // Above the limit, a connection is closed without a single byte.
  int shed = connect_to(proxy.port());
  EXPECT_EQ(read_to_end(shed), "");
  ::close(shed);

  // The old instance's connections still count after a restart on the port.
  const std::uint16_t port = proxy.port();
  // The old instance's counter is shared with the new one, so the 64 held connections still fill
  // the limit.
  auto restarted = restart_on_port(std::move(proxy), allow_list({}));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().message;
  EXPECT_EQ(restarted->port(), port);
  shed = connect_to(port);
  EXPECT_EQ(read_to_end(shed), "");
  ::close(shed);

  // Once one ends, the next connection is served.
  ::close(held.back());
  held.pop_back();
  // Waits until the freed slot is visible, so the next connection is not shed by a race.
  wait_in_flight(*restarted, MAX_IN_FLIGHT - 1);
  int served = connect_to(port);
  send_all(served, "GET http://example.com/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(read_to_end(served).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  ::close(served);
  for (int fd : held) ::close(fd);
}

TEST(NetProxyServer, LivePatchAppliesToTheNextConnection) {
  Upstream up(echo);
  auto list = allow_list({});
  auto proxy = start(list);
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n\r\n";
  int c = connect_to(proxy.port());
  send_all(c, target);
  EXPECT_TRUE(read_to_end(c).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  ::close(c);

  // The list is shared with the running proxy, and a replaced list is used by connections that
  // start afterwards.
  list->replace({"127.0.0.1"});
  c = connect_to(proxy.port());
  send_all(c, target);
  // 39 is the length of the status line plus the blank line.
  EXPECT_EQ(read_n(c, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ::close(c);
}

TEST(NetProxyServer, StoppedProxyRefusesNewConnections) {
  std::uint16_t port;
  {
    auto proxy = start(allow_list({}));
    port = proxy.port();
  }
  // The accept thread closes the listener once it sees the stop.
  bool refused = false;
  // The destructor does not wait for the accept thread, so the test polls for up to 400 × 5 ms
  // until connect is refused.
  for (int i = 0; i < 400 && !refused; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace vakri_sandbox::net_proxy
