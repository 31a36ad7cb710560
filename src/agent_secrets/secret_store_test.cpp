/*
 * Tests the secret store: error texts, backend choice from VAKRI_SECRET_BACKEND, the refusing
 * platform store, and OnePasswordStore driven against a fake op program from the source tree.
 * ScopedEnv sets or clears one environment variable and restores it on destruction. The FakeOp
 * fixture stacks them to point the store at a per-test item directory and argument log. Tests then
 * read that log to check which commands ran and that secret values never appear in any argument.
 */
#include "agent_secrets/secret_store.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using agent_secrets::OnePasswordStore;
using agent_secrets::SecretStoreError;

namespace {

// Keeps the variable's previous value so the destructor can restore or remove it; only the name
// pointer is stored, so the name must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value leaves the variable unset for the object's lifetime.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class FakeOp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("VAKRI_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "VAKRI_SOURCE_DIR is not set (run through ctest)";
    // The process id and test name keep the directories of concurrent runs apart.
    dir_ = fs::temp_directory_path() / ("vakri-op-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "items");
    // setenv copies its value, so the temporary path strings may be destroyed right after these
    // calls.
    env_.emplace_back("VAKRI_OP_BINARY", (fs::path(src) / "tests/fakes/op/op").c_str());
    env_.emplace_back("FAKE_OP_DIR", (dir_ / "items").c_str());
    env_.emplace_back("FAKE_OP_LOG", (dir_ / "argv.log").c_str());
    // Null entries clear variables that could otherwise leak in from the caller's environment and
    // change vault, account or fake behaviour.
    env_.emplace_back("VAKRI_OP_VAULT", nullptr);
    env_.emplace_back("VAKRI_OP_ACCOUNT", nullptr);
    env_.emplace_back("FAKE_OP_FAIL", nullptr);
    env_.emplace_back("FAKE_OP_STDOUT", nullptr);
    // A private temporary directory, so the check that template files are
    // removed sees only this test's files.
    fs::create_directories(dir_ / "tmp");
    env_.emplace_back("TMPDIR", (dir_ / "tmp").c_str());
  }
  void TearDown() override {
    env_.clear();
    fs::remove_all(dir_);
  }
  std::string argv_log() {
    std::ifstream f(dir_ / "argv.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  // A deque never relocates existing elements on emplace_back, so no ScopedEnv is copied or moved
  // and each restores its variable once when TearDown clears the container.
  std::deque<ScopedEnv> env_;
};

}  // namespace

TEST(SecretStoreError, DisplayTexts) {
  EXPECT_EQ(to_string(SecretStoreError::Unsupported), "operation not supported");
  EXPECT_EQ(to_string(SecretStoreError::Unauthorized), "not authorized");
  EXPECT_EQ(to_string(SecretStoreError::NotFound), "invalid input");
  EXPECT_EQ(to_string(SecretStoreError::Storage), "storage failure");
  EXPECT_EQ(to_string(SecretStoreError::StoreNotFound), "secret store not found");
}

TEST(BackendSelection, OnlyOnePasswordInAnyCaseSelectsIt) {
  struct Case {
    const char* value;
    std::string_view backend;
  };
  // The match is exact after ASCII case folding: a leading space, other names and the empty string
  // all give platform.
  const Case cases[] = {{nullptr, "platform"},          {"onepassword", "onepassword"},
                        {"ONEPassWord", "onepassword"}, {" onepassword", "platform"},
                        {"1password", "platform"},      {"op", "platform"},
                        {"", "platform"},               {"platform", "platform"}};
  for (const auto& c : cases) {
    ScopedEnv e("VAKRI_SECRET_BACKEND", c.value);
    EXPECT_EQ(agent_secrets::backend_from_env(), c.backend) << (c.value ? c.value : "(unset)");
  }
}

TEST(PlatformStore, RefusesEverything) {
  // With the backend variable unset, open_default_store returns the platform store.
  ScopedEnv e("VAKRI_SECRET_BACKEND", nullptr);
  auto store = agent_secrets::open_default_store();
  EXPECT_FALSE(store->is_available());
  EXPECT_EQ(store->get("k").error(), SecretStoreError::Unsupported);
  EXPECT_EQ(store->put("k", bytes("v")).error(), SecretStoreError::Unsupported);
  EXPECT_EQ(store->list_with_prefix("a").error(), SecretStoreError::Unsupported);
}

TEST_F(FakeOp, RoundTripsArbitraryBytesWithoutPuttingThemOnArgv) {
  auto store = OnePasswordStore::from_env();
  // Embedded and trailing zero bytes and bytes above 0x7f would be lost if the value were handled
  // as text.
  std::vector<std::uint8_t> value{0, 1, 0xff, 0x80, 'z', 0};
  ASSERT_TRUE(store.put("svc/token", value));
  auto got = store.get("svc/token");
  ASSERT_TRUE(got) << static_cast<int>(got.error());
  EXPECT_EQ(got->expose(), value);

  // Second put edits the existing item.
  ASSERT_TRUE(store.put("svc/token", bytes("s3cr3t-value")));
  EXPECT_EQ(store.get("svc/token")->expose(), bytes("s3cr3t-value"));

  std::string log = argv_log();
  // The plain value must not reach argv; it travels through the template file named by the
  // --template argument instead.
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("czNjcjN0"), std::string::npos);  // base64 of the value either
  EXPECT_NE(log.find(R"(["item", "create", "--category", "Secure Note", "--title", "svc/token", "--tags", "vakri", "--template")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(["item", "edit", "svc/token", "--template")"), std::string::npos) << log;
  // With VAKRI_OP_VAULT cleared the vault argument defaults to vakri, and with no account variable
  // no --account flag is added.
  EXPECT_NE(log.find(R"(["item", "get", "svc/token", "--format", "json", "--vault", "vakri"])"), std::string::npos) << log;
  EXPECT_EQ(log.find("--account"), std::string::npos);
  // Template files are gone afterwards.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(FakeOp, AccountFollowsVault) {
  ScopedEnv a("VAKRI_OP_ACCOUNT", "me@example.com");
  ScopedEnv v("VAKRI_OP_VAULT", "Work");
  auto store = OnePasswordStore::from_env();
  EXPECT_EQ(store.get("missing").error(), SecretStoreError::NotFound);
  // The account pair comes after the vault pair at the end of the argument list.
  EXPECT_NE(argv_log().find(R"("--vault", "Work", "--account", "me@example.com"])"), std::string::npos) << argv_log();
}

