/*
 * Runs command-line credential issuance against an identity provider (IdP): it reads the issuer
 * and OpenID metadata, runs an OAuth device login, and then, for each agent, fetches a credential
 * offer, redeems its pre-authorized code, sends a proof JWT signed with the agent's key, and
 * imports the returned SD-JWT into the vault. Network access and time come only through the
 * IssuanceTransport and Clock parameters. HttpTransport and SystemClock here supply real HTTP and
 * the system clock. Each URL the IdP hands back is passed through check_idp_supplied_url against
 * the origin pinned from the configured IdP before it is used. Failures travel as error strings in
 * Result, and a failure for one agent becomes that agent's outcome instead of ending the run.
 */
#include "vakrictl/credential_issue.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_transport_drav/agent_identity.h"
#include "base/encoding.h"
#include "base/http.h"
#include "vakri_credential/sd_jwt.h"
#include "vakri_identity/did_key.h"

namespace vakrictl::credential_issue {

namespace json = base::json;
using vakri_credential::IdpOrigin;

namespace {

// Returns nullptr for any non-object, so callers can look up members on arbitrary JSON without
// checking its type first.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// A member that is absent and a member that is not a string both give nullopt, so a number where
// text is expected counts as missing.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m != nullptr && m->is_string()) return m->as_string();
  return std::nullopt;
}

// The bytes that form encoding leaves untouched: ASCII letters, digits and "-._*". Note that '~'
// is not among them, so it is percent-encoded.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

// Spaces become '+', unreserved bytes pass through, and every other byte becomes an uppercase %XX
// escape. Multi-byte UTF-8 therefore yields one escape per byte. For example, "a b/é" encodes to
// "a+b%2F%C3%A9".
std::string form_component(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') out.push_back('+');
    else if (unreserved(c)) out.push_back(ch);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Keeps unreserved characters, sub-delimiters, ':' and '@', but escapes '/', '?', '#', '%' and
// spaces. The value therefore stays a single path segment: "a/b c" becomes "a%2Fb%20c". Unlike
// form_component, a space here becomes %20, not '+'.
std::string path_segment(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) out.push_back(ch);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The inverse of form encoding: '+' becomes a space, and '%' is decoded only when two hex digits
// follow. A malformed escape such as a trailing "%4" is copied literally and does not fail.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else out.push_back(s[i]);
  }
  return out;
}

// Splits the query on '&' and decodes both the name and the value. The first matching pair wins. A
// pair without '=' yields an empty value: for the query "a=1&b", asking for "b" gives "".
std::optional<std::string> query_value(const base::url::Url& url, std::string_view name) {
  if (!url.query) return std::nullopt;
  std::string_view q = *url.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name)
      return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // The last pair has been checked and no '&' remains.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string display(const vakri_credential::CredentialError& e) { return e.to_string(); }

// Turns transport failures and non-JSON bodies into error strings. The HTTP status is not examined
// here, so a JSON error body comes back as a value. Callers such as device_login then read its
// "error" member.
Result<json::Value> decode_body(const tl::expected<base::http::Response, base::http::Error>& r) {
  if (!r) return tl::unexpected(fmt::format("request failed: {}", r.error().message));
  auto doc = json::parse(r->body);
  if (!doc) return tl::unexpected(std::string("the server returned a non-JSON body"));
  return std::move(*doc);
}

}  // namespace

// ---------------------------------------------------------------- transport

Result<HttpClient> build_http_client() { return HttpClient{}; }

// Every request carries the client's timeout. An Authorization header is added only when a bearer
// token is given.
Result<json::Value> HttpTransport::get_json(const std::string& url, const std::optional<std::string>& bearer) {
  base::http::Request req{.method = "GET", .url = url, .timeout = client_.timeout};
  req.headers.emplace_back("Accept", "application/json");
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return decode_body(base::http::send(req));
}

// The form pairs are encoded by form_encode and sent as the request body.
Result<json::Value> HttpTransport::post_form(const std::string& url, const FormPairs& form) {
  base::http::Request req{.method = "POST", .url = url, .body = form_encode(form), .timeout = client_.timeout};
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  return decode_body(base::http::send(req));
}

Result<json::Value> HttpTransport::post_json(const std::string& url, const std::string& compact_json,
                                             const std::optional<std::string>& bearer) {
  base::http::Request req{.method = "POST", .url = url, .body = compact_json, .timeout = client_.timeout};
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  return decode_body(base::http::send(req));
}

