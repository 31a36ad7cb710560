// The policy as a user meets it: --print-policy and its refusals, policy
// files on disk, config show, policy explain / diff / query.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every run happens in a fresh canonical directory without secret-store
// settings, so the printed paths are predictable.
class PolicyE2E : public ::testing::Test {
 protected:
  // Every run uses cwd_ with the secret-backend variables removed. Tests that need another
  // environment call run_vakrictl directly.
  e2e::RunResult run(const std::vector<std::string>& args) {
    e2e::RunOptions o;
    o.cwd = cwd_;
    o.unset_env = {"VAKRI_SECRET_BACKEND", "VAKRI_OP_VAULT", "VAKRI_OP_ACCOUNT"};
    return e2e::run_vakrictl(args, o);
  }
  // nlohmann's parse throws on invalid JSON, which is what EXPECT_NO_THROW relies on below.
  static json parse(const std::string& s) { return json::parse(s); }

  e2e::TempDir dir_;
  // canonical resolves symlinks in the temporary path, so it matches the absolute paths the
  // program prints. dir_ is declared first, so it exists by then.
  fs::path cwd_ = fs::canonical(dir_.path());
};

TEST_F(PolicyE2E, PrintPolicyDefaults) {
  auto r = run({"--print-policy"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // Key order as printed, two-space indent.
  EXPECT_EQ(r.out.substr(0, r.out.find("\"block_command\"")),
            "{\n  \"allow\": [\n    \"" + cwd_.string() +
                "\"\n  ],\n  \"read\": [\n    \"/\"\n  ],\n  \"write\": [],\n  \"net_block\": true,\n"
                "  \"net_allow\": [],\n  \"platform_profile\": \"compatibility\",\n  \"allow_command\": [],\n  ");
  auto j = parse(r.out);
  const auto& blocked = j["block_command"];
  // The default blocked list has 33 sorted names, running from "apt" to "yum".
  ASSERT_EQ(blocked.size(), 33u);
  EXPECT_TRUE(std::is_sorted(blocked.begin(), blocked.end()));
  EXPECT_EQ(blocked.front(), "apt");
  EXPECT_EQ(blocked.back(), "yum");
  EXPECT_EQ(j["deny"], json::array());
}

TEST_F(PolicyE2E, BlockedCommandsAndDiagnostics) {
  auto rm = run({"--print-policy", "--", "rm", "x"});
  // A blocked command stops with exit 2 before anything is printed on stdout.
  EXPECT_EQ(rm.exit_code, 2);
  EXPECT_EQ(rm.err, "blocked command: rm\n");
  EXPECT_EQ(rm.out, "");

  // The name test is exact: a path to the same program is not refused here.
  auto path = run({"--print-policy", "--", "/bin/rm", "x"});
  EXPECT_EQ(path.exit_code, 0) << path.err;
  EXPECT_NO_THROW(parse(path.out));

  // --allow-command lifts the block for rm, and the name is listed under allow_command.
  auto allowed = run({"--print-policy", "--allow-command", "rm", "--", "rm"});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(parse(allowed.out)["allow_command"], json::array({"rm"}));

  fs::create_directories(cwd_ / "sub");
  auto warn = run({"--read", "sub", "--print-policy", "--", "echo", "hi"});
  ASSERT_EQ(warn.exit_code, 0) << warn.err;
  // The warning appears because sub lies inside cwd_, which is allowed by default. The read list
  // still gains the absolute path after "/".
  EXPECT_EQ(warn.err, "warning: --read " + (cwd_ / "sub").string() + " stays writable: " + cwd_.string() +
                          " is granted write (start vakrictl outside it, or drop that grant)\n");
  EXPECT_EQ(parse(warn.out)["read"], json::array({"/", (cwd_ / "sub").string()}));
}

TEST_F(PolicyE2E, PolicyFileAndPathErrors) {
  e2e::write_file(cwd_ / "e.json", "");
  e2e::write_file(cwd_ / "d.json", R"({"allow":[],"allow":["/a"]})");
  e2e::write_file(cwd_ / "t.json", "{} x");
  // Each case must exit with 2, print exactly this text on stderr, and print nothing on stdout.
  // Parse errors carry a line and column, for example column 19 for the duplicate "allow".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--policy", "e.json", "--print-policy"}, "failed to read policy e.json: EOF while parsing a value at line 1 column 0\n"},
      {{"--policy", "d.json", "--print-policy"}, "failed to read policy d.json: duplicate field `allow` at line 1 column 19\n"},
      {{"--policy", "t.json", "--print-policy"}, "failed to read policy t.json: trailing characters at line 1 column 4\n"},
      {{"--policy", "missing.json", "--print-policy"},
       "failed to read policy missing.json: No such file or directory (os error 2)\n"},
      {{"--read", "/nope", "--print-policy"}, "invalid read path /nope: No such file or directory (os error 2)\n"},
  };
  for (const auto& [args, err] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }

  // A working file: ~ through HOME, missing entries skipped, deny shown once.
  fs::create_directories(cwd_ / "home" / "notes");
  e2e::write_file(cwd_ / "p.json", R"({"read":["~/notes","/no/such"],"deny":[".","/gone"],"net_block":false,
    "net_allow":["example.org:443"],"block_command":["curl"]})");
  e2e::RunOptions o;
  o.cwd = cwd_;
  o.env = {{"HOME", (cwd_ / "home").string()}};
  auto ok = e2e::run_vakrictl({"--profile", "strict", "--policy", "p.json", "--print-policy"}, o);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  auto j = parse(ok.out);
  EXPECT_EQ(j["read"], json::array({(cwd_ / "home" / "notes").string()}));
  // "." in deny resolves to cwd_, while "/gone" is kept even though it does not exist, unlike the
  // skipped read entry.
  EXPECT_EQ(j["deny"], json::array({cwd_.string(), "/gone"}));
  EXPECT_EQ(j["net_block"], false);
  EXPECT_EQ(j["net_allow"], json::array({"example.org:443"}));
  // 34 is one more than the 33 names printed by default, since the file adds curl.
  EXPECT_EQ(j["block_command"].size(), 34u);
}

