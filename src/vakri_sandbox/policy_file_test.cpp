/*
 * Tests parse_policy_file and the JSON writers of the policy model. One table checks each
 * malformed input's full error text, line and column included. Other cases check inputs that must
 * give the default PolicyFile, the positional array form, and both forms of the rule records. The
 * last test pins the exact printed output and checks that a fully populated policy survives
 * writing and reading back.
 */
#include "vakri_sandbox/policy_file.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vakri_sandbox {
namespace {

// A successful parse returns "<ok>", so an unexpected success shows up as a clear mismatch rather
// than a read of a missing error.
std::string error_of(std::string_view text) {
  auto r = parse_policy_file(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;  // full text, position included
};

TEST(PolicyFileRead, ErrorsAreWordedAndPositioned) {
  // In "thirteen values", the twelve fields end at column 38, so the thirteenth value's bracket at
  // column 40 is refused. In "too deep", the object plus 127 brackets make 128 levels; the last
  // bracket sits at column 5+127=132.
  const ErrorCase cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"null top level", "null", "invalid type: null, expected struct PolicyFile at line 1 column 4"},
      {"string top level", "\"x\"", "invalid type: string \"x\", expected struct PolicyFile at line 1 column 3"},
      {"duplicate known key", R"({"allow":[],"allow":["/a"]})", "duplicate field `allow` at line 1 column 19"},
      {"allow null", R"({"allow":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {"allow single string", R"({"allow":"/tmp"})", "invalid type: string \"/tmp\", expected a sequence at line 1 column 15"},
      {"list element not string", R"({"deny":["/a",1]})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"net_block string", R"({"net_block":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {"rule list not array", R"({"process_secret_policy":{"program":"a","secret":"b"}})",
       "invalid type: map, expected a sequence at line 1 column 25"},
      {"thirteen values", "[[],[],[],[],null,[],[],[],[],[],[],[],[]]", "trailing characters at line 1 column 40"},
      {"text after object", "{} x", "trailing characters at line 1 column 4"},
      {"trailing comma", R"({"allow":[],})", "trailing comma at line 1 column 13"},
      {"too deep in unknown key", "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 132"},
      // Rule records.
      {"secret rule without program", R"({"process_secret_policy":[{"secret":"s"}]})",
       "missing field `program` at line 1 column 40"},
      {"secret rule empty object", R"({"process_secret_policy":[{}]})", "missing field `program` at line 1 column 28"},
      {"trusted rule without fd_env", R"({"process_trusted_secret":[{"program":"p","key":"k","name":"n"}]})",
       "missing field `fd_env` at line 1 column 63"},
      {"trusted rule name null", R"({"process_trusted_secret":[{"program":"p","key":"k","name":null,"fd_env":"F"}]})",
       "invalid type: null, expected a string at line 1 column 63"},
      {"inject rule two values", R"({"process_inject_keychain":[["p","k"]]})",
       "invalid length 2, expected struct ProcessInjectKeychainRule with 3 elements at line 1 column 37"},
      {"inject rule four values", R"({"process_inject_keychain":[["p","k","e","x"]]})",
       "trailing characters at line 1 column 42"},
      {"rule element a string", R"({"process_inject_keychain":["p"]})",
       "invalid type: string \"p\", expected struct ProcessInjectKeychainRule at line 1 column 31"},
      {"duplicate program", R"({"process_secret_policy":[{"program":"a","program":"b","secret":"s"}]})",
       "duplicate field `program` at line 1 column 50"},
      {"action wrong case", R"({"process_secret_policy":[{"program":"a","secret":"s","actions":["Use"]}]})",
       "unknown variant `Use`, expected one of `disclose`, `use`, `delegate-to-child` at line 1 column 70"},
      {"action number", R"({"process_secret_policy":[{"program":"a","secret":"s","actions":[1]}]})",
       "expected value at line 1 column 66"},
      {"action object with value", R"({"process_secret_policy":[{"program":"a","secret":"s","actions":[{"use":1}]}]})",
       "invalid type: integer `1`, expected unit at line 1 column 73"},
      {"actions single string", R"({"process_secret_policy":[{"program":"a","secret":"s","actions":"use"}]})",
       "invalid type: string \"use\", expected a sequence at line 1 column 69"},
  };
  // The case name is printed on failure, so a mismatch in the table can be traced to its case.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.error) << c.name;
  }
}

TEST(PolicyFileRead, AcceptsBothFormsAndSkipsUnknownKeys) {
  // "Allow" differs from "allow" only in case and is skipped as unknown. The repeated unknown key
  // "x" is accepted, whereas the duplicate "allow" in the error table is refused.
  const std::string defaults[] = {
      "{}",
      "[]",
      "{\"net_block\":null}",
      R"({"Allow":["/a"]})",
      R"({"x":[{"a":[[{}]]}],"x":5})",
      "{}\n \t\r\n",
  };
  for (const auto& text : defaults) {
    auto r = parse_policy_file(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, PolicyFile{}) << text;
  }

  // The array form fills fields by position: allow, read, write, deny, net_block. The remaining
  // seven may be left out because none is required.
  auto arr = parse_policy_file(R"([["/a"],[],[],[],true])");
  ASSERT_TRUE(arr);
  PolicyFile want;
  want.allow = {"/a"};
  want.net_block = true;
  EXPECT_EQ(*arr, want);

  // 126 brackets plus the object make 127 levels, the most the reader accepts.
  auto deep = parse_policy_file("{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}");
  EXPECT_TRUE(deep) << deep.error().to_string();

  // Duplicates and empty strings are kept as written; resolution, not the reader, decides what
  // they mean.
  auto kept = parse_policy_file(R"({"allow":["/a","/a",""]})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->allow, (std::vector<std::string>{"/a", "/a", ""}));
}

TEST(PolicyFileRead, RuleRecords) {
  // Covers both record forms, an unknown key ("extra") inside a record, a null exec_sha256, a
  // repeated action, and an action in its object form.
  auto r = parse_policy_file(R"({
    "process_inject_keychain": [["git", "gh-token", "GH_TOKEN"]],
    "process_trusted_secret": [{"program":"p","key":"k","name":"n","fd_env":"F","exec_sha256":null,"extra":1}],
    "process_secret_policy": [
      ["curl", "api"],
      {"program":"a","secret":"s","actions":["use","use",{"delegate-to-child":null}],
       "children":["c"],"name":"n","fd_env":"F","child_sha256":["00"]}
    ]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->process_inject_keychain, (std::vector<ProcessInjectKeychainRule>{{"git", "gh-token", "GH_TOKEN"}}));
  ASSERT_EQ(r->process_trusted_secret.size(), 1u);
  EXPECT_FALSE(r->process_trusted_secret[0].exec_sha256);
  ASSERT_EQ(r->process_secret_policy.size(), 2u);
  // The array form ["curl","api"] sets only program and secret; every other field keeps its
  // default.
  EXPECT_EQ(r->process_secret_policy[0], (ProcessSecretPolicyRule{"curl", "api", {}, {}, {}, {}, {}}));
  EXPECT_EQ(r->process_secret_policy[1].actions,
            (std::vector<SecretAction>{SecretAction::Use, SecretAction::Use, SecretAction::DelegateToChild}));
  EXPECT_EQ(r->process_secret_policy[1].name, "n");
}

TEST(PolicyFileJson, DefaultValueAndRoundTrip) {
  // Keys come out in byte order (allow, allow_command, ...), and net_block is null when unset.
  EXPECT_EQ(PolicyFile{}.to_json_value().dump(),
            R"({"allow":[],"allow_command":[],"block_command":[],"deny":[],"env_remove":[],"net_allow":[],)"
            R"("net_block":null,"process_inject_keychain":[],"process_secret_policy":[],)"
            R"("process_trusted_secret":[],"read":[],"write":[]})");

  ProcessSecretPolicyRule bare{"p", "s", {}, {}, {}, {}, {}};
  EXPECT_EQ(bare.to_json_value().dump(),
            R"({"actions":[],"child_sha256":[],"children":[],"fd_env":null,"name":null,"program":"p","secret":"s"})");
  EXPECT_EQ((ProcessInjectKeychainRule{"p", "k", "E"}.to_json_value().dump()), R"({"env":"E","key":"k","program":"p"})");

  PolicyFile full;
  full.allow = {"~/a"};
  full.deny = {"/x"};
  full.net_block = false;
  full.net_allow = {"example.org:443"};
  full.block_command = {"curl"};
  full.env_remove = {"TOKEN"};
  full.process_inject_keychain = {{"git", "k", "E"}};
  // Every field is set, including both optional strings and a non-empty action list, so the round
  // trip exercises each written form.
  full.process_trusted_secret = {{"p", "k", "n", "F", std::string(64, 'a')}};
  full.process_secret_policy = {{"p", "s", {SecretAction::Disclose, SecretAction::DelegateToChild}, {"c"}, "n", "F", {"d"}}};
  auto back = parse_policy_file(full.to_json_value().dump());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);

  // The matched rule has no program key; its unset name prints as null while fd_env prints as a
  // string.
  MatchedSecretPolicyRule m{"s", {SecretAction::Use}, {}, {}, std::nullopt, "F"};
  EXPECT_EQ(m.to_json_value().dump(),
            R"({"actions":["use"],"child_sha256":[],"children":[],"fd_env":"F","name":null,"secret":"s"})");
}

}  // namespace
}  // namespace vakri_sandbox