TEST_F(FakeOp, ClassifiesToolErrors) {
  struct Case {
    const char* stderr_text;
    SecretStoreError expected;
  };
  // Item-not-found wording wins over session wording in the same message, while vault-level
  // not-found texts count as storage failures rather than missing secrets.
  const Case cases[] = {
      {"[ERROR] \"x\" ISN'T AN ITEM in the vault", SecretStoreError::NotFound},
      {"item not found; session expired", SecretStoreError::NotFound},
      {"[ERROR] You are not currently signed in.", SecretStoreError::Unauthorized},
      {"[ERROR] Session Expired", SecretStoreError::Unauthorized},
      {"[ERROR] something else broke", SecretStoreError::Storage},
      {"[ERROR] \"vakri\" isn't a vault in this account.", SecretStoreError::Storage},
      {"[ERROR] vault not found", SecretStoreError::Storage},
  };
  for (const auto& c : cases) {
    ScopedEnv f("FAKE_OP_FAIL", c.stderr_text);
    auto store = OnePasswordStore::from_env();
    EXPECT_EQ(store.get("k").error(), c.expected) << c.stderr_text;
  }
}

TEST_F(FakeOp, PutWhileSignedOutWritesNothing) {
  ScopedEnv f("FAKE_OP_FAIL", "[ERROR] You are not currently signed in.");
  auto store = OnePasswordStore::from_env();
  EXPECT_EQ(store.put("k", bytes("v")).error(), SecretStoreError::Unauthorized);
  // The failing first tool run stops put before any create command is issued.
  EXPECT_EQ(argv_log().find("create"), std::string::npos);
}

TEST_F(FakeOp, ListAndPrefix) {
  auto store = OnePasswordStore::from_env();
  // Prefix matching is case-sensitive and anchored at the start, so only "a/" and "a/x" come back;
  // sorting removes any dependence on list order.
  for (auto k : {"a/x", "A/y", "b/a/z", "a/"}) ASSERT_TRUE(store.put(k, bytes("v")));
  auto keys = store.list_with_prefix("a/");
  ASSERT_TRUE(keys);
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"a/", "a/x"}));
  {
    // Output of only whitespace parses as an empty list, not an error.
    ScopedEnv out("FAKE_OP_STDOUT", "  \n\t");
    EXPECT_EQ(store.list()->size(), 0u);
  }
  {
    ScopedEnv out("FAKE_OP_STDOUT", "[{\"title\":\"t\"}]");
    // An entry carrying only a title is rejected as a storage failure.
    EXPECT_EQ(store.list().error(), SecretStoreError::Storage);
  }
  {
    ScopedEnv out("FAKE_OP_STDOUT", "{\"fields\":null}");
    // An item whose fields are null reads as a missing secret.
    EXPECT_EQ(store.get("k").error(), SecretStoreError::NotFound);
  }
}

TEST(OnePasswordStore, MissingToolIsUnsupported) {
  // Runs without the fixture: a tool path that cannot be executed makes operations report
  // Unsupported.
  ScopedEnv b("VAKRI_OP_BINARY", "/nonexistent/op");
  auto store = OnePasswordStore::from_env();
  EXPECT_EQ(store.get("k").error(), SecretStoreError::Unsupported);
}
