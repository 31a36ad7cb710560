// The Ed25519, AES-GCM and RSA signature wrappers against Wycheproof's
// vectors, which include the malformed and edge-case inputs that a wrapper
// must refuse.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace {

// Reads a vector file from the directory in VAKRI_TESTDATA; on a missing variable or parse failure
// it records a non-fatal failure and returns a default Value, which is not an object, so each
// test's ASSERT on is_object stops it.
base::json::Value load(const char* name) {
  const char* dir = std::getenv("VAKRI_TESTDATA");
  if (dir == nullptr) {
    ADD_FAILURE() << "VAKRI_TESTDATA is not set (run the tests through ctest)";
    return {};
  }
  std::ifstream in(std::string(dir) + "/wycheproof/" + name);
  // An unopenable file yields empty text, which the parser refuses, so it is reported through the
  // parse error below.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = base::json::parse(text);
  if (!doc) ADD_FAILURE() << name << ": " << doc.error().to_string();
  return doc ? *doc : base::json::Value{};
}

// The field is assumed present, and value() throws on bad hex, so a malformed vector ends the test
// instead of passing quietly.
base::crypto::Bytes hex(const base::json::Value& v, const char* field) {
  return base::encoding::hex_decode(v.find(field)->as_string()).value();
}

// Each case's expected verdict, compared as text such as "valid" or "invalid".
std::string result(const base::json::Value& t) { return t.find("result")->as_string(); }

TEST(Wycheproof, Ed25519Verify) {
  const auto doc = load("ed25519_test.json");
  ASSERT_TRUE(doc.is_object()) << "test vectors missing or unreadable";
  int checked = 0;
  for (const auto& group : doc.find("testGroups")->as_array()) {
    const auto pk = hex(*group.find("publicKey"), "pk");
    for (const auto& t : group.find("tests")->as_array()) {
      const bool ok = base::crypto::ed25519_verify(pk, hex(t, "msg"), hex(t, "sig"));
      // Only "valid" cases must verify; every other verdict must be refused.
      EXPECT_EQ(ok, result(t) == "valid") << "tcId " << t.find("tcId")->as_u64().value_or(0);
      ++checked;
    }
  }
  // A floor on the case count, so an emptied or truncated vector file fails instead of passing
  // with nothing checked.
  EXPECT_GT(checked, 100);
}

TEST(Wycheproof, AesGcmDecrypt) {
  const auto doc = load("aes_gcm_test.json");
  ASSERT_TRUE(doc.is_object()) << "test vectors missing or unreadable";
  int checked = 0;
  for (const auto& group : doc.find("testGroups")->as_array()) {
    for (const auto& t : group.find("tests")->as_array()) {
      const auto key = hex(t, "key"), iv = hex(t, "iv");
      // OpenSSL 3.0 takes GCM nonces of at most 128 bytes; longer ones are
      // refused, which no caller of ours needs.
      if (iv.size() > 128) {
        EXPECT_FALSE(base::crypto::aes_gcm_decrypt(key, iv, hex(t, "aad"), hex(t, "ct"), hex(t, "tag")));
        continue;
      }
      auto clear = base::crypto::aes_gcm_decrypt(key, iv, hex(t, "aad"), hex(t, "ct"), hex(t, "tag"));
      const auto id = t.find("tcId")->as_u64().value_or(0);
      // "acceptable" cases match neither branch: their outcome is not checked, though they are
      // still counted.
      if (result(t) == "valid") {
        ASSERT_TRUE(clear) << "tcId " << id << ": " << clear.error();
        EXPECT_EQ(*clear, hex(t, "msg")) << "tcId " << id;
        // Encrypting the plaintext under the same key, nonce and aad must reproduce the ciphertext
        // and tag byte for byte.
        auto sealed = base::crypto::aes_gcm_encrypt(key, iv, hex(t, "aad"), hex(t, "msg"));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->data, hex(t, "ct"));
        EXPECT_EQ(base::crypto::Bytes(sealed->tag.begin(), sealed->tag.end()), hex(t, "tag"));
      } else if (result(t) == "invalid") {
        EXPECT_FALSE(clear) << "tcId " << id;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(Wycheproof, RsaPkcs1Sha256Verify) {
  const auto doc = load("rsa_signature_2048_sha256_test.json");
  ASSERT_TRUE(doc.is_object()) << "test vectors missing or unreadable";
  int checked = 0;
  for (const auto& group : doc.find("testGroups")->as_array()) {
    const auto n = hex(*group.find("publicKey"), "modulus");
    const auto e = hex(*group.find("publicKey"), "publicExponent");
    for (const auto& t : group.find("tests")->as_array()) {
      // Acceptable cases are skipped and not counted, so only clear valid/invalid verdicts are
      // checked.
      if (result(t) == "acceptable") continue;
      // The wrapper verifies a precomputed digest, so the message is hashed here first.
      const auto digest = base::crypto::sha256(hex(t, "msg"));
      const bool ok = base::crypto::rsa_pkcs1_verify_digest(n, e, "SHA256", digest, hex(t, "sig"));
      EXPECT_EQ(ok, result(t) == "valid") << "tcId " << t.find("tcId")->as_u64().value_or(0);
      ++checked;
    }
  }
  EXPECT_GT(checked, 50);
}

}  // namespace
