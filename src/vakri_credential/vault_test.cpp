#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent_secrets/secret_store.h"
#include "vakri_credential/keychain_vault.h"
#include "vakri_credential/vault.h"

using namespace vakri_credential;
namespace fs = std::filesystem;

TEST(CredentialRecordJson, WritesInOrderAndReadsBothForms) {
  CredentialRecord r{"id1", "did:key:z", "https://i", "T", "dc+sd-jwt", "raw~", 5, std::nullopt};
  EXPECT_EQ(r.to_json(),
            R"({"id":"id1","agent_did":"did:key:z","issuer":"https://i","credential_type":"T","format":"dc+sd-jwt","raw":"raw~","created_at":5,"expires_at":null})");
  EXPECT_EQ(*CredentialRecord::from_json(r.to_json()), r);
  auto arr = CredentialRecord::from_json(R"(["id1","did:key:z","https://i","T","dc+sd-jwt","raw~",5,9])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->expires_at, 9);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"a","agent_did":"b","issuer":"c","credential_type":"d","format":"e","raw":"f"})",
       "missing field `created_at`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"("x")", "invalid type: string \"x\", expected struct CredentialRecord"},
      {R"(["a","b"])", "invalid length 2, expected struct CredentialRecord with 8 elements"},
  };
  for (const auto& c : cases) {
    auto e = CredentialRecord::from_json(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().substr(0, std::string(c.error).size()), c.error) << e.error();
  }
  auto extra = CredentialRecord::from_json(
      R"({"x":1,"expires_at":null,"id":"a","agent_did":"b","issuer":"c","credential_type":"d","format":"e","raw":"f","created_at":1})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_FALSE(extra->expires_at);
}

class KeychainVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("VAKRI_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "VAKRI_SOURCE_DIR is not set (run through ctest)";
    dir_ = fs::temp_directory_path() / ("vakri-kv-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("VAKRI_OP_BINARY", (fs::path(src) / "tests/fakes/op/op").c_str(), 1);
    ::setenv("FAKE_OP_DIR", dir_.c_str(), 1);
    ::unsetenv("FAKE_OP_FAIL");
    ::unsetenv("FAKE_OP_STDOUT");
    ::unsetenv("FAKE_OP_LOG");
  }
  void TearDown() override { fs::remove_all(dir_); }
  KeychainVault vault() {
    return KeychainVault(std::make_unique<agent_secrets::OnePasswordStore>(agent_secrets::OnePasswordStore::from_env()));
  }
  fs::path dir_;
};

TEST_F(KeychainVaultTest, RecordsListFindAndDelete) {
  auto v = vault();
  CredentialRecord a{"a", "did:a", "https://i", "T", "dc+sd-jwt", "ra", 10, 100};
  CredentialRecord b{"b", "did:a", "https://i", "T", "dc+sd-jwt", "rb", 20, std::nullopt};
  CredentialRecord c{"c", "did:a", "https://I", "T", "dc+sd-jwt", "rc", 30, std::nullopt};
  for (const auto& r : {a, b, c}) ASSERT_TRUE(v.put(r));
  auto all = v.list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "c");
  EXPECT_EQ((*all)[2].id, "a");
  EXPECT_EQ(v.find_valid("did:a", "https://i", "T", 100)->size(), 1u);  // a expires exactly now
  EXPECT_EQ(v.find_valid("did:a", "https://i", "T", 99)->size(), 2u);
  EXPECT_EQ(**v.get("b"), b);
  EXPECT_FALSE(*v.get("zz"));
  EXPECT_TRUE(*v.remove("b"));
  EXPECT_FALSE(*v.remove("b"));
}

TEST_F(KeychainVaultTest, SubjectPinsNormaliseAndNeverChange) {
  auto v = vault();
  EXPECT_EQ(KeychainVault::pin_key("a", "b"), "vakri/credential-subjects/YQBi");
  EXPECT_EQ(*v.pin_subject("https://idp/", "Me@X.com", "s1"), "s1");
  EXPECT_EQ(*v.pin_subject("https://idp", "me@x.COM", "s2"), "s1");
  EXPECT_EQ(**v.pinned_subject("https://idp", "ME@x.com"), "s1");
  EXPECT_FALSE(*v.pinned_subject("https://idp//", "me@x.com"));
}

TEST(KeychainVaultPlatform, EveryOperationFailsWithTheStoreText) {
  KeychainVault v(std::make_unique<agent_secrets::PlatformStore>());
  EXPECT_EQ(v.list().error().to_string(), "vault storage error: operation not supported");
  EXPECT_EQ(v.get("x").error().to_string(), "vault storage error: operation not supported");
}

TEST(CredentialStore, PersistsEncryptedAndRefusesAWrongKey) {
  auto dir = fs::temp_directory_path() / ("vakri-cs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto db = dir / "cred.db";
  base::SecretString key("k'ey");
  {
    auto v = open_vault(VaultBackend::SqlCipher, db, key);
    ASSERT_TRUE(v) << v.error().to_string();
    CredentialRecord r{"a", "did:a", "https://i", "T", "dc+sd-jwt", "raw", 10, 100};
    ASSERT_TRUE((*v)->put(r));
    r.expires_at.reset();
    r.raw = "raw2";
    ASSERT_TRUE((*v)->put(r));  // replaces every column
    EXPECT_EQ(*(*v)->pin_subject("https://idp/", "ME@x", "s1"), "s1");
    EXPECT_EQ(*(*v)->pin_subject("https://idp", "me@x", "s2"), "s1");
  }
  {
    auto v = open_vault(VaultBackend::SqlCipher, db, key);
    ASSERT_TRUE(v) << v.error().to_string();
    auto r = (*v)->get("a");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->raw, "raw2");
    EXPECT_FALSE((*r)->expires_at);
    EXPECT_EQ(**(*v)->pinned_subject("https://idp", "Me@X"), "s1");
    EXPECT_EQ((*v)->find_valid("did:a", "https://i", "T", 1'000'000)->size(), 1u);
    EXPECT_FALSE(*(*v)->remove("zz"));
  }
  auto wrong = open_vault(VaultBackend::SqlCipher, db, base::SecretString("other"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "vault storage error: file is not a database");
  // The file holds no plain SQLite header.
  std::ifstream f(db, std::ios::binary);
  std::string head(16, '\0');
  f.read(head.data(), 16);
  EXPECT_NE(head.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(open_vault(VaultBackend::SqlCipher, std::nullopt, std::nullopt).error().to_string(),
            "vault storage error: the sqlcipher vault needs a database path");
  EXPECT_EQ(open_vault(VaultBackend::SqlCipher, db, std::nullopt).error().to_string(),
            "vault storage error: the sqlcipher vault needs a database key");
  fs::remove_all(dir);
}
