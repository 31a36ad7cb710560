/*
 * Tests the issuance checks through their exact error texts: a table of IdP URLs for pinning,
 * origin comparison of supplied URLs, a table of claim sets for the ID token, and the exact bytes
 * and signature of the key proof. The ID tokens here are unsigned, with an alg none header and a
 * literal "sig" segment. That is enough because check_id_token reads only the payload. Each case
 * compares the whole to_string output, so changing an error message or its prefix breaks these
 * tests.
 */
#include "vakri_credential/issuance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

using namespace vakri_credential;
namespace enc = base::encoding;

namespace {

// Builds a three-segment token whose payload is the given claims as serialized by nlohmann::json.
std::string token_with(const nlohmann::json& claims) {
  return enc::base64url_encode(enc::as_bytes(R"({"alg":"none"})")) + "." +
         enc::base64url_encode(enc::as_bytes(claims.dump())) + ".sig";
}

nlohmann::json good_claims() {
  return {{"iss", "https://idp.example"}, {"exp", 1000}, {"aud", "client"},      {"email_verified", true},
          {"email", "Me@Example.com"},    {"sub", "u-1"}};
}

// The default now of 999 is one second before exp 1000. Success is rendered as "ok:sub:email", so
// successes and refusals compare as one string.
std::string check(const nlohmann::json& claims, std::int64_t now = 999) {
  auto origin = pin_idp_origin("https://idp.example");
  auto r = check_id_token(*origin, token_with(claims), "https://idp.example", "client", "me@example.COM", now);
  return r ? "ok:" + r->sub + ":" + r->email : r.error().to_string();
}

}  // namespace

TEST(PinIdpOrigin, SchemesAndLoopback) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: pinned
  };
  const Case cases[] = {
      {"https://idp.example", nullptr},
      {"http://localhost:8080", nullptr},
      {"http://127.0.0.9/", nullptr},
      {"http://[::1]:9/", nullptr},
      {"http://idp.example", "refused: IdP must use https unless it is loopback"},
      {"http://a.localhost/", "refused: IdP must use https unless it is loopback"},
      {"ftp://idp.example", "refused: IdP URL must be http or https"},
      {"not a url", "refused: IdP URL is not a valid URL"},
  };
  for (const auto& c : cases) {
    auto r = pin_idp_origin(c.url);
    if (c.error == nullptr) EXPECT_TRUE(r.has_value()) << c.url;
    else EXPECT_EQ(r ? std::string("pinned") : r.error().to_string(), c.error) << c.url;
  }
}

TEST(CheckIdpSuppliedUrl, OnlyThePinnedOrigin) {
  // Port 443 is the https default, so the pinned origin prints without it. The /realm path plays
  // no part in later comparisons.
  auto origin = *pin_idp_origin("https://idp.example:443/realm");
  // An upper-case host and an explicit :443 both pass, so the comparison is made on the parsed
  // origin, not on the text.
  EXPECT_TRUE(check_idp_supplied_url(origin, "https://IDP.example/token"));
  EXPECT_TRUE(check_idp_supplied_url(origin, "https://idp.example:443/x?y#z"));
  EXPECT_EQ(check_idp_supplied_url(origin, "https://idp.example:8443/token").error().to_string(),
            "refused: IdP-supplied URL origin https://idp.example:8443 does not match https://idp.example");
  EXPECT_EQ(check_idp_supplied_url(origin, "http://idp.example/token").error().to_string(),
            "refused: IdP-supplied URL origin http://idp.example does not match https://idp.example");
  // A relative URL fails to parse on its own, so it is refused as invalid rather than as an origin
  // mismatch.
  EXPECT_EQ(check_idp_supplied_url(origin, "/relative").error().to_string(),
            "refused: IdP-supplied URL is not a valid URL");
}

