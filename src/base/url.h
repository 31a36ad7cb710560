// URL parsing as browsers do it (the WHATWG URL Standard), for the schemes
// the program talks to: http, https, ws, wss (and other special schemes by
// the same rules). Hosts are lower-cased and converted to their ASCII (IDNA)
// form, IPv4 addresses are normalised (so "127.1" is 127.0.0.1), default
// ports are dropped. Non-special schemes are parsed just far enough to name
// them; their origin is opaque.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace base::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;    // lower-case, without ':'
  std::string username;  // percent-encoded as serialised
  std::string password;
  HostKind host_kind = HostKind::Empty;
  std::string host;      // serialised: domain, dotted IPv4, or "[v6]"
  std::optional<std::uint16_t> port;  // absent when default or not given
  std::string path;      // serialised, beginning with '/' for special schemes
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  // The port in force: the given one, else the scheme's default.
  std::optional<std::uint16_t> effective_port() const;
  std::string href() const;
  // "scheme://host[:port]" for tuple origins; "null" for opaque ones.
  std::string origin_ascii() const;
  bool same_origin(const Url& other) const;
  // localhost, 127.0.0.0/8 or ::1.
  bool is_loopback_host() const;
};

std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL; the error is a short reason.
tl::expected<Url, std::string> parse(std::string_view input);

}  // namespace base::url
