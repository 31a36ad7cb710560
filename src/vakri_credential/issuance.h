// The checks and builders of credential issuance: everything an identity
// provider hands back is trusted only on the origin the user named, and the
// ID token's claims must name the issuer, the client and the expected account.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/url.h"
#include "vakri_credential/credential_error.h"

namespace vakri_credential {

// The origin of the IdP base URL (scheme, host, port in force).
struct IdpOrigin {
  base::url::Url url;  // the base URL as parsed
  std::string ascii() const { return url.origin_ascii(); }
  bool https() const { return url.scheme == "https"; }
};

struct IdTokenClaims {
  std::string sub;
  std::string email;
};

tl::expected<IdpOrigin, CredentialError> pin_idp_origin(std::string_view idp_url);
tl::expected<base::url::Url, CredentialError> check_idp_supplied_url(const IdpOrigin& origin, std::string_view url);
tl::expected<IdTokenClaims, CredentialError> check_id_token(const IdpOrigin& origin, std::string_view id_token,
                                                            std::string_view issuer, std::string_view client_id,
                                                            std::string_view expected_email, std::int64_t now);
// The OpenID4VCI key proof, signed with the agent's Ed25519 seed.
std::string build_proof_jwt(std::span<const std::uint8_t> agent_seed, std::string_view client_id,
                            std::string_view credential_issuer, std::string_view nonce, std::int64_t now);
}  // namespace vakri_credential
