/*
 * Parses absolute URLs along the lines of the WHATWG URL standard and serialises them back.
 * parse() strips surrounding controls and inner tabs and newlines, reads the scheme, then splits
 * off the fragment and then the query. It takes an authority when the scheme is special or the
 * rest starts with two slashes, and hands the host to parse_host. parse_host sends bracketed text
 * to the IPv6 parser, encodes non-special hosts as opaque, and runs special hosts through
 * percent-decoding, IDNA mapping and IPv4 detection. Paths are either split into segments with dot
 * segments resolved or kept opaque, and each component is percent-encoded with its own EncodeSet.
 */
#include "base/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace base::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meaningful only for characters that is_hex accepts.
int hex_val(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside printable ASCII are encoded in every set; within it, each set adds its own
// characters. Userinfo is the widest set, so '@' and ':' are encoded only in user names and
// passwords.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Works byte by byte, so a multibyte UTF-8 character becomes one %XX per byte. An existing '%' is
// kept, so 'a b%41' becomes 'a%20b%41'.
void encode_into(std::string& out, std::string_view s, EncodeSet set) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) out += fmt::format("%{:02X}", c);
    else out.push_back(ch);
  }
}

// A '%' that is not followed by two hex digits is copied literally, so 'a%41%g' gives 'aA%g'.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // Reads one IPv4 part as decimal, as octal after a leading '0', or as hex after '0x'. Any other
  // digit gives nullopt. For example, '0x1A' is 26, '017' is 15, and '0x' alone is 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_val(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap is above 256^4, so a saturated value still fails the range checks in parse_ipv4.
    if (v > 0xffffffffffULL) v = 0xffffffffffULL;  // saturate: only "too big" matters
  }
  return v;
}

// Empty parts are kept, so 'a..b.' gives 'a', '', 'b', '', and the result is never empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// After one trailing empty label is dropped, the host counts as numeric if its last label is all
// digits or parses as a number. For example, 'example.0x1f.' ends in a number and 'example.com'
// does not.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

tl::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return tl::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return tl::unexpected(std::string("invalid IPv4 address"));
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return tl::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t limit = 1;
  // limit is 256^(5-n): 2^32 for one part, down to 256 for four parts.
  for (std::size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return tl::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t ipv4 = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    std::uint64_t f = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) f *= 256;
    ipv4 += nums[i] * f;
  }
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// ---- IPv6 ----

tl::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  // Fills eight 16-bit pieces, with compress recording where '::' stood. The pieces after it are
  // moved to the end afterwards, and a dotted IPv4 tail fills the last two pieces.
  const auto fail = [] { return tl::unexpected(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits. A fifth digit is neither ':' nor '.', so it fails
    // below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_val(at(p)));
      ++p;
      ++length;
    }
    // A '.' shows that the digits just read began an IPv4 tail, so p steps back over them and they
    // are reparsed as decimal.
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail needs two free pieces, so it can start at piece 6 at most.
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail();
        }
        // Each decimal part is 0 to 255 and has no leading zero, so '01' fails.
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return fail();
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        // Two decimal parts make one piece, so '1.2' gives 0x0102.
        addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    addr[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Example: '1::2' leaves 1 at index 0, compress at 2 and 2 at index 2. The swap moves the 2 to
  // index 7 and leaves zeros in between.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (addr[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && addr[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && addr[i] == 0) continue;
    ignore0 = false;
    // A run at index 0 writes '::'. A later run writes ':' after the previous piece's own ':',
    // which makes '::'. The run's zeros are then skipped.
    if (best == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", addr[i]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

bool forbidden_host_cp(unsigned char c) {
  // The length is given explicitly because the list starts with a NUL, which would otherwise end
  // the string_view at once.
  static constexpr std::string_view chars = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  return chars.find(static_cast<char>(c)) != std::string_view::npos;
}
bool forbidden_domain_cp(unsigned char c) { return forbidden_host_cp(c) || c <= 0x1f || c == '%' || c == 0x7f; }

tl::expected<std::pair<HostKind, std::string>, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return tl::unexpected(std::string("invalid IPv6 address"));
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return tl::unexpected(v6.error());
    return std::make_pair(HostKind::Ipv6, *v6);
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_cp(static_cast<unsigned char>(c))) return tl::unexpected(std::string("invalid host"));
    std::string out;
    encode_into(out, input, EncodeSet::Fragment);  // C0 control set suffices for opaque hosts
    return std::make_pair(input.empty() ? HostKind::Empty : HostKind::Opaque, out);
  }
  // Decoding comes before the character checks, so '%2F' in a special host becomes '/' and is
  // rejected.
  std::string domain = percent_decode(input);
  std::string ascii;
  bool all_ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII skips libidn2 and is only lowercased. Other text is mapped with nontransitional
  // processing, and the libidn2 buffer is freed on success and on failure.
  if (all_ascii) {
    ascii = domain;
    for (auto& c : ascii) c = lower(c);
  } else {
    char* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()), reinterpret_cast<std::uint8_t**>(&out),
                            IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || out == nullptr) {
      if (out) idn2_free(out);
      return tl::unexpected(std::string("invalid international domain name"));
    }
    ascii = out;
    idn2_free(out);
    for (auto& c : ascii) c = lower(c);
  }
  if (ascii.empty()) return tl::unexpected(std::string("empty host"));
  for (char c : ascii)
    if (forbidden_domain_cp(static_cast<unsigned char>(c))) return tl::unexpected(std::string("invalid host"));
  if (ends_in_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return tl::unexpected(v4.error());
    return std::make_pair(HostKind::Ipv4, *v4);
  }
  return std::make_pair(HostKind::Domain, ascii);
}

