/*
 * Tests did:key encoding and parsing, DID document building and JWK set output against the RFC
 * 8032 test 1 key, and round trips of random keys. Parse failures are matched by the prefix of
 * their error text. Documents are compared byte for byte with compact JSON whose members are in
 * ascending byte order.
 */
#include "vakri_identity/did_key.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "vakri_identity/test_support.h"

namespace vakri_identity {
namespace {

using testing::hex;

// RFC 8032 section 7.1, test 1.
const char* RFC8032_TEST1_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* RFC8032_TEST1_DID = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

// Callers pass 64 hex digits, so the decoded bytes fill all 32 bytes of the key.
PublicKey key_of(std::string_view h) {
  auto b = hex(h);
  PublicKey k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(DidKey, EncodesAndParsesRfc8032Key) {
  const PublicKey key = key_of(RFC8032_TEST1_PUBLIC);
  EXPECT_EQ(did_key_from_public_key(key), RFC8032_TEST1_DID);
  auto parsed = parse_did_key(RFC8032_TEST1_DID);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, key);
}

TEST(DidKey, ParseFailures) {
  // secp256k1 multicodec 0xE7 0x01 with 33 bytes of key.
  base::encoding::Bytes secp = {0xE7, 0x01};
  // Two multicodec bytes plus 33 key bytes of 0x02 give 35 bytes. The prefix is not Ed25519's 0xED
  // 0x01, so the multicodec check rejects it.
  secp.resize(35, 0x02);
  // A 32-byte y that is not reduced modulo p (all ones) is no point.
  base::encoding::Bytes bad_point = {0xED, 0x01};
  bad_point.resize(34, 0xFF);
  // Clearing the top bit of the last byte leaves the sign bit zero, so decoding fails on the
  // unreduced y alone.
  bad_point[33] = 0x7F;
  struct Case {
    std::string did;
    std::string want_prefix;
  } cases[] = {
      {"did:key:u6Mk", "invalid did:key: not a did:key: did:key:u6Mk"},
      {"did:web:example.com", "invalid did:key: not a did:key: did:web:example.com"},
      {"DID:KEY:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw", "invalid did:key: not a did:key: DID:KEY:"},
      {"did:key:z", "invalid did:key: not an Ed25519 did:key (bad multicodec or length)"},
      {"did:key:z0OIl", "invalid did:key: base58: "},
      {"did:key:z" + base::encoding::base58btc_encode(secp),
       "invalid did:key: not an Ed25519 did:key (bad multicodec or length)"},
      {"did:key:z" + base::encoding::base58btc_encode(bad_point), "invalid did:key: bad Ed25519 key: "},
  };
  for (const auto& c : cases) {
    auto r = parse_did_key(c.did);
    ASSERT_FALSE(r) << c.did;
    EXPECT_EQ(r.error().kind(), IdentityError::Kind::InvalidDidKey);
    // rfind at position 0 tests only for a prefix, so the variable tail after base58 or key errors
    // is not pinned.
    EXPECT_EQ(r.error().to_string().rfind(c.want_prefix, 0), 0u) << r.error().to_string();
  }
}

TEST(DidKey, RandomKeysRoundTrip) {
  for (int i = 0; i < 20; ++i) {
    auto seed = base::crypto::random_bytes(32);
    const PublicKey key = base::crypto::ed25519_public_from_seed(seed);
    const std::string did = did_key_from_public_key(key);
    // The fixed 0xED 0x01 multicodec bytes lead every encoded value, which the test expects to
    // show as z6Mk after the multibase z.
    EXPECT_EQ(did.rfind("did:key:z6Mk", 0), 0u);
    EXPECT_EQ(parse_did_key(did).value(), key);
  }
}

TEST(DidDocument, ShapeAndSerialisation) {
  const auto key = hex(RFC8032_TEST1_PUBLIC);
  auto out = did_document(key);
  ASSERT_TRUE(out);
  const std::string mb = "z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
  EXPECT_EQ(out->did, RFC8032_TEST1_DID);
  EXPECT_EQ(out->verification_method_id, std::string(RFC8032_TEST1_DID) + "#" + mb);
  const std::string vm = "\"" + out->verification_method_id + "\"";
  EXPECT_EQ(out->document,
            "{\"@context\":[\"https://www.w3.org/ns/did/v1\",\"https://w3id.org/security/suites/ed25519-2020/v1\"],"
            "\"assertionMethod\":[" + vm + "],\"authentication\":[" + vm + "],\"capabilityDelegation\":[" + vm +
                "],\"capabilityInvocation\":[" + vm + "],\"id\":\"" + out->did +
                "\",\"verificationMethod\":[{\"controller\":\"" + out->did + "\",\"id\":" + vm +
                ",\"publicKeyMultibase\":\"" + mb + "\",\"type\":\"Ed25519VerificationKey2020\"}]}");
  const std::string pretty = out->pretty();
  // The first 20 characters show the two-space indentation and the ": " separator after member
  // names.
  EXPECT_EQ(pretty.substr(0, 20), "{\n  \"@context\": [\n  ");
  EXPECT_NE(pretty.back(), '\n');
}

TEST(DidDocument, KeyMaterialForms) {
  auto key = hex(RFC8032_TEST1_PUBLIC);
  base::encoding::Bytes native(33, 0x40);
  std::copy(key.begin(), key.end(), native.begin() + 1);
  // The 33-byte form led by 0x40 must give the same document as the bare 32-byte key it carries.
  EXPECT_EQ(did_document(native)->document, did_document(key)->document);

  // 32 bytes that start with 0x40 are a key of their own, taken whole.
  base::encoding::Bytes at = key;
  at[0] = 0x40;
  // The expected identifier comes from round-tripping the altered bytes through hex into a
  // PublicKey, so all 32 bytes count as the key.
  EXPECT_EQ(did_document(at)->did, did_key_from_public_key(key_of(base::encoding::hex_encode(at))));

  base::encoding::Bytes b33 = native;
  b33[0] = 0x41;
  base::encoding::Bytes b31(key.begin(), key.begin() + 31);
  // Each pair holds rejected key material and the length its error message must report.
  for (const auto& [bytes, len] : {std::pair{b33, 33}, std::pair{b31, 31}, std::pair{base::encoding::Bytes{}, 0}}) {
    auto r = did_document(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid did:key: unexpected Ed25519 key material length: " + std::to_string(len));
  }
}

TEST(Jwks, KeySetOfIdentifiers) {
  auto jwks = dids_to_jwks({RFC8032_TEST1_DID, RFC8032_TEST1_DID});
  ASSERT_TRUE(jwks);
  const std::string jwk = "{\"alg\":\"EdDSA\",\"crv\":\"Ed25519\",\"kid\":\"" + std::string(RFC8032_TEST1_DID) +
                          "\",\"kty\":\"OKP\",\"use\":\"sig\",\"x\":\"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo\"}";
  EXPECT_EQ(*jwks, "{\"keys\":[" + jwk + "," + jwk + "]}");
  // An empty identifier list still yields an empty keys array rather than an error.
  EXPECT_EQ(dids_to_jwks({}).value(), "{\"keys\":[]}");
  // One bad identifier fails the whole set, and the error text names that identifier.
  auto bad = dids_to_jwks({RFC8032_TEST1_DID, "did:key:nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid did:key: not a did:key: did:key:nope");
}

}  // namespace
}  // namespace vakri_identity
