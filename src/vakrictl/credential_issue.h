// Getting credentials from an identity provider: one device login, then one
// OpenID4VCI request per agent, every URL pinned to the IdP's origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "vakri_credential/issuance.h"
#include "vakri_credential/vault.h"
#include "vakri_identity/keys.h"

namespace vakrictl::credential_issue {

using FormPairs = std::vector<std::pair<std::string, std::string>>;
// The error side is plain text, so every failure of the flow arrives as a message ready to print.
template <class T>
using Result = tl::expected<T, std::string>;

// The HTTP port of the flow. A JSON body is returned whatever the status:
// callers read error members from it.
class IssuanceTransport {
 public:
  virtual ~IssuanceTransport() = default;
  // An empty bearer sends the request without authorization; an HTTP error status still comes back
  // as a JSON value, so the error side is left for failures that yield no body at all.
  virtual Result<base::json::Value> get_json(const std::string& url, const std::optional<std::string>& bearer) = 0;
  // The same pair list that form_encode turns into text; order is kept and a name may repeat.
  virtual Result<base::json::Value> post_form(const std::string& url, const FormPairs& form) = 0;
  // The body arrives already serialized as compact JSON text, not as a JSON value.
  virtual Result<base::json::Value> post_json(const std::string& url, const std::string& compact_json,
                                              const std::optional<std::string>& bearer) = 0;
  // Waiting goes through the port too, so a replacement transport also decides how long the flow
  // pauses between requests.
  virtual void sleep(std::uint64_t seconds) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Reading the time may itself fail, so the caller gets a Result rather than a bare number.
  virtual Result<std::int64_t> now() = 0;
};

// The blocking client: 30 seconds a request, redirects handed back unchanged.
struct HttpClient {
  // 30000 milliseconds is the 30 seconds named above, applied to each request.
  std::chrono::milliseconds timeout{30000};
};
// Returns a Result, so building the client can fail before any request is made.
Result<HttpClient> build_http_client();

class HttpTransport final : public IssuanceTransport {
 public:
  // The client settings are held by value.
  explicit HttpTransport(HttpClient client) : client_(client) {}
  Result<base::json::Value> get_json(const std::string& url, const std::optional<std::string>& bearer) override;
  Result<base::json::Value> post_form(const std::string& url, const FormPairs& form) override;
  Result<base::json::Value> post_json(const std::string& url, const std::string& compact_json,
                                      const std::optional<std::string>& bearer) override;
  void sleep(std::uint64_t seconds) override;

 private:
  HttpClient client_;
};

class SystemClock final : public Clock {
 public:
  Result<std::int64_t> now() override;
};

// Settings shared by every agent of one run; issue_for_agent receives the same config for each
// agent.
struct IssueConfig {
  std::string idp;
  std::string client_id;
  std::string email;
  std::string configuration_id;
};

struct Agent {
  std::string name;
  vakri_identity::SigningKey key;
};

// The product of the single device login: endpoints and token reused by every issue_for_agent
// call, which takes it by const reference.
struct IssuanceLogin {
  std::string credential_issuer;
  base::url::Url credential_endpoint;
  base::url::Url token_endpoint;
  std::string access_token;
  // The origin that further URLs of the flow are checked against, in the form required_idp_url
  // takes.
  vakri_credential::IdpOrigin idp_origin;
  // Optional, unlike the two endpoints above, so every user of it must handle its absence.
  std::optional<base::url::Url> nonce_endpoint;
};

struct IssueOutcome {
  std::string agent;
  // Either the agent's record or its error text, so one agent's failure is held in its own outcome
  // instead of in the outer Result.
  std::variant<vakri_credential::CredentialRecord, std::string> result;
};

// The vault and the agents are taken as const; each outcome names its agent by the agent's name.
Result<std::vector<IssueOutcome>> issue_credentials(const HttpClient& client, IssuanceTransport& transport,
                                                    const vakri_credential::CredentialVault& vault,
                                                    const std::vector<Agent>& agents, const IssueConfig& config,
                                                    Clock& clock);

struct IssuerJwks {
  std::string issuer;
  base::json::Value jwks;
};
Result<IssuerJwks> fetch_issuer_jwks(const HttpClient& client, IssuanceTransport& transport, const std::string& idp);

struct OpenIdConfiguration {
  base::json::Value document;
  std::string issuer;
};
// Returns the whole discovery document together with its issuer text.
Result<OpenIdConfiguration> discover_openid_configuration(IssuanceTransport& transport, const std::string& idp);

struct DeviceTokens {
  std::string access_token;
  std::string id_token;
};
// Takes the device authorization response already fetched as JSON and yields both the access token
// and the ID token.
Result<DeviceTokens> device_login(IssuanceTransport& transport, const base::url::Url& token_endpoint,
                                  const std::string& client_id, const base::json::Value& device_authorization);

Result<vakri_credential::CredentialRecord> issue_for_agent(const IssuanceLogin& login, IssuanceTransport& transport,
                                                           const IssueConfig& config, Clock& clock,
                                                           const vakri_identity::SigningKey& key,
                                                           const vakri_credential::CredentialVault& vault);
// Pulls the credential text out of an issuer's JSON response, or returns an error message.
Result<std::string> credential_from_response(const base::json::Value& response);

// URL routines of the flow.
Result<base::url::Url> join_idp_url(const std::string& idp, std::string_view relative);
std::string strip_one_slash(std::string_view text);
Result<std::string> required_text(const base::json::Value& object, std::string_view name);
// Reads the named member as a URL checked against the given IdP origin.
Result<base::url::Url> required_idp_url(const vakri_credential::IdpOrigin& origin, const base::json::Value& object,
                                        std::string_view name);
std::string form_encode(const FormPairs& pairs);

}  // namespace vakrictl::credential_issue
