/*
 * Turns the telemetry environment variables into a TelemetryConfig, splits a trace file path into
 * directory and file name, and builds the OTLP traces URL. Every variable goes through env_text,
 * which treats unset and non-UTF-8 values alike as absent. trim strips leading and trailing
 * Unicode white space by decoding code points with decode and testing each with is_white_space.
 * Console words are trimmed and lower-cased before matching, the endpoint is taken untrimmed, and
 * the service name is only tested after trimming but kept whole.
 */
#include "vakri_telemetry/config.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace vakri_telemetry {
namespace {

constexpr std::string_view DEFAULT_TRACE_FILE = "traces.jsonl";

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Unicode White_Space code points, so that a no-break or ideographic space
// around a value is trimmed like an ASCII one.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8; returns its length.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone, so the input must already be valid UTF-8. For a
  // no-break space (bytes C2 A0): n is 2, cp starts as 0x02, and 0x02<<6 | 0x20 gives 0xA0.
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t cp;
    std::size_t n = decode(s, begin, cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  // end walks to the end of s while last_non_space_end remembers where the last non-space code
  // point ended. Trailing white space is dropped but inner spaces stay, so "y es" is kept whole
  // and matches no console word.
  std::size_t end = begin;
  std::size_t last_non_space_end = begin;
  while (end < s.size()) {
    std::uint32_t cp;
    std::size_t n = decode(s, end, cp);
    end += n;
    if (!is_white_space(cp)) last_non_space_end = end;
  }
  return s.substr(begin, last_non_space_end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

TelemetryConfig exporters_from_env(std::string_view default_service_name) {
  TelemetryConfig config;
  if (auto v = env_text("OTEL_EXPORTER_OTLP_ENDPOINT")) config.otlp_endpoint = std::string(*v);
  if (auto v = env_text("VAKRI_OTEL_CONSOLE")) {
    std::string word = ascii_lower(trim(*v));
    config.console = word == "1" || word == "yes" || word == "true";
  }
  if (auto v = env_text("VAKRI_OTEL_FILE")) {
    std::string_view path = trim(*v);
    if (!path.empty()) config.file = std::string(path);
  }
  auto name = env_text("OTEL_SERVICE_NAME");
  // An all-space name falls back to the default, but a name with content is kept untrimmed: " svc
  // " stays " svc ".
  config.service_name =
      name && !trim(*name).empty() ? std::string(*name) : std::string(default_service_name);
  return config;
}

TraceFileLocation trace_file_location(std::string_view path) {
  // Components as a path walk sees them: repeated and trailing separators
  // and inner "." components do not count; a leading "." does.
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // Empty parts come from repeated or trailing slashes. A "." is kept only as the very first
    // part of a relative path: "./t.jsonl" gives [".", "t.jsonl"], while "a/./b" gives [a, b].
    if (!part.empty() && !(part == "." && (rooted || !parts.empty() || i != 0))) parts.push_back(part);
    i = j + 1;
  }

  TraceFileLocation loc;
  if (parts.empty()) {
    // A root alone (or nothing): no parent and no name.
    loc.directory = ".";
    loc.file_name = std::string(DEFAULT_TRACE_FILE);
    return loc;
  }
  // Joins every part but the last. For "/t.jsonl" the loop never runs and dir stays "/"; for
  // "a/b/c.jsonl" it builds "a/b".
  std::string dir = rooted ? "/" : "";
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    dir.append(parts[k]);
  }
  loc.directory = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
  std::string_view last = parts.back();
  // A last part of "." or "..", or one that is not UTF-8, names no file. The default name is used
  // while the directory keeps the earlier parts, so "a/b/.." gives a/b and traces.jsonl.
  bool ordinary = last != "." && last != "..";
  loc.file_name = ordinary && base::is_valid_utf8(last) ? std::string(last)
                                                         : std::string(DEFAULT_TRACE_FILE);
  return loc;
}

std::string otlp_traces_url(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url(endpoint);
  constexpr std::string_view SUFFIX = "/v1/traces";
  // Appended only when the trimmed endpoint does not already end in /v1/traces. "///" trims to
  // empty and becomes "/v1/traces".
  if (!(url.size() >= SUFFIX.size() && url.compare(url.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0))
    url.append(SUFFIX);
  return url;
}

}  // namespace vakri_telemetry
