// Tunnel throughput through the loopback proxy against a direct loopback
// connection, and connection set-up rate with 64 parallel clients.
//
// Compare BM_DirectThroughput and BM_TunnelThroughput (bytes_per_second):
// the tunnel should stay within 80% of direct.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vakri_sandbox/net_proxy.h"

namespace {

namespace np = vakri_sandbox::net_proxy;

// 64 MiB are pushed per throughput iteration.
constexpr std::size_t PAYLOAD = 64u << 20;

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts connections and discards everything they send; answers each
// connection's end with one byte so the sender knows all bytes arrived.
class Sink {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
  // back.
  Sink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 256);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Each accepted connection gets a detached thread that reads until EOF (the sender's
    // half-close), sends one byte and closes. A failed accept ends the loop.
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
          std::vector<char> buf(1 << 16);
          while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
          }
          ::send(fd, "k", 1, MSG_NOSIGNAL);
          ::close(fd);
        }).detach();
      }
    });
  }
  // Shutting down the listening socket makes the blocked accept fail, so the accept thread returns
  // and can be joined.
  ~Sink() {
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

// Sends total bytes in 64 KiB chunks, half-closes so the sink sees EOF, then waits for the sink's
// one byte. The timing therefore covers delivery, not just local buffering. With total 0, only the
// half-close and the answer remain.
bool push(int fd, std::size_t total) {
  std::vector<char> buf(1 << 16, 'x');
  std::size_t sent = 0;
  while (sent < total) {
    ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char k;
  return ::recv(fd, &k, 1, 0) == 1;
}

// Sends a CONNECT and reads exactly as many bytes as the expected reply. Any other text, or a
// close before that many bytes arrive, returns -1. Reading no further leaves any tunnelled bytes
// unread.
int open_tunnel(std::uint16_t proxy, std::uint16_t target) {
  int fd = dial(proxy);
  if (fd < 0) return -1;
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string got(ok.size(), '\0');
  std::size_t have = 0;
  while (have < ok.size()) {
    ssize_t n = ::recv(fd, got.data() + have, ok.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (got != ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

np::NetProxy start(std::uint16_t allowed_port) {
  auto allow = std::make_shared<vakri_sandbox::SharedNetAllow>();
  allow->entries = {"127.0.0.1:" + std::to_string(allowed_port)};
  auto p = np::start_proxy(allow);
  if (!p) std::abort();
  return std::move(*p);
}

void BM_DirectThroughput(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) {
    int fd = dial(sink.port());
    if (fd < 0 || !push(fd, PAYLOAD)) state.SkipWithError("direct transfer failed");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAYLOAD));
}
BENCHMARK(BM_DirectThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelThroughput(benchmark::State& state) {
  Sink sink;
  auto proxy = start(sink.port());
  for (auto _ : state) {
    int fd = open_tunnel(proxy.port(), sink.port());
    if (fd < 0 || !push(fd, PAYLOAD)) state.SkipWithError("tunnel transfer failed");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAYLOAD));
}
BENCHMARK(BM_TunnelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 clients each opening and closing tunnels as fast as they can.
void BM_TunnelSetupParallel(benchmark::State& state) {
  Sink sink;
  auto proxy = start(sink.port());
  constexpr int CLIENTS = 64;
  constexpr int PER_CLIENT = 20;
  // Counts tunnels whose CONNECT failed, summed over all threads and iterations.
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < PER_CLIENT; ++i) {
          int fd = open_tunnel(proxy.port(), sink.port());
          if (fd < 0) {
            ++failures;
            continue;
          }
          push(fd, 0);
          ::close(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  // Reported as a rate: 3 iterations × 1,280 = 3,840 tunnels divided by the elapsed time.
  state.counters["tunnels_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * CLIENTS * PER_CLIENT), benchmark::Counter::kIsRate);
  state.counters["failures"] = failures.load();
}
BENCHMARK(BM_TunnelSetupParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
