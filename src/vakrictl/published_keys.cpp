/*
 * Fetches a GitHub user's published key over HTTPS and reduces it to Ed25519 key bytes. For SSH it
 * sends an unauthenticated GET to <web>/<user>.keys and parses the listing. For GPG it needs
 * GH_TOKEN or GITHUB_TOKEN, sends a GET to <api>/users/<user>/gpg_keys, takes public_key from the
 * first array element, and extracts the key from that OpenPGP certificate, whether armored or
 * plain base64. Base URLs come from environment variables with https defaults, minus trailing
 * slashes, and the user name is percent-encoded into one path segment.
 */
#include "vakrictl/published_keys.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/http.h"
#include "base/json.h"
#include "base/utf8.h"
#include "vakri_identity/openpgp.h"
#include "vakri_identity/openssh.h"
#include "vakri_identity/text.h"

namespace vakrictl::published_keys {

namespace {

constexpr const char* USER_AGENT = "vakri-vakrictl";
constexpr const char* ACCEPT = "application/vnd.github+json";

// Standard HTTP reason phrases for common codes. Any other code returns empty, so 418 prints as
// "GitHub error 418 for <url>: <body>".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool valid_header_value(std::string_view v) {
  // Allows tab, printable ASCII and any byte from 128 up. Other control bytes, including CR and
  // LF, are rejected, so such a token never reaches a header.
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126) || c >= 128)) return false;
  return true;
}

// The user name becomes one path segment: anything but letters, digits,
// '-' and '_' is percent-encoded so a name can never reach another path.
std::string path_segment(std::string_view user) {
  // Example: "a.b" becomes "a%2Eb", and "-_" is kept as it is.
  std::string out;
  for (unsigned char c : user) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

tl::expected<std::string, std::string> base_url(const char* env, std::string_view fallback) {
  const char* v = std::getenv(env);
  // A variable that is unset or empty falls back to the default.
  std::string url = v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
  if (url.rfind("https://", 0) != 0) return tl::unexpected(fmt::format("{} must be an https URL", env));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset or non-UTF-8 variable counts as absent, so a non-UTF-8 GH_TOKEN falls through to
  // GITHUB_TOKEN.
  if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

tl::expected<std::string, std::string> fetch_github_keys(const std::string& url,
                                                         const std::optional<std::string>& token) {
  base::http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", USER_AGENT}, {"Accept", ACCEPT}};
  if (token) {
    std::string value = "Bearer " + *token;
    // The message leaves out the token.
    if (!valid_header_value(value)) return tl::unexpected(std::string("invalid GitHub token"));
    req.headers.emplace_back("Authorization", std::move(value));
  }
  auto resp = base::http::send(req);
  if (!resp) return tl::unexpected(fmt::format("GitHub request failed: {}", resp.error().to_string()));
  // Any 2xx answer returns its body unchanged.
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  std::string status = std::to_string(resp->status);
  if (auto phrase = reason_phrase(resp->status); !phrase.empty()) status += fmt::format(" {}", phrase);
  // Other statuses carry the status, its reason phrase when known, the URL and the response body.
  return tl::unexpected(fmt::format("GitHub error {} for {}: {}", status, url, resp->body));
}

tl::expected<vakri_identity::Bytes, std::string> published_key(std::string_view user, GitHubKeyType key_type) {
  if (key_type == GitHubKeyType::Ssh) {
    auto web = base_url(WEB_URL_ENV, DEFAULT_WEB_URL);
    if (!web) return tl::unexpected(web.error());
    // The SSH listing is fetched without a token.
    auto body = fetch_github_keys(fmt::format("{}/{}.keys", *web, path_segment(user)), std::nullopt);
    if (!body) return tl::unexpected(body.error());
    auto key = vakri_identity::parse_ssh_public_key(*body);
    if (!key) return tl::unexpected(key.error().to_string());
    return vakri_identity::Bytes(key->begin(), key->end());
  }

  // GH_TOKEN wins when both variables are set.
  std::optional<std::string> token = env_text("GH_TOKEN");
  if (!token) token = env_text("GITHUB_TOKEN");
  if (!token) return tl::unexpected(std::string("GH_TOKEN or GITHUB_TOKEN must be set for GitHub API"));
  auto api = base_url(API_URL_ENV, DEFAULT_API_URL);
  if (!api) return tl::unexpected(api.error());
  auto body = fetch_github_keys(fmt::format("{}/users/{}/gpg_keys", *api, path_segment(user)), token);
  // The token copy is zeroed whether or not the request succeeded.
  base::secure_zero(token->data(), token->size());
  if (!body) return tl::unexpected(body.error());

  auto doc = base::json::parse(*body);
  if (!doc) return tl::unexpected(doc.error().to_string());
  if (!doc->is_array()) return tl::unexpected(std::string("unexpected GitHub response format"));
  // An empty array means the user has published no GPG key; only the first element is ever used.
  if (doc->as_array().empty()) return tl::unexpected(std::string("no GPG keys found for GitHub user"));
  const base::json::Value* field = doc->as_array().front().find("public_key");
  if (field == nullptr || !field->is_string()) return tl::unexpected(std::string("missing public_key in GitHub response"));
  const std::string& text = field->as_string();

  vakri_identity::Bytes cert;
  // Armored text is handed over as it is.
  if (text.find("BEGIN PGP PUBLIC KEY BLOCK") != std::string::npos) {
    cert.assign(text.begin(), text.end());
  } else {
    // Base64 broken over lines (LF or CRLF), each line trimmed.
    std::string joined;
    std::size_t pos = 0;
    // Using <= means the segment after the last newline is still read. Setting pos to size+1 ends
    // the loop. Trimming removes the CR of CRLF, so "AAAA\r\nBBBB" joins to "AAAABBBB".
    while (pos <= text.size()) {
      const std::size_t nl = text.find('\n', pos);
      std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
      joined.append(vakri_identity::trim_unicode_space(line));
    }
    // A public_key made only of whitespace ends here, before decoding.
    if (joined.empty()) return tl::unexpected(std::string("GitHub public_key is empty"));
    auto decoded = base::encoding::base64_decode(joined);
    if (!decoded) return tl::unexpected(fmt::format("failed to decode GitHub public_key: {}", decoded.error()));
    cert = std::move(*decoded);
  }
  auto key = vakri_identity::ed25519_key_from_openpgp_cert(cert);
  if (!key) return tl::unexpected(key.error().to_string());
  return std::move(*key);
}

}  // namespace vakrictl::published_keys
