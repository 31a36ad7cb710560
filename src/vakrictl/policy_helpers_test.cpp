/*
 * Tests policy_helpers against real files in a scratch directory and, for the secret paths,
 * against a fake op tool found through VAKRI_SOURCE_DIR. ScopedEnv changes one environment
 * variable for a scope and restores it. TempDir gives a canonical scratch directory that is
 * removed at the end. stdout_of captures what a call prints by pointing fd 1 at a file. The tests
 * check exact error wording and exact printed JSON, so any change to a message or to key order
 * shows up here.
 */
#include "vakrictl/policy_helpers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "agent_secrets/secret_store.h"
#include "vakri_sandbox/resolve.h"

namespace vakrictl::policy_helpers {
namespace {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. name_ only points at the caller's string, so
  // that string must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The previous value is captured before the change, so the destructor can restore it, or unset
    // the variable if it was absent.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vakri-helpers-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the directory.
    path_ = ::mkdtemp(tmpl);
    // Resolves symlinks, so expected strings built from this path match the canonical forms that
    // appear in rendered policies.
    path_ = fs::canonical(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode, so the bytes under test, including invalid UTF-8, are written unchanged.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Standard output of f, through a file.
template <typename F>
std::string stdout_of(const fs::path& dir, F f) {
  // Flushes first, so output buffered earlier is not written into the capture file.
  std::fflush(stdout);
  // A duplicate of the real standard output, kept to put fd 1 back afterwards.
  int saved = ::dup(1);
  int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  f();
  // Flushes before restoring fd 1, so everything f printed lands in the file.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(out);
  ::close(saved);
  std::ifstream in(dir / "stdout", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoadPolicyFile, ReadsOneDocumentAndWordsFailures) {
  TempDir dir;
  // Blank trailing lines are accepted; a second document, an empty file and an invalid byte are
  // each rejected with their exact message.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"allow\":[\"/a\"]}\n\n\n", ""},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"allow\":[\"\xff\"]}", "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, error] : cases) {
    write(dir.path() / "p.json", text);
    auto r = load_policy_file(dir.path() / "p.json");
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->allow, std::vector<std::string>{"/a"});
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(), error);
    }
  }
  // A missing file fails at the read step with the operating-system text.
  auto missing = load_policy_file(dir.path() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RenderPolicy, KeyOrderSplitAndDenyShownOnce) {
  TempDir dir;
  fs::create_directories(dir.path() / "ro");
  fs::create_directories(dir.path() / "wo");
  vakri_sandbox::SandboxPolicy p;
  p.read_paths = {dir.path(), dir.path() / "ro"};
  p.write_paths = {dir.path(), dir.path() / "wo"};
  p.deny_paths = {dir.path() / "ro" / ".", dir.path() / "ro" / ".." / "ro", dir.path() / "ro", "/no/such"};
  p.net_block = false;
  p.net_allow = {"Example.org:443"};
  // Printed sorted as apt, rm, yum. rm also sits in the allowed set and appears in both lists.
  p.blocked_commands = {"yum", "apt", "rm"};
  p.allowed_commands = {"rm"};
  auto text = render_policy_json(p);
  ASSERT_TRUE(text) << text.error();
  const std::string d = dir.path().string();
  // "ro/." equals its canonical twin component-wise, so it stays; "ro/../ro"
  // is a written form whose canonical twin is stored, so it goes.
  EXPECT_EQ(*text, "{\n  \"allow\": [\n    \"" + d + "\"\n  ],\n  \"read\": [\n    \"" + d +
                       "/ro\"\n  ],\n  \"write\": [\n    \"" + d +
                       "/wo\"\n  ],\n  \"net_block\": false,\n  \"net_allow\": [\n    \"Example.org:443\"\n  ],\n"
                       "  \"platform_profile\": \"compatibility\",\n  \"allow_command\": [\n    \"rm\"\n  ],\n"
                       "  \"block_command\": [\n    \"apt\",\n    \"rm\",\n    \"yum\"\n  ],\n  \"deny\": [\n    \"" +
                       d + "/ro/.\",\n    \"" + d + "/ro\",\n    \"/no/such\"\n  ]\n}");

  // Clears deny_paths so that the invalid read path is the only possible failure.
  p.deny_paths = {};
  // One invalid path in any list makes the whole render fail.
  p.read_paths.push_back(fs::path("/tmp/\xff"));
  auto bad = render_policy_json(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(SecretToString, StrictUtf8) {
  // ok ends in a complete two-byte sequence; bad cuts that sequence short.
  const std::uint8_t ok[] = {'h', 0xc3, 0xa9};
  const std::uint8_t bad[] = {'h', 0xc3};
  EXPECT_EQ(secret_to_string(ok)->expose(), "h\xc3\xa9");
  EXPECT_EQ(secret_to_string(bad).error(), "secret is not utf-8");
}

TEST(InjectKeychain, PlatformStoreRefuses) {
  // With the backend variable unset, the default store refuses every operation.
  ScopedEnv backend("VAKRI_SECRET_BACKEND", nullptr);
  std::map<std::string, std::string> env;
  auto set = [&](const std::string& n, const base::SecretString& v) { env[n] = v.expose(); };
  // Succeeds even so, because an empty list never opens the store.
  EXPECT_TRUE(inject_keychain_secrets(set, {}));
  auto r = inject_keychain_secrets(set, {"gh=GH_TOKEN"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keychain lookup failed for gh: operation not supported");
  // list_keychain reports the store's text with no prefix added.
  EXPECT_EQ(list_keychain(std::nullopt).error(), "operation not supported");
}

class InjectWithFakeOp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("VAKRI_SOURCE_DIR");
    // A failed ASSERT in SetUp stops the test before its body runs.
    ASSERT_NE(src, nullptr) << "VAKRI_SOURCE_DIR is not set (run through ctest)";
    fs::create_directories(dir_.path() / "items");
    op_ = (fs::path(src) / "tests/fakes/op/op").string();
    items_ = (dir_.path() / "items").string();
  }
  TempDir dir_;
  std::string op_, items_;
};

TEST_F(InjectWithFakeOp, SetsVariablesInOrderAndStopsAtFirstFailure) {
  // Selects the fake backend, points it at the fake tool and a fresh item directory, and clears
  // vault and account so outer settings cannot leak in.
  ScopedEnv backend("VAKRI_SECRET_BACKEND", "OnePassword");
  ScopedEnv tool("VAKRI_OP_BINARY", op_.c_str());
  ScopedEnv items("FAKE_OP_DIR", items_.c_str());
  ScopedEnv vault("VAKRI_OP_VAULT", nullptr);
  ScopedEnv account("VAKRI_OP_ACCOUNT", nullptr);
  auto store = agent_secrets::open_default_store();
  // a's value holds '=' to show that values are never split. bin below is not UTF-8.
  const std::string a = "first=value", b = "second";
  const std::uint8_t bin[] = {0xff, 0xfe};
  ASSERT_TRUE(store->put("a", std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())));
  ASSERT_TRUE(store->put("b", std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
  ASSERT_TRUE(store->put("bin", bin));

  std::map<std::string, std::string> env;
  auto set = [&](const std::string& n, const base::SecretString& v) { env[n] = v.expose(); };
  // "b=X" runs after "a=X", so X ends up holding b's value.
  ASSERT_TRUE(inject_keychain_secrets(set, {"a=X", "b=Y", "b=X"}));
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"X", "second"}, {"Y", "second"}}));

