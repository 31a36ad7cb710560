// Fuzz target for the URL parser.
//
// Serialising a parsed URL and parsing the result again must give the same
// URL back (the standard's parser is idempotent on its own output for the
// special schemes); tuple origins and loopback checks run over whatever parsed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "url_fuzz: %s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = base::url::parse(text);
  if (!u) {
    if (u.error().empty()) fail("error without text", std::string(text), "");
    return 0;
  }
  std::string href = u->href();
  std::string origin = u->origin_ascii();
  (void)u->effective_port();
  bool loopback = u->is_loopback_host();
  if (!u->special()) return 0;
  // Opaque origins ("null", file: URLs) are same-origin with nothing.
  bool tuple_origin = origin != "null";
  if (tuple_origin && !u->same_origin(*u)) fail("not same origin as itself", href, origin);
  auto again = base::url::parse(href);
  if (!again) fail("serialised URL does not parse", href, again.error());
  if (again->href() != href) fail("serialisation is not stable", href, again->href());
  if (again->origin_ascii() != origin || (tuple_origin && !again->same_origin(*u))) fail("origin changed", origin, again->origin_ascii());
  if (again->is_loopback_host() != loopback) fail("loopback verdict changed", href, again->href());
  return 0;
}
