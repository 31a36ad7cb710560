// The program entry through the real binary: usage errors and help, the
// second parse of run mode, telemetry before parsing, and the secret
// commands against the local op stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/support.h"

namespace fs = std::filesystem;

namespace {

// Substring test for messages whose full text is not pinned, such as help output or
// operating-system error strings.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every usage error exits with 2 and writes only to standard error. An explicit --help exits 0 and
// writes only to standard output. The help text is recognised by the --print-policy option it
// lists.
TEST(Entry, UsageErrorsAndHelp) {
  auto bare = e2e::run_vakrictl({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.err, "missing command to run\n");
  EXPECT_EQ(bare.out, "");

  auto help = e2e::run_vakrictl({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.out, "--print-policy")) << help.out;
  EXPECT_EQ(help.err, "");

  auto unknown = e2e::run_vakrictl({"--no-such-option"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(contains(unknown.err, "--no-such-option")) << unknown.err;
  EXPECT_EQ(unknown.out, "");

  // A bare group refuses with its own help, on standard error.
  auto trace = e2e::run_vakrictl({"trace"});
  EXPECT_EQ(trace.exit_code, 2);
  EXPECT_TRUE(contains(trace.err, "summary")) << trace.err;
  EXPECT_EQ(trace.out, "");

  // A non-integer value for --drav-timeout is rejected while parsing, still with status 2, and the
  // message names the option.
  auto fractional = e2e::run_vakrictl({"--drav-timeout", "1.5", "--", "true"});
  EXPECT_EQ(fractional.exit_code, 2);
  EXPECT_TRUE(contains(fractional.err, "--drav-timeout")) << fractional.err;
}

// Only the trace file's parent directories are checked. Their existence shows telemetry was set up
// even when parsing then ends early, with help (exit 0) or with an unknown option (exit 2).
TEST(Entry, TelemetryIsSetUpBeforeTheCommandLineIsRead) {
  e2e::TempDir dir;
  fs::path trace_file = dir / "a" / "b" / "t.jsonl";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"--no-such-option"}}) {
    // Removing the parents before each case stops the first iteration's directories from
    // satisfying the second check.
    fs::remove_all(dir / "a");
    e2e::RunOptions o;
    o.env["VAKRI_OTEL_FILE"] = trace_file.string();
    auto r = e2e::run_vakrictl(args, o);
    EXPECT_TRUE(fs::exists(trace_file.parent_path())) << args.front() << ": " << r.err;
  }
}

// Here 5 parses as an integer, so the failure comes from the later cross-option check that
// --drav-timeout needs --drav-channel, still with status 2.
TEST(Entry, BridgeOptionsAreCheckedByTheRun) {
  auto r = e2e::run_vakrictl({"--drav-timeout", "5", "--", "true"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "--drav-timeout requires --drav-channel")) << r.err;
}

// Words after "--" that spell a subcommand run that subcommand, but only
// when no run option asks for confinement; otherwise they are the program.
TEST(Entry, SecondParseOnlyWithoutRunOptions) {
  // With VAKRI_SANDBOX_ACTIVE=1, get-secret refuses with a fixed message, so that message shows
  // whether the words after -- ran as the subcommand.
  e2e::RunOptions o;
  o.env["VAKRI_SANDBOX_ACTIVE"] = "1";
  auto sub = e2e::run_vakrictl({"--", "get-secret", "--key", "k"}, o);
  EXPECT_EQ(sub.exit_code, 2);
  EXPECT_EQ(sub.err, "get-secret is refused inside a VAKRI sandbox\n");

  // With --profile the same words are the program to launch, so the refusal must not appear. The
  // test only asks that the run ends with a nonzero status.
  auto confined = e2e::run_vakrictl({"--profile", "strict", "--", "get-secret", "--key", "k"}, o);
  EXPECT_FALSE(contains(confined.err, "refused inside a VAKRI sandbox")) << confined.err;
  EXPECT_NE(confined.exit_code, 0);

  // Likewise, dir under a run option must print neither the dir subcommand's listing header nor a
  // dir-specific error.
  auto dir = e2e::run_vakrictl({"--profile", "strict", "--", "dir"});
  EXPECT_FALSE(contains(dir.err, "Agent Directory")) << dir.err;
  EXPECT_FALSE(contains(dir.err, "error: dir")) << dir.err;

  // "--help" after "--" is a program name, not a help request.
  auto help = e2e::run_vakrictl({"--", "--help"});
  EXPECT_FALSE(contains(help.out, "--print-policy")) << help.out;
  EXPECT_NE(help.exit_code, 0);
}

// A child's own nonzero status, 7 here, becomes vakrictl's exit status unchanged.
TEST(Entry, ChildExitCodePassesThrough) {
  auto r = e2e::run_vakrictl({"--", "sh", "-c", "exit 7"});
  EXPECT_EQ(r.exit_code, 7) << r.err;
}

// Points the secret commands at the op program under tests/fakes. That program keeps its entries
// below the per-test directory named by FAKE_OP_DIR, so tests never share a store.
class SecretCommands : public ::testing::Test {
 protected:
  SecretCommands() {
    opts_.env = {{"VAKRI_SECRET_BACKEND", "onepassword"},
                 {"VAKRI_OP_BINARY", e2e::required_env("VAKRI_SOURCE_DIR") + "/tests/fakes/op/op"},
                 {"VAKRI_OP_VAULT", "vakri"},
                 {"FAKE_OP_DIR", (dir_ / "op").string()}};
    // The sandbox marker is removed from the inherited environment, so a surrounding sandbox
    // cannot make get-secret refuse in these tests.
    opts_.unset_env = {"VAKRI_SANDBOX_ACTIVE"};
  }
  e2e::RunResult run(const std::vector<std::string>& args) { return e2e::run_vakrictl(args, opts_); }