TEST_F(PolicyE2E, ConfigShow) {
  auto r = run({"config", "show", "--format", "text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = parse(r.out);
  // Even with --format text, the output is compact JSON on one line: exactly dump() plus a
  // newline.
  EXPECT_EQ(r.out, j.dump() + "\n");
  EXPECT_EQ(j["profile"], "balanced");
  EXPECT_EQ(j["policy_file"], nullptr);
  EXPECT_EQ(j["policy_file_loaded"], false);
  EXPECT_EQ(j["secret_backend"], (json{{"op_account", nullptr}, {"op_vault", nullptr}, {"selected", "keychain"}}));
  EXPECT_EQ(j["overrides"], (json{{"allow", json::array()}, {"allow_command", json::array()}, {"deny", json::array()},
                                  {"net_block", false}, {"read", json::array()}, {"write", json::array()}}));
  // The effective net_block is true while the override is false, so the profile's default decides.
  EXPECT_EQ(j["effective_policy"]["net_block"], true);
  EXPECT_EQ(j["effective_policy"]["allow"], json::array({cwd_.string()}));

  fs::create_directories(cwd_ / "sub");
  e2e::RunOptions o;
  o.cwd = cwd_;
  o.env = {{"VAKRI_SECRET_BACKEND", "OnePassword"}};
  auto typed = e2e::run_vakrictl({"config", "show", "--read", "sub", "--profile", "connected", "--net-block"}, o);
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  // Without --format, the output is indented, and effective_policy is its first key.
  EXPECT_EQ(typed.out.substr(0, 24), "{\n  \"effective_policy\": ");
  auto t = parse(typed.out);
  // The backend name is echoed with the case it was given in.
  EXPECT_EQ(t["secret_backend"]["selected"], "OnePassword");
  // Overrides keep the relative "sub" exactly as typed.
  EXPECT_EQ(t["overrides"]["read"], json::array({"sub"}));
  EXPECT_EQ(t["overrides"]["net_block"], true);
  EXPECT_EQ(t["effective_policy"]["net_block"], true);
  EXPECT_EQ(t["profile"], "connected");

  auto bad = run({"config", "show", "--read", "/nope"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "invalid read path /nope: No such file or directory (os error 2)\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(PolicyE2E, ExplainListsSources) {
  // A socket that does not exist still gives exit 0, with live_state null.
  auto r = run({"policy", "explain", "--socket", (cwd_ / "nobody.sock").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = parse(r.out);
  EXPECT_EQ(j["live_state"], nullptr);
  EXPECT_EQ(j["sources"]["profile"]["name"], "balanced");
  EXPECT_EQ(j["sources"]["profile"]["defaults"]["read"], json::array({"/"}));
  EXPECT_EQ(j["sources"]["profile"]["defaults"]["net_block"], true);
  EXPECT_EQ(j["sources"]["policy_file"]["path"], nullptr);
  // Even with no policy file, values has 12 entries, and those checked are null.
  EXPECT_EQ(j["sources"]["policy_file"]["values"].size(), 12u);
  EXPECT_EQ(j["sources"]["policy_file"]["values"]["net_block"], nullptr);
  EXPECT_EQ(j["sources"]["cli_overrides"]["net_block"], false);
  EXPECT_EQ(j["effective_policy"]["platform_profile"], "compatibility");
}

TEST_F(PolicyE2E, Diff) {
  auto same = run({"policy", "diff", "--against", "profile:balanced"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  auto s = parse(same.out);
  EXPECT_EQ(s["diff"], (json{{"changed_fields", json::array()}, {"equivalent", true}}));

  // The profile name after the prefix is accepted in any case ("STRICT"). The prefix itself is
  // case-sensitive, as "PROFILE:strict" below shows.
  auto strict = run({"policy", "diff", "--against", "profile:STRICT", "--format", "text"});
  ASSERT_EQ(strict.exit_code, 0) << strict.err;
  auto d = parse(strict.out);
  EXPECT_EQ(d["against"], "profile:STRICT");
  ASSERT_EQ(d["diff"]["changed_fields"].size(), 1u);
  // The only difference from strict is read: an empty baseline against ["/"].
  EXPECT_EQ(d["diff"]["changed_fields"][0],
            (json{{"baseline", json::array()}, {"current", json::array({"/"})}, {"field", "read"}}));
  EXPECT_EQ(d["diff"]["equivalent"], false);

  const std::pair<std::string, std::string> bad[] = {
      {"files:x", "invalid --against value: files:x (expected profile:<strict|balanced|connected> or file:<path>)\n"},
      {"PROFILE:strict",
       "invalid --against value: PROFILE:strict (expected profile:<strict|balanced|connected> or file:<path>)\n"},
      {"profile:", "invalid profile target for --against: profile:\n"},
      {"file:", "failed to read policy : No such file or directory (os error 2)\n"},
  };
  for (const auto& [against, err] : bad) {
    auto r = run({"policy", "diff", "--against", against});
    EXPECT_EQ(r.exit_code, 2) << against;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  // A broken --policy is reported before a malformed --against.
  e2e::write_file(cwd_ / "e.json", "");
  // The broken policy file is read before the --against value is checked, so its error is the one
  // reported.
  auto first = run({"policy", "diff", "--policy", "e.json", "--against", "abc"});
  EXPECT_EQ(first.exit_code, 2);
  EXPECT_EQ(first.err, "failed to read policy e.json: EOF while parsing a value at line 1 column 0\n");
}

TEST_F(PolicyE2E, QueryWithoutSession) {
  auto r = run({"policy", "query", "--socket", "/nope.sock"});
  // A failed connection exits with 1, unlike the 2 used for argument and policy errors above.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "query failed: failed to connect: No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