TEST(CheckIdToken, ClaimRules) {
  // Copies good_claims and applies one edit, so each case differs from the passing set only in the
  // claims it changes.
  auto with = [](auto edit) {
    auto c = good_claims();
    edit(c);
    return c;
  };
  using J = nlohmann::json;
  struct Case {
    J claims;
    std::int64_t now;
    std::string expected;
  };
  // Most cases use now 0 so that only the edited claim can fail. In the exp case, 1.7e9 is a float
  // and is read as no exp.
  const Case cases[] = {
      {good_claims(), 999, "ok:u-1:Me@Example.com"},
      {good_claims(), 1000, "refused: ID token has expired"},
      {with([](J& c) { c["exp"] = 1.7e9; }), 0, "refused: ID token has no exp"},
      {with([](J& c) { c.erase("exp"); }), 0, "refused: ID token has no exp"},
      {with([](J& c) { c["iss"] = "https://idp.example/"; }), 0, "refused: ID token iss does not match the issuer"},
      {with([](J& c) { c["aud"] = J::array({"x", "client"}); }), 0,
       "refused: ID token aud is not trusted for the client id"},
      {with([](J& c) {
         // A two-entry aud is accepted once azp names the client.
         c["aud"] = J::array({"x", "client"});
         c["azp"] = "client";
       }),
       0, "ok:u-1:Me@Example.com"},
      {with([](J& c) { c["aud"] = J::array({"client"}); }), 0, "ok:u-1:Me@Example.com"},
      {with([](J& c) { c["azp"] = "other"; }), 0, "refused: ID token azp is not the client id"},
      {with([](J& c) {
         // With a wrong azp and a two-entry aud, the aud check fails first, so its message is the
         // one reported.
         c["azp"] = "other";
         c["aud"] = J::array({"x", "client"});
       }),
       0, "refused: ID token aud is not trusted for the client id"},
      {with([](J& c) { c.erase("aud"); }), 0, "refused: ID token aud is not trusted for the client id"},
      {with([](J& c) { c["email_verified"] = "true"; }), 0, "refused: ID token email is not verified"},
      {with([](J& c) { c.erase("email"); }), 0, "refused: ID token has no email"},
      {with([](J& c) { c["email"] = "you@example.com"; }), 0,
       "refused: ID token email is not the expected me@example.COM"},
      {with([](J& c) { c["sub"] = ""; }), 0, "refused: ID token has no sub"},
  };
  // On a mismatch, the failing case's claims are printed to identify it.
  for (const auto& c : cases) EXPECT_EQ(check(c.claims, c.now), c.expected) << c.claims.dump();

  auto https = *pin_idp_origin("https://idp.example");
  EXPECT_EQ(check_id_token(https, "a.b", "i", "c", "e", 0).error().to_string(),
            "malformed credential: ID token is not three dot-separated segments");
  // "b=" fails base64url decoding, and the message carries the "ID token payload" label.
  EXPECT_EQ(check_id_token(https, "a.b=.c", "i", "c", "e", 0).error().to_string(),
            "malformed credential: ID token payload is not base64url");
  // A loopback http origin pins fine, but check_id_token refuses it before reading the otherwise
  // good claims.
  auto loopback = *pin_idp_origin("http://127.0.0.1:5");
  EXPECT_EQ(check_id_token(loopback, token_with(good_claims()), "https://idp.example", "client", "me@example.com", 0)
                .error()
                .to_string(),
            "refused: cannot trust an ID token's unverified claims over a non-https IdP");
}

TEST(BuildProofJwt, MembersInOrderAndSignatureVerifies) {
  // A fixed 32-byte seed keeps the key and the Ed25519 signature deterministic, so the header
  // bytes can be compared exactly.
  std::vector<std::uint8_t> seed(32, 7);
  std::string jwt = build_proof_jwt(seed, "client", "https://idp.example", "n-1", 1234);
  // Base64url text contains no dots, so the first and last dots are the two segment separators.
  auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  auto header = enc::base64url_decode(jwt.substr(0, dot1));
  auto claims = enc::base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  auto pub = base::crypto::ed25519_public_from_seed(seed);
  // Expects members in ascending key order with compact separators, exactly as nlohmann::json
  // dumps them.
  EXPECT_EQ(std::string(header->begin(), header->end()),
            R"({"alg":"EdDSA","jwk":{"crv":"Ed25519","kty":"OKP","x":")" + enc::base64url_encode(pub) +
                R"("},"typ":"openid4vci-proof+jwt"})");
  EXPECT_EQ(std::string(claims->begin(), claims->end()),
            R"({"aud":"https://idp.example","iat":1234,"iss":"client","nonce":"n-1"})");
  auto sig = enc::base64url_decode(jwt.substr(dot2 + 1));
  ASSERT_TRUE(sig);
  // Verification runs over the first two segments, which are the bytes build_proof_jwt signed.
  EXPECT_TRUE(base::crypto::ed25519_verify(pub, enc::as_bytes(jwt.substr(0, dot2)), *sig));
}
