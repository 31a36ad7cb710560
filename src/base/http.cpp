/*
 * Sends one request per call through a fresh libcurl easy handle set up from Request, collecting
 * status, headers and body into a Response. Two callbacks fill the response during the transfer:
 * on_body appends under a byte limit and flags in Sink when it stops the transfer, and on_header
 * collects name/value pairs. Afterwards an exceeded limit is reported first, then any libcurl
 * failure is mapped to an Error::Kind with libcurl's own text as the message.
 */
#include "base/http.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace base::http {

namespace {

// Where the body goes and how large it may grow; too_large tells send why the transfer stopped.
struct Sink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  // With limit 100 and a 5000-byte body, the first chunk that would pass 100 bytes sets too_large
  // and is not appended.
  if (sink->body->size() + len > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, len);
  return len;
}

// Lines without a colon, such as the status line and the blank line ending the headers, are
// skipped; values lose leading spaces and tabs and trailing CR, LF and spaces.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (e.g. after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// ASCII-only case folding; bytes outside A-Z must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

tl::expected<Response, Error> send(const Request& request) {
  static std::once_flag init;
  // curl_global_init is not thread-safe, so call_once runs it exactly once before any handle is
  // made, whichever thread sends first.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return tl::unexpected(Error{Error::Kind::Other, "failed to initialise the HTTP client"});
  Response response;
  Sink sink{&response.body, request.max_response_bytes};
  curl_slist* header_list = nullptr;
  // Each header goes to libcurl as one "Name: value" line; the list is freed after the transfer.
  for (const auto& [k, v] : request.headers) header_list = curl_slist_append(header_list, (k + ": " + v).c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, so calls from several threads do not
  // interfere.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) {
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Followed redirects stop after five hops and may only lead to https.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  // No proxy from the environment: the program decides where it connects.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl does not copy POSTFIELDS; the body stays alive because request is held for the whole
    // synchronous call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  // Read even after a failed transfer; it stays 0 when no response line arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(header_list);
  // Checked before rc because aborting in on_body makes libcurl fail with a write error, which
  // would otherwise come out as Other.
  if (sink.too_large)
    return tl::unexpected(Error{Error::Kind::TooLarge, "response body exceeds " + std::to_string(sink.limit) + " bytes"});
  if (rc != CURLE_OK) {
    Error::Kind kind = Error::Kind::Other;
    switch (rc) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL: kind = Error::Kind::InvalidUrl; break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST: kind = Error::Kind::Connect; break;
      case CURLE_OPERATION_TIMEDOUT: kind = Error::Kind::Timeout; break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CACERT_BADFILE: kind = Error::Kind::Tls; break;
      default: break;
    }
    return tl::unexpected(Error{kind, curl_easy_strerror(rc)});
  }
  return response;
}

}  // namespace base::http
