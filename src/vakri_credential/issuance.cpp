/*
 * Checks what an identity provider returns against the origin pinned from the user's IdP URL, and
 * builds the signed key proof used in issuance. The IdpOrigin from pin_idp_origin is what
 * check_idp_supplied_url compares URLs against, and check_id_token requires it to be https before
 * reading any claims. check_id_token splits the token, decodes only the middle segment through
 * decode_json_segment, then checks iss, exp, aud/azp, the verified email and sub in that order,
 * returning the first refusal. build_proof_jwt does not use the origin: it signs a fixed-order
 * header and claims with the agent's Ed25519 seed.
 */
#include "vakri_credential/issuance.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "vakri_credential/json_segment.h"

namespace vakri_credential {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns null for a missing key and also for a payload that is not an object. Every claim check
// below therefore treats a JSON array or string payload as having no claims at all.
const base::json::Value* member(const base::json::Value& obj, std::string_view key) {
  return obj.is_object() ? obj.find(key) : nullptr;
}

}  // namespace

tl::expected<IdpOrigin, CredentialError> pin_idp_origin(std::string_view idp_url) {
  auto url = base::url::parse(idp_url);
  if (!url) return tl::unexpected(CredentialError::refused("IdP URL is not a valid URL"));
  // Plain http passes only for loopback hosts such as localhost or 127.0.0.9. Any scheme other
  // than http or https is refused outright.
  if (url->scheme == "http") {
    if (!url->is_loopback_host()) return tl::unexpected(CredentialError::refused("IdP must use https unless it is loopback"));
  } else if (url->scheme != "https") {
    return tl::unexpected(CredentialError::refused("IdP URL must be http or https"));
  }
  return IdpOrigin{std::move(*url)};
}

tl::expected<base::url::Url, CredentialError> check_idp_supplied_url(const IdpOrigin& origin, std::string_view text) {
  auto url = base::url::parse(text);
  if (!url) return tl::unexpected(CredentialError::refused("IdP-supplied URL is not a valid URL"));
  if (!url->same_origin(origin.url)) {
    return tl::unexpected(CredentialError::refused(
        fmt::format("IdP-supplied URL origin {} does not match {}", url->origin_ascii(), origin.ascii())));
  }
  return std::move(*url);
}

tl::expected<IdTokenClaims, CredentialError> check_id_token(const IdpOrigin& origin, std::string_view id_token,
                                                            std::string_view issuer, std::string_view client_id,
                                                            std::string_view expected_email, std::int64_t now) {
  using CE = CredentialError;
  // The claims are trusted because they arrived over TLS from the pinned
  // origin; without TLS nothing vouches for them.
  if (!origin.https())
    return tl::unexpected(CE::refused("cannot trust an ID token's unverified claims over a non-https IdP"));
  std::size_t first = id_token.find('.');
  // second stays npos when first is npos, so the combined test below rejects tokens with fewer
  // than two dots. The third find rejects tokens with more than two.
  std::size_t second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      id_token.find('.', second + 1) != std::string_view::npos)
    return tl::unexpected(CE::malformed("ID token is not three dot-separated segments"));
  // Only the payload segment is decoded; the header and signature segments are never read.
  auto payload = decode_json_segment(id_token.substr(first + 1, second - first - 1), "ID token payload");
  if (!payload) return tl::unexpected(payload.error());

  const auto* iss = member(*payload, "iss");
  if (iss == nullptr || !iss->is_string() || iss->as_string() != issuer)
    return tl::unexpected(CE::refused("ID token iss does not match the issuer"));

  const auto* exp = member(*payload, "exp");
  // A non-integer exp, such as 1.7e9 written as a float, counts as absent.
  std::optional<std::int64_t> exp_value = exp != nullptr && exp->is_integer() ? exp->as_i64() : std::nullopt;
  if (!exp_value) return tl::unexpected(CE::refused("ID token has no exp"));
  // An exp equal to now has already expired: with exp 1000, now 999 passes and now 1000 fails.
  if (*exp_value <= now) return tl::unexpected(CE::refused("ID token has expired"));

  const auto* azp = member(*payload, "azp");
  // azp is examined before aud because a multi-valued aud is accepted only when azp names the
  // client.
  bool azp_matched = false, azp_bad = false;
  if (azp != nullptr) {
    if (azp->is_string() && azp->as_string() == client_id) azp_matched = true;
    else azp_bad = true;
  }
  const auto* aud = member(*payload, "aud");
  bool aud_ok = false;
  if (aud != nullptr && aud->is_string()) {
    aud_ok = aud->as_string() == client_id;
  } else if (aud != nullptr && aud->is_array()) {
    const auto& items = aud->as_array();
    bool contains = false;
    for (const auto& v : items) contains = contains || (v.is_string() && v.as_string() == client_id);
    // An array aud must contain the client id, and it must either have that single entry or be
    // backed by a matching azp. For example, ["x","client"] on its own is refused.
    aud_ok = contains && (items.size() == 1 || azp_matched);
  }
  if (!aud_ok) return tl::unexpected(CE::refused("ID token aud is not trusted for the client id"));
  // A present but wrong azp is refused only after aud passes, so a token that fails both checks
  // reports the aud error.
  if (azp_bad) return tl::unexpected(CE::refused("ID token azp is not the client id"));

  const auto* verified = member(*payload, "email_verified");
  if (verified == nullptr || !verified->is_bool() || !verified->as_bool())
    return tl::unexpected(CE::refused("ID token email is not verified"));
  const auto* email = member(*payload, "email");
  if (email == nullptr || !email->is_string()) return tl::unexpected(CE::refused("ID token has no email"));
  if (!ascii_iequals(email->as_string(), expected_email))
    return tl::unexpected(CE::refused(fmt::format("ID token email is not the expected {}", expected_email)));
  const auto* sub = member(*payload, "sub");
  if (sub == nullptr || !sub->is_string() || sub->as_string().empty())
    return tl::unexpected(CE::refused("ID token has no sub"));
  // The returned email keeps the token's own letter case, not the case of expected_email.
  return IdTokenClaims{sub->as_string(), email->as_string()};
}

std::string build_proof_jwt(std::span<const std::uint8_t> agent_seed, std::string_view client_id,
                            std::string_view credential_issuer, std::string_view nonce, std::int64_t now) {
  namespace enc = base::encoding;
  // The public key derived from the same seed is embedded as the header jwk, so a verifier can
  // check the signature from the proof alone.
  auto public_key = base::crypto::ed25519_public_from_seed(agent_seed);
  // nlohmann::json keeps object members in ascending byte order, which is
  // the order the proof is written in.
  nlohmann::json header = {{"alg", "EdDSA"},
                           {"jwk", {{"crv", "Ed25519"}, {"kty", "OKP"}, {"x", enc::base64url_encode(public_key)}}},
                           {"typ", "openid4vci-proof+jwt"}};
  nlohmann::json claims = {{"aud", std::string(credential_issuer)},
                           {"iat", now},
                           {"iss", std::string(client_id)},
                           {"nonce", std::string(nonce)}};
  // The signing input is the base64url header and claims joined by a dot. The signature over
  // exactly these bytes becomes the third segment.
  std::string signing_input = enc::base64url_encode(enc::as_bytes(header.dump())) + "." +
                              enc::base64url_encode(enc::as_bytes(claims.dump()));
  auto signature = base::crypto::ed25519_sign(agent_seed, enc::as_bytes(signing_input));
  return signing_input + "." + enc::base64url_encode(signature);
}

}  // namespace vakri_credential