// Blocks the calling thread. device_login calls this between polls, and its elapsed count relies
// on each call waiting the full interval.
void HttpTransport::sleep(std::uint64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

Result<std::int64_t> SystemClock::now() { return agent_transport_drav::unix_now(); }

// ---------------------------------------------------------------- URL routines

std::string form_encode(const FormPairs& pairs) {
  // Joins the pairs with '&' in the order given, keeping duplicates. An empty list gives an empty
  // string.
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_component(k) + "=" + form_component(v);
  }
  return out;
}

// All trailing slashes are stripped from the IdP path before one '/' and the relative part are
// appended. A path of "/realms/a/" plus "x" gives "/realms/a/x", and an empty path gives "/x".
// Anything else parsed from the IdP text, such as a query, is kept as it was.
Result<base::url::Url> join_idp_url(const std::string& idp, std::string_view relative) {
  auto url = base::url::parse(idp);
  if (!url) return tl::unexpected(fmt::format("invalid idp url: {}", url.error()));
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  url->path = path + "/" + std::string(relative);
  return std::move(*url);
}

std::string strip_one_slash(std::string_view text) {
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// The error message names the member that is missing or is not a string.
Result<std::string> required_text(const json::Value& object, std::string_view name) {
  auto s = string_member(object, name);
  if (!s) return tl::unexpected(fmt::format("the response is missing `{}`", name));
  return *s;
}

// The member must be text and must pass the origin check against the pinned IdP origin. A failure
// is reported with the member name as a prefix.
Result<base::url::Url> required_idp_url(const IdpOrigin& origin, const json::Value& object, std::string_view name) {
  auto text = required_text(object, name);
  if (!text) return tl::unexpected(text.error());
  auto url = vakri_credential::check_idp_supplied_url(origin, *text);
  if (!url) return tl::unexpected(fmt::format("{}: {}", name, display(url.error())));
  return std::move(*url);
}

// ---------------------------------------------------------------- discovery and login

Result<OpenIdConfiguration> discover_openid_configuration(IssuanceTransport& transport, const std::string& idp) {
  // Fetched without a bearer token. The issuer the document states must equal the configured IdP
  // once one trailing slash is dropped from each.
  auto url = join_idp_url(idp, ".well-known/openid-configuration");
  if (!url) return tl::unexpected(url.error());
  auto doc = transport.get_json(url->href(), std::nullopt);
  if (!doc) return tl::unexpected(doc.error());
  auto issuer = required_text(*doc, "issuer");
  if (!issuer) return tl::unexpected(issuer.error());
  if (strip_one_slash(*issuer) != strip_one_slash(idp)) return tl::unexpected(std::string("issuer does not match the IdP"));
  return OpenIdConfiguration{std::move(*doc), std::move(*issuer)};
}

// The origin is pinned before discovery, so the jwks_uri from the document must lie at the IdP's
// own origin.
Result<IssuerJwks> fetch_issuer_jwks(const HttpClient&, IssuanceTransport& transport, const std::string& idp) {
  auto origin = vakri_credential::pin_idp_origin(idp);
  if (!origin) return tl::unexpected(display(origin.error()));
  auto config = discover_openid_configuration(transport, idp);
  if (!config) return tl::unexpected(config.error());
  auto jwks_uri = required_idp_url(*origin, config->document, "jwks_uri");
  if (!jwks_uri) return tl::unexpected(jwks_uri.error());
  auto jwks = transport.get_json(jwks_uri->href(), std::nullopt);
  if (!jwks) return tl::unexpected(jwks.error());
  return IssuerJwks{config->issuer, std::move(*jwks)};
}

namespace {
// A value that is missing, not an integer or negative gives the fallback. Zero becomes 1, so each
// poll waits at least a second. Values above max are clamped: an interval of 120 becomes 60, and
// an expires_in of 1800 becomes 600.
std::uint64_t bounded_seconds(const json::Value* v, std::uint64_t fallback, std::uint64_t max) {
  if (v == nullptr || !v->is_integer() || v->is_negative()) return fallback;
  std::uint64_t n = *v->as_u64();
  if (n == 0) return 1;
  return n > max ? max : n;
}
}  // namespace

Result<DeviceTokens> device_login(IssuanceTransport& transport, const base::url::Url& token_endpoint,
                                  const std::string& client_id, const json::Value& device_authorization) {
  auto device_code = required_text(device_authorization, "device_code");
  if (!device_code) return tl::unexpected(device_code.error());
  // The login window is never longer than 600 seconds, whatever expires_in the server sends.
  std::uint64_t deadline = bounded_seconds(member(device_authorization, "expires_in"), 600, 600);
  std::uint64_t interval = bounded_seconds(member(device_authorization, "interval"), 5, 60);
  std::uint64_t elapsed = 0;
  // Polls the token endpoint until it returns tokens. The elapsed count adds only sleep time, not
  // time spent in requests. With an interval of 5 and a deadline of 600, the loop makes 120 polls,
  // and the 120th sleep brings elapsed to 600 and ends the wait.
  while (true) {
    auto answer = transport.post_form(token_endpoint.href(), {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                                              {"device_code", *device_code},
                                                              {"client_id", client_id}});
    if (!answer) return tl::unexpected(answer.error());
    // slow_down raises the interval by 5 seconds, up to 60, and then waits like
    // authorization_pending. Any other error string ends the login at once.
    if (auto error = string_member(*answer, "error")) {
      if (*error == "slow_down") interval = std::min<std::uint64_t>(interval + 5, 60);
      else if (*error != "authorization_pending")
        return tl::unexpected(fmt::format("the token endpoint refused: {}", *error));
      transport.sleep(interval);
      elapsed += interval;
      if (elapsed >= deadline) return tl::unexpected(std::string("timed out waiting for the device login"));
      continue;
    }
    // A successful answer must carry both an access_token and an id_token. A missing one is an
    // error, not a reason to poll again.
    auto access = required_text(*answer, "access_token");
    if (!access) return tl::unexpected(access.error());
    auto id_token = required_text(*answer, "id_token");
    if (!id_token) return tl::unexpected(id_token.error());
    return DeviceTokens{std::move(*access), std::move(*id_token)};
  }
}

// ---------------------------------------------------------------- the whole login

Result<std::vector<IssueOutcome>> issue_credentials(const HttpClient&, IssuanceTransport& transport,
                                                    const vakri_credential::CredentialVault& vault,
                                                    const std::vector<Agent>& agents, const IssueConfig& config,
                                                    Clock& clock) {
  // The origin pinned here constrains every endpoint and URI taken from the metadata and the
  // device response below.
  auto origin = vakri_credential::pin_idp_origin(config.idp);
  if (!origin) return tl::unexpected(display(origin.error()));

  // Credential-issuer metadata: the well-known name inserted before the IdP's
  // path first, then appended to it.
  auto idp_url = base::url::parse(config.idp);
  if (!idp_url) return tl::unexpected(fmt::format("invalid idp url: {}", idp_url.error()));
  std::string idp_path = idp_url->path;
  while (!idp_path.empty() && idp_path.back() == '/') idp_path.pop_back();
  // For an IdP path of "/realms/a/", the first try is
  // "/.well-known/openid-credential-issuer/realms/a".
  base::url::Url inserted = *idp_url;
  inserted.path = "/.well-known/openid-credential-issuer" + idp_path;
  auto metadata = transport.get_json(inserted.href(), std::nullopt);
  // The appended form is tried when the first fetch fails or its document has no
  // credential_issuer. An error fetching the appended form is final. An appended document without
  // the member fails at required_text below.
  if (!metadata || !string_member(*metadata, "credential_issuer")) {
    auto appended = join_idp_url(config.idp, ".well-known/openid-credential-issuer");
    if (!appended) return tl::unexpected(appended.error());
    metadata = transport.get_json(appended->href(), std::nullopt);
    if (!metadata) return tl::unexpected(metadata.error());
  }
  auto credential_issuer = required_text(*metadata, "credential_issuer");
  if (!credential_issuer) return tl::unexpected(credential_issuer.error());
  auto credential_endpoint = required_idp_url(*origin, *metadata, "credential_endpoint");
  if (!credential_endpoint) return tl::unexpected(credential_endpoint.error());
  std::optional<base::url::Url> nonce_endpoint;
  // The nonce endpoint is optional. When present, it must pass the same origin check as the other
  // endpoints.
  if (auto nonce = string_member(*metadata, "nonce_endpoint")) {
    auto url = vakri_credential::check_idp_supplied_url(*origin, *nonce);
    if (!url) return tl::unexpected(fmt::format("nonce_endpoint: {}", display(url.error())));
    nonce_endpoint = std::move(*url);
  }
  if (strip_one_slash(*credential_issuer) != strip_one_slash(config.idp))
    return tl::unexpected(std::string("credential_issuer does not match the IdP"));
  // Checked only when authorization_servers is present and is an array. Non-string entries are
  // ignored, and at least one entry must match the IdP.
  if (const json::Value* servers = member(*metadata, "authorization_servers"); servers != nullptr && servers->is_array()) {
    bool listed = false;
    for (const auto& s : servers->as_array())
      listed = listed || (s.is_string() && strip_one_slash(s.as_string()) == strip_one_slash(config.idp));
    if (!listed) return tl::unexpected(std::string("authorization_servers does not list the IdP"));
  }

  // The token and device-authorization endpoints come from OpenID discovery, not from the
  // credential-issuer metadata.
  auto openid = discover_openid_configuration(transport, config.idp);
  if (!openid) return tl::unexpected(openid.error());
  auto token_endpoint = required_idp_url(*origin, openid->document, "token_endpoint");
  if (!token_endpoint) return tl::unexpected(token_endpoint.error());
  auto device_endpoint = required_idp_url(*origin, openid->document, "device_authorization_endpoint");
  if (!device_endpoint) return tl::unexpected(device_endpoint.error());

  // Starts the device flow. The scope includes email because the ID token's email claim is checked
  // later.
  auto device = transport.post_form(device_endpoint->href(), {{"client_id", config.client_id}, {"scope", "openid email"}});
  if (!device) return tl::unexpected(device.error());
  auto user_code = required_text(*device, "user_code");
  if (!user_code) return tl::unexpected(user_code.error());
  auto verification_text = required_text(*device, "verification_uri");
  if (!verification_text) return tl::unexpected(verification_text.error());
  // The plain verification URI must pass the origin check even when the complete URI is what gets
  // printed.
  auto verification = vakri_credential::check_idp_supplied_url(*origin, *verification_text);
  if (!verification) return tl::unexpected(fmt::format("verification_uri: {}", display(verification.error())));

  // Progress and instructions go to stderr.
  if (!agents.empty()) {
    std::string names;
    for (const auto& a : agents) names += (names.empty() ? "" : ", ") + a.name;
    std::fprintf(stderr, "Issuing for %s.\n", names.c_str());
  }
  // The complete URI is preferred because it already embeds the user code, so only the bare URI
  // path prints the code.
  if (auto complete = string_member(*device, "verification_uri_complete")) {
    auto url = vakri_credential::check_idp_supplied_url(*origin, *complete);
    if (!url) return tl::unexpected(fmt::format("verification_uri_complete: {}", display(url.error())));
    std::fprintf(stderr, "Open %s to approve this login.\n", url->href().c_str());
  } else {
    std::fprintf(stderr, "Open %s and enter the code %s.\n", verification->href().c_str(), user_code->c_str());
  }

  auto tokens = device_login(transport, *token_endpoint, config.client_id, *device);
  if (!tokens) return tl::unexpected(tokens.error());
  auto now = clock.now();
  if (!now) return tl::unexpected(now.error());
  // Validates the ID token against the pinned origin, the discovered issuer, the client id, the
  // expected email and the current time.
  auto claims = vakri_credential::check_id_token(*origin, tokens->id_token, openid->issuer, config.client_id,
                                                 config.email, *now);
  if (!claims) return tl::unexpected(display(claims.error()));
  // pin_subject gives back the subject on record for this issuer and email. A record that differs
  // from the token's sub rejects the login.
  auto pinned = vault.pin_subject(openid->issuer, claims->email, claims->sub);
  if (!pinned) return tl::unexpected(display(pinned.error()));
  if (*pinned != claims->sub)
    return tl::unexpected(std::string("this email is already pinned to a different account at this IdP"));

  // Bundles everything the per-agent calls share, so the single device login serves every agent.
  IssuanceLogin login{*credential_issuer, *credential_endpoint, *token_endpoint, tokens->access_token, *origin,
                      nonce_endpoint};
  std::vector<IssueOutcome> outcomes;
  // A failure for one agent is stored as that agent's outcome and does not stop the loop. Outcomes
  // keep the order of the agents.
  for (const auto& agent : agents) {
    auto record = issue_for_agent(login, transport, config, clock, agent.key, vault);
    if (record) outcomes.push_back({agent.name, std::move(*record)});
    else outcomes.push_back({agent.name, record.error()});
  }
  return outcomes;
}

// ---------------------------------------------------------------- one agent

Result<std::string> credential_from_response(const json::Value& response) {
  // Accepts a top-level "credential" string, or a "credentials" array with exactly one entry that
  // is either a string or an object with a "credential" string. Exactly one is required because
  // one proof is sent.
  if (auto c = string_member(response, "credential")) return *c;
  const json::Value* list = member(response, "credentials");
  if (list == nullptr || !list->is_array()) return tl::unexpected(std::string("the credential response held no credential"));
  if (list->as_array().size() != 1)
    return tl::unexpected(fmt::format("the credential response held {} credentials for 1 proof", list->as_array().size()));
  const json::Value& only = list->as_array()[0];
  if (only.is_string()) return only.as_string();
  if (auto c = string_member(only, "credential")) return *c;
  return tl::unexpected(std::string("the credential response held no credential"));
}

namespace {

// The identifier the access token's authorization details name for the
// configuration, when the token is a JWT that carries one.
std::optional<std::string> credential_identifier(std::string_view access_token, std::string_view configuration_id) {
  // Decodes the JWT payload segment without checking any signature. Any decoding or shape failure
  // gives nullopt, and the caller then falls back to credential_configuration_id.
  auto dot = access_token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = access_token.substr(dot + 1);
  std::string_view part = rest.substr(0, rest.find('.'));
  auto bytes = base::encoding::base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto payload = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!payload) return std::nullopt;
  const json::Value* details = member(*payload, "authorization_details");
  if (details == nullptr || !details->is_array()) return std::nullopt;
  for (const auto& d : details->as_array()) {
    // A detail without a configuration id compares unequal and is skipped. The first matching
    // detail decides the result, and only its first identifier is used.
    if (string_member(d, "credential_configuration_id") != std::string(configuration_id)) continue;
    const json::Value* ids = member(d, "credential_identifiers");
    if (ids != nullptr && ids->is_array() && !ids->as_array().empty() && ids->as_array()[0].is_string())
      return ids->as_array()[0].as_string();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<vakri_credential::CredentialRecord> issue_for_agent(const IssuanceLogin& login, IssuanceTransport& transport,
                                                           const IssueConfig& config, Clock& clock,
                                                           const vakri_identity::SigningKey& key,
                                                           const vakri_credential::CredentialVault& vault) {
  // The offer-creation endpoint sits under the IdP path and is called with the login's access
  // token.
  auto create = join_idp_url(config.idp, "protocol/oid4vc/create-credential-offer");
  if (!create) return tl::unexpected(create.error());
  std::string extra = form_encode({{"credential_configuration_id", config.configuration_id},
                                   {"pre_authorized", "true"},
                                   {"type", "uri"}});
  // A non-empty existing query is kept, and the new parameters are appended after '&'.
  create->query = create->query && !create->query->empty() ? *create->query + "&" + extra : extra;
  auto answer = transport.get_json(create->href(), login.access_token);
  if (!answer) return tl::unexpected(answer.error());

  // The answer can take three shapes: a nonce with an issuer to fetch the offer from, a URL string
  // that carries the offer by reference or inline, or the offer itself.
  json::Value offer;
  if (auto nonce = string_member(*answer, "nonce")) {
    auto issuer_text = required_text(*answer, "issuer");
    if (!issuer_text) return tl::unexpected(issuer_text.error());
    auto issuer = vakri_credential::check_idp_supplied_url(login.idp_origin, *issuer_text);
    if (!issuer) return tl::unexpected(fmt::format("offer issuer: {}", display(issuer.error())));
    // An issuer URL for which special() is false is rejected before a path is added to it.
    if (!issuer->special()) return tl::unexpected(std::string("offer issuer cannot take a path"));
    std::string path = issuer->path;
    // One trailing slash is dropped before the escaped nonce is appended. An issuer path
    // "/offers/" with the nonce "a/b" gives "/offers/a%2Fb".
    if (!path.empty() && path.back() == '/') path.pop_back();
    issuer->path = path + "/" + path_segment(*nonce);
    auto fetched = transport.get_json(issuer->href(), std::nullopt);
    if (!fetched) return tl::unexpected(fetched.error());
    offer = std::move(*fetched);
  } else if (answer->is_string() && base::url::parse(answer->as_string())) {
    auto url = *base::url::parse(answer->as_string());
    if (auto offer_uri = query_value(url, "credential_offer_uri")) {
      auto checked = vakri_credential::check_idp_supplied_url(login.idp_origin, *offer_uri);
      if (!checked) return tl::unexpected(fmt::format("credential_offer_uri: {}", display(checked.error())));
      auto fetched = transport.get_json(checked->href(), std::nullopt);
      if (!fetched) return tl::unexpected(fetched.error());
      offer = std::move(*fetched);
    } else if (auto inline_offer = query_value(url, "credential_offer")) {
      auto parsed = json::parse(*inline_offer);
      if (!parsed) return tl::unexpected(std::string("the credential offer is not valid JSON"));
      offer = std::move(*parsed);
    } else {
      offer = std::move(*answer);
    }
  } else {
    offer = std::move(*answer);
  }

  // A missing grants object, a missing grant and a null grant all end in the same error.
  const json::Value* grants = member(offer, "grants");
  const json::Value* grant = grants != nullptr ? member(*grants, "urn:ietf:params:oauth:grant-type:pre-authorized_code") : nullptr;
  if (grant == nullptr || grant->is_null()) return tl::unexpected(std::string("the offer carries no pre-authorized grant"));
  // Any tx_code member, even a null one, rejects the offer.
  if (member(*grant, "tx_code") != nullptr)
    return tl::unexpected(std::string("the offer requires a transaction code, which this command cannot collect"));
  auto code = required_text(*grant, "pre-authorized_code");
  if (!code) return tl::unexpected(code.error());

  // The pre-authorized code is redeemed at the login's token endpoint. The new access token
  // replaces the login token for the nonce and credential calls.
  auto token = transport.post_form(login.token_endpoint.href(),
                                   {{"grant_type", "urn:ietf:params:oauth:grant-type:pre-authorized_code"},
                                    {"pre-authorized_code", *code},
                                    {"client_id", config.client_id}});
  if (!token) return tl::unexpected(token.error());
  if (auto error = string_member(*token, "error"))
    return tl::unexpected(fmt::format("the token endpoint refused: {}", *error));
  auto access = required_text(*token, "access_token");
  if (!access) return tl::unexpected(access.error());
  // The c_nonce from the token response is used when present. Otherwise the nonce endpoint is
  // asked with an empty JSON body, and a missing endpoint is an error.
  std::optional<std::string> c_nonce = string_member(*token, "c_nonce");
  if (!c_nonce) {
    if (!login.nonce_endpoint) return tl::unexpected(std::string("the IdP offered no c_nonce"));
    auto answer_nonce = transport.post_json(login.nonce_endpoint->href(), "{}", *access);
    if (!answer_nonce) return tl::unexpected(answer_nonce.error());
    auto n = required_text(*answer_nonce, "c_nonce");
    if (!n) return tl::unexpected(n.error());
    c_nonce = std::move(*n);
  }
  auto now = clock.now();
  if (!now) return tl::unexpected(now.error());
  // The proof is signed with the agent key's seed and ties the c_nonce and the credential issuer
  // to the current time.
  std::string proof =
      vakri_credential::build_proof_jwt(key.seed(), config.client_id, login.credential_issuer, *c_nonce, *now);

  nlohmann::json body;  // members in ascending order
  // Exactly one of credential_identifier and credential_configuration_id is sent. The proofs
  // object holds a one-element jwt array, which matches the single-credential rule in
  // credential_from_response.
  if (auto id = credential_identifier(*access, config.configuration_id)) body["credential_identifier"] = *id;
  else body["credential_configuration_id"] = config.configuration_id;
  body["proofs"] = {{"jwt", nlohmann::json::array({proof})}};
  auto response = transport.post_json(login.credential_endpoint.href(), body.dump(), *access);
  if (!response) return tl::unexpected(response.error());
  auto credential = credential_from_response(*response);
  if (!credential) return tl::unexpected(credential.error());

  // The SD-JWT must be bound to this agent's did:key and must name the login's credential issuer
  // before it is imported.
  auto parsed = vakri_credential::parse_sd_jwt(*credential);
  if (!parsed) return tl::unexpected(display(parsed.error()));
  if (parsed->holder_did != vakri_identity::did_key_from_public_key(key.public_key()))
    return tl::unexpected(std::string("the issued credential is bound to another key"));
  if (strip_one_slash(parsed->issuer) != strip_one_slash(login.credential_issuer))
    return tl::unexpected(std::string("the issued credential names another issuer"));
  // Read again for the storage time, because network calls have taken place since the proof
  // timestamp.
  auto stored_at = clock.now();
  if (!stored_at) return tl::unexpected(stored_at.error());
  auto record = vakri_credential::import_credential(vault, *credential, *stored_at);
  if (!record) return tl::unexpected(display(record.error()));
  return std::move(*record);
}

}  // namespace vakrictl::credential_issue
