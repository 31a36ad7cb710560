/*
 * Tests parse_sd_jwt, IssuerKeyRegistry and shorten_for_display against hand-built inputs. Builder
 * assembles an issuer JWT from a base64url-encoded JSON header and payload plus a fixed third
 * segment. It appends each disclosure after `~` and by default commits its digest to the top-level
 * _sd array. Tests edit the header or payload before build() to produce one fault at a time.
 * Refusals are checked by their exact error text, so changing a message or the order of checks in
 * parse_sd_jwt changes these expectations.
 */
#include "vakri_credential/sd_jwt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"

using namespace vakri_credential;
namespace enc = base::encoding;
using J = nlohmann::json;

namespace {

// RFC 8032 test 1 public key.
const char* HOLDER_X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
// The did:key that parse_sd_jwt is expected to derive from HOLDER_X.
const char* HOLDER_DID = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

std::string b64(const std::string& s) { return enc::base64url_encode(enc::as_bytes(s)); }
// Computes the digest the same way check_disclosure_digests does, over the encoded disclosure
// text.
std::string digest(const std::string& disclosure) {
  return enc::base64url_encode(base::crypto::sha256(enc::as_bytes(disclosure)));
}

struct Builder {
  J header = {{"alg", "EdDSA"}, {"typ", "dc+sd-jwt"}};
  J payload = {{"iss", "https://idp.example"},
               {"vct", "urn:example:employee"},
               {"exp", 1900000000},
               {"cnf", {{"jwk", {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", HOLDER_X}}}}}};
  std::vector<std::string> disclosures;
  // Adds a named disclosure committed in the top-level _sd array.
  Builder& disclose(const std::string& name, const J& value, bool commit = true) {
    // Every disclosure uses the same salt, so two disclosures differ only by name and value.
    std::string d = b64(J::array({"salt", name, value}).dump());
    disclosures.push_back(d);
    if (commit) payload["_sd"].push_back(digest(d));
    return *this;
  }
  std::string build() const {
    // The third segment is fixed; parse_sd_jwt only counts segments and never reads it.
    std::string s = b64(header.dump()) + "." + b64(payload.dump()) + ".c2ln";
    for (const auto& d : disclosures) s += "~" + d;
    // The trailing `~` marks an issued credential with no key-binding JWT.
    return s + "~";
  }
};

// Returns "ok" on success, so the tables can compare a single string.
std::string err(std::string_view text) {
  auto r = parse_sd_jwt(text);
  return r ? "ok" : r.error().to_string();
}

}  // namespace

TEST(SdJwt, ParsesAnIssuedCredential) {
  auto text = Builder().disclose("given_name", "Ada").disclose("age", 36).build();
  // Whitespace around the credential is trimmed before parsing.
  auto r = parse_sd_jwt("  " + text + "\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->issuer, "https://idp.example");
  EXPECT_EQ(r->credential_type, "urn:example:employee");
  EXPECT_EQ(r->holder_did, HOLDER_DID);
  EXPECT_EQ(r->expires_at, 1900000000);
  ASSERT_EQ(r->disclosures.size(), 2u);
  // Disclosures keep the order they have in the text.
  EXPECT_EQ(r->disclosures[0].name, "given_name");
}

TEST(SdJwt, StructuralRefusals) {
  std::string good = Builder().disclose("a", 1).build();
  std::string no_tilde = good.substr(0, good.size() - 1);
  Builder jwt_typ;
  jwt_typ.header["typ"] = "JWT";
  Builder no_cnf;
  no_cnf.payload.erase("cnf");
  Builder ec;
  // The x value never matters here, because kty and crv are checked first.
  ec.payload["cnf"]["jwk"] = {{"kty", "EC"}, {"crv", "P-256"}, {"x", "AA"}};
  Builder padded;
  // The base64url decoder refuses the padded value.
  padded.payload["cnf"]["jwk"]["x"] = std::string(HOLDER_X) + "=";
  Builder exp_text;
  exp_text.payload["exp"] = "soon";
  Builder bad_alg;
  // A wrong _sd_alg fails before any digest is computed.
  bad_alg.payload["_sd_alg"] = "sha-512";
  Builder twice;
  // Both digests are committed, so only the duplicate-name rule can fail.
  twice.disclose("a", 1).disclose("a", 2);
  Builder uncommitted;
  // The 0x01 byte in the name is dropped from the error text by shorten_for_display.
  uncommitted.disclose("secret\x01name", 1, false);
  Builder many;
  // 33 disclosures, one more than MAX_DISCLOSURES.
  for (int i = 0; i < 33; ++i) many.disclose("c" + std::to_string(i), i);

  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "malformed credential: empty input"},
      {no_tilde, "malformed credential: missing the trailing `~` that ends a credential with no key-binding JWT"},
      {good + "a.b.c", "malformed credential: this is a presentation, not an issued credential: it carries a key-binding JWT"},
      {good + "a.b", "malformed credential: missing the trailing `~` that ends a credential with no key-binding JWT"},
      {"a.b~", "malformed credential: the issuer JWT is not three dot-separated segments"},
      {jwt_typ.build(), "malformed credential: the issuer JWT `typ` is JWT, expected dc+sd-jwt"},
      {no_cnf.build(), "malformed credential: no `cnf.jwk`: the credential is not key-bound and could never be presented"},
      {ec.build(), "malformed credential: `cnf.jwk` is EC/P-256, not OKP/Ed25519"},
      {padded.build(), "malformed credential: `cnf.jwk.x` is not base64url"},
      {exp_text.build(), "malformed credential: `exp` is not a number of seconds"},
      {bad_alg.disclose("a", 1).build(), "malformed credential: `_sd_alg` is not sha-256, so disclosures cannot be checked"},
      {twice.build(), "malformed credential: the claim `a` is disclosed more than once"},
      {uncommitted.build(), "malformed credential: the disclosure for `secretname` is not committed to by the issuer"},
      {many.build(), "malformed credential: more than 32 disclosures"},
  };
  // The input is printed on failure to identify the case.
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.expected) << c.text;
}

TEST(SdJwt, DigestPlacesAndExpiry) {
  // A digest in a nested object's _sd does not count; an array placeholder
  // anywhere does.
  Builder nested;
  std::string d = b64(J::array({"s", "x", 1}).dump());
  nested.disclosures.push_back(d);
  nested.payload["address"] = {{"_sd", J::array({digest(d)})}};
  EXPECT_EQ(err(nested.build()), "malformed credential: the disclosure for `x` is not committed to by the issuer");

  Builder placeholder;
  // A two-element disclosure is an array element, so it carries no name.
  std::string e = b64(J::array({"s", "elem"}).dump());
  placeholder.disclosures.push_back(e);
  placeholder.payload["deep"] = {{"list", J::array({J{{"...", digest(e)}}})}};
  EXPECT_EQ(err(placeholder.build()), "ok");

  Builder fractional;
  // A double exp is floored to whole seconds.
  fractional.payload["exp"] = 1.7e9;
  EXPECT_EQ(parse_sd_jwt(fractional.build())->expires_at, 1700000000);
  // A null exp leaves expires_at empty rather than failing.
  fractional.payload["exp"] = nullptr;
  EXPECT_FALSE(parse_sd_jwt(fractional.build())->expires_at);
}

TEST(IssuerKeyRegistry, PinsAndLooksUp) {
  auto jwks = [](const J& keys) { return J{{"keys", keys}}.dump(); };
  J ed = {{"kid", "k1"}, {"kty", "OKP"}, {"crv", "Ed25519"}, {"x", HOLDER_X}};
  J rsa = {{"kid", "k2"}, {"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}};
  IssuerKeyRegistry reg;
  // Pinning drops the trailing slash, so the lookups below without it find the issuer; k2 is
  // stored with no key.
  ASSERT_TRUE(reg.pin_jwks("https://idp/", jwks(J::array({ed, rsa})), "the JWKS"));
  EXPECT_TRUE(reg.key_for("https://idp", std::string("k1")));
  // k2 exists but is RSA, so the error is about an unsupported type rather than an unknown kid.
  EXPECT_EQ(reg.key_for("https://idp", std::string("k2")).error().to_string(),
            "refused: unsupported key type for the issuer: only OKP/Ed25519 (EdDSA) verifies");
  EXPECT_EQ(reg.key_for("https://idp", std::nullopt).error().to_string(),
            "refused: token names no kid and its issuer has several keys");
  // Refused because the slash-normalised name matches the issuer pinned above.
  EXPECT_EQ(reg.pin_jwks("https://idp", jwks(J::array({ed})), "the JWKS").error().to_string(),
            "refused: issuer https://idp is already pinned");
  J other_alg = ed;
  other_alg["alg"] = "ES256";
  // alg ES256 makes the only key unusable, so nothing is pinned.
  EXPECT_EQ(reg.pin_jwks("https://x", jwks(J::array({other_alg})), "the JWKS").error().to_string(),
            "refused: the JWKS holds no Ed25519 key; an issuer with no usable key cannot verify anything");
  EXPECT_EQ(reg.pin_jwks("https://y", jwks(J::array({ed, ed})), "the JWKS").error().to_string(),
            "malformed credential: `kid` k1 appears twice in the JWKS");
  // One byte over the limit; the size check comes before JSON parsing.
  std::string big(MAX_JWKS_BYTES + 1, ' ');
  EXPECT_EQ(reg.pin_jwks("https://z", big, "the JWKS").error().to_string(),
            "refused: the JWKS is over the 262144 byte limit");
}

TEST(ShortenForDisplay, DropsControlsAndCuts) {
  // Both 0x01 and 0x7f are controls and are dropped.
  EXPECT_EQ(shorten_for_display("a\x01" "b\x7f"), "ab");
  EXPECT_EQ(shorten_for_display(std::string(64, 'x')), std::string(64, 'x'));
  // The ellipsis appears only because a 65th character exists.
  EXPECT_EQ(shorten_for_display(std::string(65, 'x')), std::string(64, 'x') + "\u2026");
}