// Dot segments may be percent-encoded, and is_double_dot lowercases first, so '%2E%2e' also
// matches.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l(s);
  for (auto& c : l) c = lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return special_scheme(scheme); }

// port stays empty when it equals the default, so this fills the default back in for comparisons.
std::optional<std::uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::Empty || special()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin_ascii() const {
  if (!special() || scheme == "file") return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Url::same_origin(const Url& other) const {
  // Non-special and file URLs never match, not even themselves.
  if (!special() || scheme == "file" || !other.special() || other.scheme == "file") return false;
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

bool Url::is_loopback_host() const {
  if (host_kind == HostKind::Domain) return host == "localhost";
  // Any 127.x.y.z address counts as loopback. For IPv6 only the serialised '[::1]' matches, which
  // is the form parse_ipv6 produces for that address.
  if (host_kind == HostKind::Ipv4) return host.rfind("127.", 0) == 0;
  if (host_kind == HostKind::Ipv6) return host == "[::1]";
  return false;
}

tl::expected<Url, std::string> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  Url url;
  std::size_t p = 0;
  // There is no base URL, so input that does not start with a letter-led 'scheme:' fails.
  if (input.empty() || !is_alpha(input[0])) return tl::unexpected(std::string("relative URL without a base"));
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' || input[p] == '.'))
    ++p;
  if (p >= input.size() || input[p] != ':') return tl::unexpected(std::string("relative URL without a base"));
  url.scheme = input.substr(0, p);
  for (auto& c : url.scheme) c = lower(c);
  ++p;
  std::string_view rest = std::string_view(input).substr(p);
  const bool special = url.special();
  // For special schemes a backslash counts as a slash wherever the authority and path are split.
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query are split off first; neither can hold the other's marker
  // before it.
  std::string_view fragment_part, query_part;
  bool has_fragment = false, has_query = false;
  // The first '#' cuts off the fragment before '?' is searched for, so 'a?b#c?d' has query 'b' and
  // fragment 'c?d'.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment_part = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query_part = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }

  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the user info, so an '@' inside a password stays in it and is encoded as
    // %40.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto colon = userinfo.find(':');
      encode_into(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
    // The port follows the last ':' that is not inside brackets.
    std::string_view host_part = authority;
    std::optional<std::string_view> port_part;
    bool in_brackets = false;
    // Brackets protect IPv6 colons, so '[::1]:8080' splits at the ':' after ']'.
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      else if (authority[i] == ']') in_brackets = false;
      else if (authority[i] == ':' && !in_brackets) {
        host_part = authority.substr(0, i);
        port_part = authority.substr(i + 1);
        break;
      }
    }
    // An empty host is allowed only for file and non-special URLs, and then only without a port or
    // user info.
    if (host_part.empty()) {
      if (special && url.scheme != "file") return tl::unexpected(std::string("empty host"));
      if (port_part || !url.username.empty() || !url.password.empty())
        return tl::unexpected(std::string("empty host"));
      url.host_kind = HostKind::Empty;
    } else {
      auto host = parse_host(host_part, special);
      if (!host) return tl::unexpected(host.error());
      url.host_kind = host->first;
      url.host = host->second;
      if (url.scheme == "file" && url.host == "localhost") {
        url.host.clear();
        url.host_kind = HostKind::Empty;
      }
    }
    if (port_part && !port_part->empty()) {
      if (!std::all_of(port_part->begin(), port_part->end(), is_digit))
        return tl::unexpected(std::string("invalid port number"));
      // The value is checked against 65535 after each digit, so a long run of digits fails before
      // it can overflow.
      unsigned long v = 0;
      for (char c : *port_part) {
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > 65535) return tl::unexpected(std::string("invalid port number"));
      }
      if (default_port(url.scheme) != static_cast<std::uint16_t>(v)) url.port = static_cast<std::uint16_t>(v);
    }
  }

  if (special || has_authority || (!rest.empty() && rest.front() == '/')) {
    // Hierarchical path: resolve dot segments.
    std::vector<std::string> segments;
    std::string_view s = rest;
    if (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
    bool trailing = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || is_slash(s[i])) {
        std::string_view seg = s.substr(start, i - start);
        bool last = i == s.size();
        // '..' removes the previous segment but never climbs above the root, and a dot segment at
        // the end leaves a trailing '/'. For example, '/a/b/../c/.' gives '/a/c/'.
        if (is_double_dot(seg)) {
          if (!segments.empty()) segments.pop_back();
          trailing = last;
        } else if (is_single_dot(seg)) {
          trailing = last;
        } else {
          std::string enc;
          encode_into(enc, seg, EncodeSet::Path);
          segments.push_back(std::move(enc));
          trailing = false;
        }
        start = i + 1;
      }
    }
    if (rest.empty() && !special) {
      url.path.clear();
    } else {
      for (const auto& seg : segments) url.path += "/" + seg;
      if (trailing || segments.empty()) url.path += "/";
    }
  } else {
    // Opaque path: only C0 controls are encoded.
    for (char ch : rest) {
      auto c = static_cast<unsigned char>(ch);
      // Spaces and other printable ASCII stay as written, so 'mailto:a b' keeps its space.
      if (c < 0x20 || c > 0x7e) url.path += fmt::format("%{:02X}", c);
      else url.path.push_back(ch);
    }
  }

  // An empty '?' or '#' still yields an empty query or fragment, so href() writes the marker back.
  if (has_query) {
    url.query.emplace();
    encode_into(*url.query, query_part, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (has_fragment) {
    url.fragment.emplace();
    encode_into(*url.fragment, fragment_part, EncodeSet::Fragment);
  }
  return url;
}

}  // namespace base::url
