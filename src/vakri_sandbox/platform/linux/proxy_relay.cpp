/*
 * Relays TCP connections from a listener inside the child's network namespace to a loopback port
 * in our own namespace. The constructor starts one acceptor thread. For each accepted connection,
 * the acceptor opens a fresh upstream connection and starts a pump thread that copies bytes both
 * ways. One eventfd, shared by the acceptor and every pump, is the stop signal. The destructor
 * writes it, joins the acceptor, and only then joins the connection threads, because the acceptor
 * is the only thread that adds to that list.
 */
#include "vakri_sandbox/platform/linux/proxy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vakri_sandbox::platform::linux_sandbox {
namespace {

// MSG_NOSIGNAL makes a peer that has gone away give an error instead of SIGPIPE. A zero-byte send
// counts as failure, so the loop cannot spin.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns -1 on any failure, and the acceptor then drops the inner connection it just accepted.
int connect_upstream(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until either side closes for good or `stop` fires. A
// half-close is passed on so request/response protocols finish cleanly.
void pump(int a, int b, int stop) {
  char buf[16384];
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    // A negative fd makes poll ignore that entry. A side that has finished stops being watched
    // while the other side keeps draining.
    pollfd fds[3] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Nothing ever reads the eventfd, so once written it stays readable and ends every pump and
    // the acceptor alike.
    if (fds[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
      }
    }
  }
  ::close(a);
  ::close(b);
}

}  // namespace

struct ProxyRelay::State {
  int listener = -1;
  int stop = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> connections;

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int inner = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (inner < 0) continue;
      int outer = connect_upstream(port);
      if (outer < 0) {
        ::close(inner);
        continue;
      }
      std::lock_guard lock(mu);
      connections.emplace_back(pump, inner, outer, stop);
    }
  }
};

ProxyRelay::ProxyRelay(int listener, std::uint16_t port) : state_(std::make_unique<State>()) {
  state_->listener = listener;
  state_->port = port;
  state_->stop = ::eventfd(0, EFD_CLOEXEC);
  VAKRI_CHECK(state_->stop >= 0, "eventfd for the proxy relay");
  state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
}

ProxyRelay::~ProxyRelay() {
  std::uint64_t one = 1;
  (void)!::write(state_->stop, &one, sizeof one);
  state_->acceptor.join();
  for (auto& t : state_->connections) t.join();
  ::close(state_->listener);
  ::close(state_->stop);
}

}  // namespace vakri_sandbox::platform::linux_sandbox
