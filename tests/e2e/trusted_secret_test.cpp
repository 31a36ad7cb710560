// Secrets handed to a sandboxed consumer under consume-close-v1, never
// through its command line.
#include <algorithm>

#include <gtest/gtest.h>

#include "e2e/support.h"

namespace {

// Fixture giving each test its own temporary directory, which is also the working directory. The
// secret backend is pointed at the fake op tool, whose state and log files live inside that
// directory, so stored secrets and logged calls never leak between tests.
class TrustedSecret : public ::testing::Test {
 protected:
  TrustedSecret() {
    opts_.env = {{"VAKRI_SECRET_BACKEND", "onepassword"},
                 {"VAKRI_OP_BINARY", e2e::required_env("VAKRI_SOURCE_DIR") + "/tests/fakes/op/op"},
                 {"FAKE_OP_DIR", (dir_ / "op").string()},
                 {"FAKE_OP_LOG", (dir_ / "op.log").string()}};
    // Removed from the child's environment so a value inherited by the test process cannot reach
    // vakrictl.
    opts_.unset_env = {"VAKRI_SANDBOX_ACTIVE"};
    opts_.cwd = dir_.path();
  }
  e2e::RunResult run(const std::vector<std::string>& args) { return e2e::run_vakrictl(args, opts_); }
  // Passes the value through a file named by --in rather than on the command line, then deletes
  // the file so only the backend holds the value.
  void store(const std::string& key, const std::string& value) {
    e2e::write_file(dir_ / "value", value);
    auto r = run({"put-key", "--key", key, "--in", (dir_ / "value").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::filesystem::remove(dir_ / "value");
  }

  e2e::TempDir dir_;
  e2e::RunOptions opts_;
};

}  // namespace

TEST_F(TrustedSecret, ConsumerGetsExactlyTheSecretThenEof) {
  store("svc/token", "tok-123=xyz");
  std::string consumer = e2e::fake_program("vakri-secret-consumer").string();
  auto r = run({"--profile", "balanced", "--trusted-secret", "svc/token=api", "--trusted-secret-exec",
                "api=" + consumer, "--trusted-secret-fd-env", "api=API_FD", "--", consumer, "API_FD"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The consumer echoes the raw value only while the total read is at most 64 bytes. "tok-123=xyz"
  // is 11 bytes, so it appears in full, followed by the byte count.
  EXPECT_NE(r.out.find("secret=tok-123=xyz\nbytes=11"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("eof=yes"), std::string::npos);
  EXPECT_NE(r.out.find("protocol=consume-close-v1\n"), std::string::npos);
  // The internal handles variable must not reach the consumer's environment; only the protocol
  // name does.
  EXPECT_NE(r.out.find("handles=(unset)\n"), std::string::npos);
  // Standard streams and the one secret descriptor, nothing else.
  auto fds = r.out.substr(r.out.find("fds=") + 4);
  // The consumer prints each open descriptor followed by a comma and skips its own directory
  // handle. Stdin, stdout, stderr and the secret descriptor give exactly 4 commas, so any extra
  // inherited descriptor fails this.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), ','), 4) << fds;
  // The value never appeared on any command line the op tool saw.
  EXPECT_EQ(e2e::read_file(dir_ / "op.log").find("tok-123"), std::string::npos);
}

TEST_F(TrustedSecret, LargerThanAPipeStillArrivesWhole) {
  // Every 7th byte gets a letter taken from its index (i=0 gives 'a', i=7 gives 'h', i=14 gives
  // 'o'), so a reordered or truncated transfer changes the checksum.
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  store("big", big);
  std::string consumer = e2e::fake_program("vakri-secret-consumer").string();
  auto r = run({"--trusted-secret", "big=b", "--trusted-secret-exec", "b=" + consumer, "--trusted-secret-fd-env",
                "b=B_FD", "--", consumer, "B_FD"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  unsigned long long sum = 0;
  // Uses the same rolling sum as the consumer (sum*31 + byte, wrapping in unsigned 64-bit). At
  // 300000 bytes the consumer prints no raw value, so this sum is the only content check.
  for (unsigned char c : big) sum = sum * 31 + c;
  EXPECT_NE(r.out.find("bytes=300000 sum=" + std::to_string(sum) + " eof=yes"), std::string::npos) << r.out;
}

TEST_F(TrustedSecret, RelayBinariesAreRefused) {
  store("k", "v");
  // Strips trailing newlines from the shell's answer. If nothing is found, the output is empty and
  // the ASSERT stops the test.
  auto python = e2e::run_program({"sh", "-c", "command -v python3"}).out;
  python.erase(python.find_last_not_of('\n') + 1);
  ASSERT_FALSE(python.empty());
  auto r = run({"--trusted-secret", "k=s", "--trusted-secret-exec", "s=" + python, "--trusted-secret-fd-env", "s=FD",
                "--", python, "-c", "print(1)"});
  // Exit code 2 together with empty stdout shows the refusal happened before the consumer ran.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("is a relay binary; use a direct trusted consumer"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}
