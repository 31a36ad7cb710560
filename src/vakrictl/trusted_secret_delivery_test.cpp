/*
 * Exercises delivery end to end against a store backed by a fake op binary over a temporary item
 * directory, and tests the plan-building rules on their own. The Delivery fixture points the
 * secret backend at the fake for each test and stores values with put. Its tests build a plan with
 * plan_for, call prepare_protocol and read what the returned descriptor yields. The
 * TrustedSecretPlan tests call plan_delivery and the helpers directly and use no store. Error
 * strings are compared exactly, so a changed message in the delivery code must be changed here
 * too.
 */
#include "vakrictl/trusted_secret_delivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent_secrets/secret_store.h"

namespace fs = std::filesystem;

namespace vakrictl::trusted_secret_delivery {
namespace {

using vakri_sandbox::ChildCommand;
using vakri_sandbox::PolicyFile;
using vakri_sandbox::SecretAction;

// Reads until read returns 0 or fails, so the result shows whether anything follows the secret.
std::string read_to_eof(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Secrets come from the op backend, served by our fake op over a temporary
// item directory.
class Delivery : public ::testing::Test {
 protected:
  // The test stops at once if VAKRI_SOURCE_DIR is unset, since the fake op is found under it.
  void SetUp() override {
    const char* source = std::getenv("VAKRI_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VAKRI_SOURCE_DIR must name the source tree (ctest sets it)";
    char tmpl[] = "/tmp/vakri-tsd-XXXXXX";
    // Each test gets its own item directory, removed in TearDown.
    dir_ = ::mkdtemp(tmpl);
    ::setenv("VAKRI_SECRET_BACKEND", "onepassword", 1);
    ::setenv("VAKRI_OP_BINARY", (fs::path(source) / "tests/fakes/op/op").c_str(), 1);
    ::setenv("FAKE_OP_DIR", dir_.c_str(), 1);
  }
  // Only the backend choice is unset; the op binary and item directory variables stay set until
  // the next SetUp overwrites them.
  void TearDown() override {
    ::unsetenv("VAKRI_SECRET_BACKEND");
    fs::remove_all(dir_);
  }
  static void put(const std::string& key, const std::string& value) {
    auto store = agent_secrets::open_default_store();
    auto ok = store->put(key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    ASSERT_TRUE(ok.has_value()) << agent_secrets::to_string(ok.error());
  }
  // cat is not on the relay list, so it passes the relay check.
  static ChildCommand consumer() {
    ChildCommand c;
    c.program = "cat";  // a direct consumer, found on PATH
    return c;
  }
  // Every plan maps NAME s to cat and to TOOL_FD, and each test changes one part to reach one
  // refusal.
  static DeliveryPlan plan_for(std::vector<std::string> trusted) {
    DeliveryPlan p;
    p.trusted_entries = std::move(trusted);
    p.consumer_mappings = {"s=cat"};
    p.handle_mappings = {"s=TOOL_FD"};
    return p;
  }
  fs::path dir_;
};

TEST_F(Delivery, ConsumerReadsExactlyTheSecretThenEof) {
  // Sizes around and far beyond a pipe's default buffer must arrive whole.
  for (std::size_t size : {std::size_t{0}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    // Size 0 makes no write at all, so the reader must see end of file at once; the cycling
    // letters make a lost or reordered chunk change the text.
    std::string secret(size, 'x');
    for (std::size_t i = 0; i < size; ++i) secret[i] = static_cast<char>('a' + i % 26);
    put("k", secret);
    ChildCommand c = consumer();
    auto handles = prepare_protocol(c, plan_for({"k=s"}));
    ASSERT_TRUE(handles.has_value()) << handles.error();
    ASSERT_EQ(handles->size(), 1u);
    int fd = handles->front();
    // With one entry, TOOL_FD and the handle list both hold the same number.
    EXPECT_EQ(c.find_env("VAKRI_TRUSTED_SECRET_PROTOCOL")->value, "consume-close-v1");
    EXPECT_EQ(c.find_env("TOOL_FD")->value, std::to_string(fd));
    EXPECT_EQ(c.find_env(vakri_sandbox::TRUSTED_SECRET_HANDLES_ENV)->value, std::to_string(fd));
    EXPECT_EQ(read_to_eof(fd), secret);
    // close_handles marks the slot -1, so a second call would not close the descriptor again.
    close_handles(*handles);
    EXPECT_EQ(handles->front(), -1);
  }
}

// Each case breaks one rule, and its message shows which check fires first.
TEST_F(Delivery, RefusalsBeforeAnythingIsDelivered) {
  put("k", "v");
  struct Case {
    const char* name;
    std::string program;
    DeliveryPlan plan;
    std::string error;
  };
  DeliveryPlan twice = plan_for({"k=s", "k=s"});
  DeliveryPlan no_fd = plan_for({"k=s"});
  no_fd.handle_mappings.clear();
  DeliveryPlan other = plan_for({"k=s"});
  // s is mapped to ls while cat is launched.
  other.consumer_mappings = {"s=ls"};
  DeliveryPlan dup_exec = plan_for({"k=s"});
  dup_exec.consumer_mappings.push_back("s=cat");
  // value() throws if the program is not found on PATH, so these expectations need sh, cat and ls
  // installed.
  auto resolved = [](const char* program) { return resolve_program(program, fs::current_path()).value().string(); };
  const std::string cat = resolved("cat");
  // The missing key ends in NotFound, whose message has no store error text appended.
  const Case cases[] = {
      {"relay", "sh", plan_for({"k=s"}),
       "trusted secret target '" + resolved("sh") +
           "' is a relay binary; use a direct trusted consumer"},
      {"twice", "cat", twice, "trusted secret 's' is configured more than once"},
      {"no fd mapping", "cat", no_fd, "trusted secret 's' is missing a trusted-secret-fd-env mapping"},
      {"other consumer", "cat", other,
       "trusted secret 's' targets " + resolved("ls") + ", but launched command resolves to " + cat},
      {"duplicate exec", "cat", dup_exec, "trusted-secret-exec has duplicate mapping for 's'"},
      {"bad entry", "cat", plan_for({"=s"}), "trusted-secret must be in KEY=NAME format"},
      {"missing key", "cat", plan_for({"absent=s"}), "keychain lookup failed for absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh command for each case, so no variable carries over between cases.
    ChildCommand cmd;
    cmd.program = c.program;
    auto got = prepare_protocol(cmd, c.plan);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(Delivery, NothingToDeliverLeavesTheCommandAlone) {
  ChildCommand c;
  // An empty plan returns before the launched program is resolved, so python3 is never checked as
  // a relay and no variable is set.
  c.program = "python3";  // a relay is fine when it gets no secret
  auto got = prepare_protocol(c, DeliveryPlan{});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(c.environment.empty());
}

// The ls rule does not match the launched cat and adds nothing; the injection rule names cat bare,
// is found on PATH and matches.
TEST(TrustedSecretPlan, PolicyRulesMatchTheLaunchedProgram) {
  PolicyFile file;
  file.process_trusted_secret = {{"/usr/bin/cat", "k", "s", "FD", std::nullopt},
                                 {"/usr/bin/ls", "k2", "s2", "FD2", std::nullopt}};
  file.process_inject_keychain = {{"cat", "ik", "IENV"}};
  ChildCommand c;
  c.program = "cat";
  CliEntries cli;
  cli.trusted_secret = {"cli=x"};
  auto plan = plan_delivery(c, cli, file);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::string cat = fs::canonical("/usr/bin/cat").string();
  // The command-line entry stays first and the rule's entry follows it.
  EXPECT_EQ(plan->trusted_entries, (std::vector<std::string>{"cli=x", "k=s"}));
  // The consumer mapping holds the canonical path of the matched program, not the name written in
  // the rule.
  EXPECT_EQ(plan->consumer_mappings, (std::vector<std::string>{"s=" + cat}));
  EXPECT_EQ(plan->handle_mappings, (std::vector<std::string>{"s=FD"}));
  EXPECT_EQ(plan->injection_entries, (std::vector<std::string>{"ik=IENV"}));
}

// Each policy file fails on one rule, and plan_delivery returns the first error it meets.
TEST(TrustedSecretPlan, RuleErrors) {
  auto rule = [](std::vector<SecretAction> actions, std::vector<std::string> children,
                 std::vector<std::string> sha = {}) {
    vakri_sandbox::ProcessSecretPolicyRule r;
    r.program = "/usr/bin/cat";
    r.secret = "sec";
    r.actions = std::move(actions);
    r.children = std::move(children);
    r.child_sha256 = std::move(sha);
    return r;
  };
  struct Case {
    PolicyFile file;
    std::string error;
  };
  PolicyFile pinned;
  pinned.process_trusted_secret = {{"/usr/bin/cat", "k", "s", "FD", std::string(64, '0')}};
  PolicyFile bad_pin;
  bad_pin.process_trusted_secret = {{"/usr/bin/cat", "k", "s", "FD", std::string("zz") + std::string(62, '0')}};
  PolicyFile none, delegate, counts, stray, missing;
  none.process_secret_policy = {rule({}, {})};
  // With no children, the delegate rule fails on the children check, which runs before the name
  // and fd_env checks.
  delegate.process_secret_policy = {rule({SecretAction::DelegateToChild}, {})};
  // Two digests for one child: 2 != 1.
  counts.process_secret_policy = {rule({SecretAction::Use}, {"a"}, {"x", "y"})};
  stray.process_secret_policy = {rule({SecretAction::Use}, {"a"})};
  // A rule program that cannot be found fails the plan even though it could never match.
  missing.process_trusted_secret = {{"no-such-program-anywhere", "k", "s", "FD", std::nullopt}};
  const Case cases[] = {
      {pinned, "process trusted secret 'k' exec_sha256 does not match current executable"},
      {bad_pin, "process trusted secret 'k' has invalid exec_sha256: invalid hex byte 'zz'"},
      {none, "process secret policy for 'sec' must declare at least one action"},
      {delegate, "process secret policy for 'sec' uses delegate-to-child but does not declare any children"},
      {counts, "process secret policy for 'sec' declares 2 child sha256 values for 1 children"},
      {stray, "process secret policy for 'sec' declares children without delegate-to-child"},
      {missing,
       "failed to resolve policy program no-such-program-anywhere: no-such-program-anywhere was not found on PATH"},
  };
  for (const auto& c : cases) {
    ChildCommand cmd;
    cmd.program = "cat";
    auto plan = plan_delivery(cmd, CliEntries{}, c.file);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(TrustedSecretPlan, DigestTextAndRelayNames) {
  // Whitespace around the digest is trimmed and uppercase digits are accepted.
  EXPECT_TRUE(parse_sha256_hex("  " + std::string(64, 'A') + "\n").has_value());
  EXPECT_EQ(parse_sha256_hex(std::string(63, 'a')).error(), "expected 64 hex characters");
  // The names hit different rules: exact sh and env, bash after dropping ".exe", and the python,
  // node and perl prefixes after lowercasing and dropping ".12".
  for (const char* relay : {"/bin/sh", "/usr/bin/Python3.12", "/x/nodejs", "/x/perl5", "/x/env", "/x/bash.exe"})
    EXPECT_TRUE(is_relay_binary(relay)) << relay;
  // Names that merely contain or extend a shell name, like bashful and shell, and shells not on
  // the list, like pwsh, count as direct.
  for (const char* direct : {"/usr/bin/cat", "/x/bashful", "/x/shell", "/x/pwsh"})
    EXPECT_FALSE(is_relay_binary(direct)) << direct;
}

}  // namespace
}  // namespace vakrictl::trusted_secret_delivery