  e2e::TempDir dir_;
  e2e::RunOptions opts_;
};

TEST_F(SecretCommands, StoreReadAndDeleteRoundTrip) {
  // Not an OpenPGP key at all, with a NUL and no final newline: stored as is.
  const std::string content("not a key\0\xc3\xa9", 13);
  // content was built with an explicit length, so the bytes after its embedded NUL are written as
  // well.
  e2e::write_file(dir_ / "key.bin", content);
  auto put = run({"put-key", "-k", "ci/key", "-i", (dir_ / "key.bin").string()});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  // put-key reports an OpenPGP key and exits 0 even though the bytes are not one: the content is
  // stored without being checked.
  EXPECT_EQ(put.out, "Stored OpenPGP key in secret: ci/key\n");

  e2e::write_file(dir_ / "token", "s3cret \xc3\xa9");
  ASSERT_EQ(run({"put-key", "--key", "ci/token", "--in", (dir_ / "token").string()}).exit_code, 0);
  auto got = run({"get-secret", "--key", "ci/token"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  // get-secret prints the stored value with one newline added after it.
  EXPECT_EQ(got.out, "s3cret \xc3\xa9\n");

  auto del = run({"delete-secret", "--key", "ci/token"});
  EXPECT_EQ(del.exit_code, 0) << del.err;
  EXPECT_EQ(del.out, "Deleted secret\n");

  // Gone now: the missing-entry kind adds no suffix.
  auto missing = run({"get-secret", "--key", "ci/token"});
  // Missing-entry failures exit 2 and the message ends right after the key name. The authorization
  // failures below append a reason instead.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "keychain lookup failed for ci/token\n");
  auto missing_del = run({"delete-secret", "--key", "ci/token"});
  EXPECT_EQ(missing_del.exit_code, 2);
  EXPECT_EQ(missing_del.err, "keychain delete failed for ci/token\n");
}

TEST_F(SecretCommands, FailuresAreReportedBare) {
  // The bytes 0xff 0xfe are not valid UTF-8. put-key still stores them, but get-secret refuses to
  // print them and writes nothing to standard output.
  e2e::write_file(dir_ / "bad", "\xff\xfe");
  ASSERT_EQ(run({"put-key", "-k", "bad", "-i", (dir_ / "bad").string()}).exit_code, 0);
  auto bad = run({"get-secret", "--key", "bad"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "secret is not utf-8\n");
  EXPECT_EQ(bad.out, "");

  auto unreadable = run({"put-key", "-k", "x", "-i", (dir_ / "absent").string()});
  EXPECT_EQ(unreadable.exit_code, 2);
  // The operating system's error text varies, so only the path prefix and the errno-style suffix
  // are checked.
  EXPECT_TRUE(contains(unreadable.err, "failed to read " + (dir_ / "absent").string() + ": ")) << unreadable.err;
  EXPECT_TRUE(contains(unreadable.err, "(os error 2)")) << unreadable.err;

  // FAKE_OP_FAIL makes the op program fail with this text. Both delete and store then report the
  // short reason "not authorized" after their usual prefix.
  opts_.env["FAKE_OP_FAIL"] = "[ERROR] You are not currently signed in.";
  auto refused = run({"delete-secret", "--key", "ci/token"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "keychain delete failed for ci/token: not authorized\n");
  auto put = run({"put-key", "-k", "k", "-i", (dir_ / "bad").string()});
  EXPECT_EQ(put.exit_code, 2);
  EXPECT_EQ(put.err, "failed to store secret k: not authorized\n");
}

TEST_F(SecretCommands, GetSecretRefusals) {
  // Only the exact value "1" refuses by itself.
  for (const char* value : {"true", "01", "1 "}) {
    // Values that only look true still let get-secret reach the store, so the ordinary
    // missing-entry error comes back.
    opts_.env["VAKRI_SANDBOX_ACTIVE"] = value;
    auto r = run({"get-secret", "--key", "nothing"});
    EXPECT_EQ(r.err, "keychain lookup failed for nothing\n") << value;
  }
  opts_.env["VAKRI_SANDBOX_ACTIVE"] = "1";
  auto r = run({"get-secret", "--key", "nothing"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "get-secret is refused inside a VAKRI sandbox\n");

  // On a terminal the secret is not printed without --reveal, even inside a
  // sandbox, and the store is never asked.
  const std::string command = "'" + e2e::vakrictl_path().string() + "' get-secret --key nothing";
  opts_.env["FAKE_OP_LOG"] = (dir_ / "op.log").string();
  // script runs the command on a pseudo-terminal, so its standard output is a terminal, and -e
  // passes the command's exit status through. The single quotes around the binary path keep it as
  // one word.
  auto tty = e2e::run_program({"script", "-qec", command, "/dev/null"}, opts_);
  EXPECT_EQ(tty.exit_code, 2);
  EXPECT_TRUE(contains(tty.out, "refusing to print a secret to a terminal; pass --reveal to show it")) << tty.out;
  // No op.log means the op program was never started, so the terminal check runs before any store
  // lookup.
  EXPECT_FALSE(fs::exists(dir_ / "op.log"));

  auto revealed = e2e::run_program({"script", "-qec", command + " --reveal", "/dev/null"}, opts_);
  // With --reveal the terminal check passes and the sandbox refusal is reached instead. Through
  // script, that standard-error message also lands in the captured output.
  EXPECT_TRUE(contains(revealed.out, "get-secret is refused inside a VAKRI sandbox")) << revealed.out;
}

}  // namespace
