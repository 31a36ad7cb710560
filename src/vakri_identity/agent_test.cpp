#include "vakri_identity/agent.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "vakri_identity/did_key.h"
#include "vakri_identity/test_support.h"

namespace vakri_identity {
namespace {

using testing::hex;

const char* RFC8032_TEST1_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

TEST(AgentKey, KnownDerivation) {
  auto key = derive_agent_key(hex(RFC8032_TEST1_SEED), "agent");
  ASSERT_TRUE(key);
  EXPECT_EQ(did_key_from_public_key(key->public_key()), "did:key:z6Mkph5avTEve4ZpKTVCznv8BHcYHoEcTxFTjXvm4cTCDP4P");
  // The seed is exactly the HKDF output, so the generic HKDF gives it too.
  auto okm = base::crypto::hkdf_sha256(hex(RFC8032_TEST1_SEED), base::encoding::as_bytes(AGENT_DERIVATION_SALT),
                                       base::encoding::as_bytes("agent"), 32);
  auto from_bytes = signing_key_from_bytes(*okm);
  ASSERT_TRUE(from_bytes);
  EXPECT_TRUE(*from_bytes == *key);
}

TEST(AgentKey, NamesAreUsedByteForByte) {
  const auto root = hex(RFC8032_TEST1_SEED);
  const auto base_key = derive_agent_key(root, "agent")->public_key();
  EXPECT_EQ(derive_agent_key(root, "agent")->public_key(), base_key);
  for (const char* other : {"agent ", " agent", "Agent", "agent2"})
    EXPECT_NE(derive_agent_key(root, other)->public_key(), base_key) << other;
  // Roots of any length, the empty one included.
  EXPECT_TRUE(derive_agent_key({}, "a"));
  EXPECT_TRUE(derive_agent_key(base::encoding::Bytes(100, 7), "a"));
  for (const char* blank : {"", "   ", "\t\n", "\xe2\x80\x83"}) {
    auto r = derive_agent_key(root, blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "key generation failed: agent name cannot be empty");
  }
}

TEST(SigningKey, FromBytesChecksLength) {
  // RFC 8032 test 1: the public key of the seed.
  auto sk = signing_key_from_bytes(hex(RFC8032_TEST1_SEED));
  ASSERT_TRUE(sk);
  EXPECT_EQ(base::encoding::hex_encode(sk->public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  for (std::size_t n : {31u, 33u, 0u}) {
    auto r = signing_key_from_bytes(base::encoding::Bytes(n, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "key generation failed: Ed25519 signing key must be 32 bytes");
  }
}

TEST(Pkcs8, RoundTripAndRefusals) {
  auto sk = signing_key_from_bytes(hex(RFC8032_TEST1_SEED)).value();
  auto pem = signing_key_to_pkcs8_pem(sk);
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto back = signing_key_from_pkcs8_pem(*pem);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(*back == sk);

  // We write version 2 (with the public key), which OpenSSL 3.0 cannot load,
  // so the structure is checked with its generic DER parser; OpenSSL's own
  // version 1 keys and the RFC 8410 version 2 example (with attributes) load.
  testing::TempDir dir;
  const auto path = dir.path() / "k.pem";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(pem->c_str(), f);
  std::fclose(f);
  const std::string asn1 = testing::run_ok({"openssl", "asn1parse", "-in", path.string()});
  EXPECT_NE(asn1.find("ED25519"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("cont [ 1 ]"), std::string::npos) << asn1;
  const std::string openssl_pem = testing::run_ok({"openssl", "genpkey", "-algorithm", "ed25519"});
  EXPECT_TRUE(signing_key_from_pkcs8_pem(openssl_pem));
  auto rfc = signing_key_from_pkcs8_pem(
      "-----BEGIN PRIVATE KEY-----\n"
      "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
      "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
      "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
      "-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(rfc) << rfc.error().to_string();
  EXPECT_EQ(base::encoding::hex_encode(rfc->public_key()),
            "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
  const std::string openssl_pub = testing::run_ok({"openssl", "pkey", "-pubout"}, {}, openssl_pem);
  auto r = signing_key_from_pkcs8_pem(openssl_pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IdentityError::Kind::Pkcs8);

  // A public key that does not belong to the seed.
  auto other = signing_key_from_bytes(base::encoding::Bytes(32, 9)).value();
  auto der = base::encoding::base64_decode(
                 std::string(pem->substr(28, 64)) + std::string(pem->substr(93, pem->find("-----END") - 93 - 1)))
                 .value();
  std::copy(other.public_key().begin(), other.public_key().end(), der.end() - 32);
  const std::string forged =
      "-----BEGIN PRIVATE KEY-----\n" + base::encoding::base64_encode(der) + "\n-----END PRIVATE KEY-----\n";
  auto mismatch = signing_key_from_pkcs8_pem(forged);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "PKCS#8 error: public key does not belong to the private key");
}

}  // namespace
}  // namespace vakri_identity
