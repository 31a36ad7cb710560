// The loopback proxy through which a confined child reaches the network.
//
// It listens on 127.0.0.1 and speaks SOCKS5 (no authentication, CONNECT
// only), HTTP CONNECT and plain HTTP requests in absolute form. Every
// destination is matched against the shared allow list before the proxy
// connects anywhere; the proxy resolves names itself, so the child needs no
// DNS of its own.
//
// Built from blocking sockets and plain threads: one accept thread per
// instance, one thread per connection (at most MAX_IN_FLIGHT at a time,
// counted across restarts of the same proxy), one more per open tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>  // policy_net_allow.h uses std::unique_lock
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "vakri_sandbox/policy_net_allow.h"

namespace vakri_sandbox::net_proxy {

inline constexpr std::size_t MAX_IN_FLIGHT = 64;
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{30000};
inline constexpr std::size_t MAX_HEAD_BYTES = 16384;
inline constexpr int RESTART_ATTEMPTS = 8;
inline constexpr std::chrono::milliseconds RESTART_BACKOFF_STEP{5};

// An operating-system failure: the call's errno and its display text.
struct ProxyError {
  int errnum = 0;
  std::string message;
  std::string to_string() const { return message; }
};

struct ProxyOptions {
  // Read/write time-out of a client until its tunnel starts, the deadline
  // for an HTTP head, and the time limit of the upstream connect.
  std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT;
};

// One running proxy instance. Destroying it stops the instance without
// waiting for its accept thread; open tunnels are left alone.
class NetProxy {
 public:
  NetProxy(NetProxy&& other) noexcept;
  NetProxy& operator=(NetProxy&& other) noexcept;
  NetProxy(const NetProxy&) = delete;
  NetProxy& operator=(const NetProxy&) = delete;
  ~NetProxy();

  std::uint16_t port() const { return port_; }
  // Connections being handled now, by this instance and the instances it
  // was restarted from.
  std::size_t in_flight() const { return in_flight_ ? in_flight_->load() : 0; }

 private:
  NetProxy() = default;
  void stop();

  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  std::thread accept_thread_;
  std::uint16_t port_ = 0;
  ProxyOptions options_;

  friend tl::expected<NetProxy, ProxyError> start_instance(std::uint16_t, SharedNetAllowRef, ProxyOptions,
                                                           std::shared_ptr<std::atomic<std::size_t>>);
  friend tl::expected<NetProxy, ProxyError> restart_on_port(NetProxy old, SharedNetAllowRef allow);
};

tl::expected<NetProxy, ProxyError> start_proxy(SharedNetAllowRef allow, ProxyOptions options = {});
tl::expected<NetProxy, ProxyError> start_on_port(std::uint16_t port, SharedNetAllowRef allow,
                                                 ProxyOptions options = {});
// Stops `old`, waits for its accept thread and binds the same port again
// (8 attempts, pausing n x 5 ms after the n-th failure). Connections of the
// old instance keep running and keep counting against the limit.
tl::expected<NetProxy, ProxyError> restart_on_port(NetProxy old, SharedNetAllowRef allow);

std::string http_proxy_url(const NetProxy& proxy);   // "http://127.0.0.1:{}"
std::string socks_proxy_url(const NetProxy& proxy);  // "socks5h://127.0.0.1:{}"

// ---------------------------------------------------------------- one connection

struct ParsedRequest {
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 0;
  std::optional<std::string> forward_head;  // plain HTTP only
  bool operator==(const ParsedRequest&) const = default;
};

// The head up to and including its CR LF CR LF.
std::optional<ParsedRequest> parse_http_head(std::string_view head);
std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view authority,
                                                                     bool allow_default_port);

// Serves one accepted connection to its end and closes `client`.
void handle_connection(int client, SharedNetAllowRef allow, ProxyOptions options = {});

// "HTTP/1.1 {status}" with a text/plain body and Connection: close; write
// failures are ignored.
void write_error_reply(int client, std::string_view status, std::string_view body);

// ---------------------------------------------------------------- allow list

struct PortSpec {
  enum class Kind { Any, Exact, Invalid };
  Kind kind = Kind::Any;
  std::uint16_t port = 0;
  bool admits(std::uint16_t p) const { return kind == Kind::Any || (kind == Kind::Exact && port == p); }
  bool operator==(const PortSpec&) const = default;
};

std::pair<std::string, PortSpec> split_host_port(std::string_view entry);
bool host_matches(std::string_view host, std::uint16_t port, const std::vector<std::string>& entries);
// Textual match, or a plain host-name entry that resolves to this address.
bool ip_matches(std::string_view host, std::uint16_t port, const std::vector<std::string>& entries);
bool is_allowed(const SharedNetAllow& allow, std::string_view host, std::uint16_t port, bool is_ip_literal);

}  // namespace vakri_sandbox::net_proxy
