// The program's one HTTP client (libcurl underneath).
//
// Every request has time limits, verifies TLS, and follows no redirect unless
// asked. Trust roots are the system's, or the bundle named by SSL_CERT_FILE
// when that is set (as OpenSSL itself reads it), so tests can trust a local
// certificate authority without turning verification off.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};          // whole transfer
  std::chrono::milliseconds connect_timeout{10000};
  bool follow_redirects = false;
  std::size_t max_response_bytes = 16u << 20;        // larger bodies fail
};

struct Response {
  long status = 0;
  Headers headers;  // names as received
  std::string body;
  // First header with this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Error {
  enum class Kind { InvalidUrl, Connect, Timeout, Tls, TooLarge, Other };
  Kind kind = Kind::Other;
  std::string message;
  std::string to_string() const { return message; }
};

tl::expected<Response, Error> send(const Request& request);

}  // namespace base::http