  // Each case starts with a good entry, so the map after every failure must hold exactly ONE.
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"a=ONE", "=E"}, "inject-keychain must be in KEY=ENV format"},
      {{"a=ONE", "k="}, "inject-keychain must be in KEY=ENV format"},
      {{"a=ONE", "noequals"}, "inject-keychain must be in KEY=ENV format"},
      {{"a=ONE", "missing=E"}, "keychain lookup failed for missing"},
      {{"a=ONE", "bin=E"}, "secret is not utf-8"},
  };
  for (const auto& [entries, message] : failures) {
    env.clear();
    auto r = inject_keychain_secrets(set, entries);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
    // Entries before the failing one stay set.
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"ONE", "first=value"}})) << message;
  }

  // Listing: sorted, filtered by a byte-wise prefix; no match prints nothing.
  EXPECT_EQ(stdout_of(dir_.path(), [] { EXPECT_TRUE(list_keychain(std::string("b"))); }), "b\nbin\n");
  // A prefix that matches no key prints nothing and still succeeds.
  EXPECT_EQ(stdout_of(dir_.path(), [] { EXPECT_TRUE(list_keychain(std::string("zz"))); }), "");
  EXPECT_EQ(stdout_of(dir_.path(), [] { EXPECT_TRUE(list_keychain(std::nullopt)); }), "a\nb\nbin\n");

  // A value with "=" in its key part splits at the first "=".
  env.clear();
  // The split is at the first '=', so the variable name is "B=C".
  ASSERT_TRUE(inject_keychain_secrets(set, {"a=B=C"}));
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"B=C", "first=value"}}));
}

}  // namespace
}  // namespace vakrictl::policy_helpers
