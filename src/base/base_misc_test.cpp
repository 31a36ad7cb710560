/*
 * Checks the base library's encoders, hashes and process runner against fixed inputs. Encoding
 * tests pin strict parsing, meaning exact padding and no whitespace, along with fixed error texts.
 * Crypto tests use known-answer vectors and compare streaming with one-shot hashing. Process tests
 * run real shell commands to check output capture, stdin feeding, environment control, timeouts,
 * signals and returning when a descendant keeps the pipes open.
 */
#include <signal.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"
#include "base/secret.h"

namespace enc = base::encoding;
namespace crypto = base::crypto;
namespace proc = base::process;

TEST(Hex, RoundTripAndErrors) {
  std::vector<std::uint8_t> data{0x00, 0xab, 0xff};
  EXPECT_EQ(enc::hex_encode(data), "00abff");
  // Decoding accepts either letter case, while encoding emits lower case.
  EXPECT_EQ(*enc::hex_decode("00ABff"), data);
  EXPECT_EQ(enc::hex_decode("abc").error(), "Odd number of digits");
  // Error positions count from zero.
  EXPECT_EQ(enc::hex_decode("0g").error(), "Invalid character 'g' at position 1");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string decoded;
  };
  // Strict means padding is required, unused trailing bits must be zero ("Zh==" fails), no newline
  // or extra padding is allowed, and URL-safe characters are rejected in the standard alphabet.
  const Case cases[] = {
      {"", true, ""},        {"Zg==", true, "f"},   {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zg", false, ""},     {"Zh==", false, ""},   {"Zm9v\n", false, ""}, {"Z===", false, ""},
      {"Zm9-", false, ""},
  };
  for (const auto& c : cases) {
    auto r = enc::base64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded) << c.text;
    }
  }
  EXPECT_EQ(enc::base64_encode(enc::as_bytes("fo")), "Zm8=");
  EXPECT_EQ(enc::base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(*enc::base64url_decode("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
  // The URL-safe variant is unpadded and rejects padding.
  EXPECT_FALSE(enc::base64url_decode("-_8=").has_value());
}

TEST(Base58, MatchesKnownEncodings) {
  // Leading zero bytes become '1's; the rest is a big-endian number.
  EXPECT_EQ(enc::base58btc_encode(enc::as_bytes("hello world")), "StV1DL6CwTryKyV");
  EXPECT_EQ(enc::base58btc_encode(std::vector<std::uint8_t>{0, 0, 1}), "112");
  auto d = enc::base58btc_decode("112");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_FALSE(enc::base58btc_decode("0OIl").has_value());
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(crypto::sha256_hex(enc::as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  crypto::Sha256 h;
  h.update(enc::as_bytes("a"));
  h.update(enc::as_bytes("bc"));
  // Split updates must give the same digest as one call over the joined input.
  EXPECT_EQ(h.finish(), crypto::sha256(enc::as_bytes("abc")));
  // RFC 4231 test case 2.
  auto mac = crypto::hmac_sha256(enc::as_bytes("Jefe"), enc::as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(enc::hex_encode(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 test case 1.
  auto ikm = *enc::hex_decode("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto okm = crypto::hkdf_sha256(ikm, *enc::hex_decode("000102030405060708090a0b0c"),
                                 *enc::hex_decode("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(enc::hex_encode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_TRUE(crypto::constant_time_equal(enc::as_bytes("ab"), enc::as_bytes("ab")));
  EXPECT_FALSE(crypto::constant_time_equal(enc::as_bytes("ab"), enc::as_bytes("ac")));
  // Inputs of different length compare unequal rather than failing.
  EXPECT_FALSE(crypto::constant_time_equal(enc::as_bytes("ab"), enc::as_bytes("abc")));
}

TEST(Secret, PrintsRedacted) {
  base::SecretString s("hunter2");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted]");
  EXPECT_EQ(s.expose(), "hunter2");
  // Moving keeps the exposed value in the new object.
  base::SecretString moved(std::move(s));
  EXPECT_EQ(moved.expose(), "hunter2");
}

TEST(Process, CapturesBothStreamsWithoutDeadlock) {
  // More than a pipe buffer on both streams at once.
  proc::Command c;
  // Each stream gets 300000 bytes, more than a pipe buffer holds, so a runner that drained one
  // stream before the other would block.
  c.argv = {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; exit 3"};
  auto r = proc::run(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_data.size(), 300000u);
  EXPECT_EQ(r->stderr_data.size(), 300000u);
}

TEST(Process, StdinEnvironmentAndDirectory) {
  proc::Command c;
  c.argv = {"sh", "-c", "cat; echo \"$FOO-${HOME:-nohome}\"; pwd"};
  c.stdin_data = std::string(200000, 'x');
  c.set["FOO"] = "bar";
  // HOME is removed from the inherited environment, so the shell prints the fallback "nohome".
  c.unset = {"HOME"};
  c.working_directory = "/tmp";
  auto r = proc::run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, std::string(200000, 'x') + "bar-nohome\n/tmp\n");

  proc::Command clean;
  clean.argv = {"/usr/bin/env"};
  // Without inheritance the child sees only the variables set here.
  clean.inherit_environment = false;
  clean.set["ONLY"] = "1";
  auto e = proc::run(clean);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stdout_data, "ONLY=1\n");
}

TEST(Process, TimeoutKillsAndReportsIt) {
  proc::Command c;
  c.argv = {"sleep", "30"};
  c.timeout = std::chrono::milliseconds(200);
  auto r = proc::run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // A killed run returns a result, but that result is not a success.
  EXPECT_FALSE(r->success());
}

TEST(Process, MissingProgramAndSignals) {
  proc::Command c;
  c.argv = {"definitely-not-a-program-xyz"};
  auto r = proc::run(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, proc::Error::Kind::NotFound);
  // A missing program yields an error value rather than a result, with the OS error text and
  // number in the message.
  EXPECT_EQ(r.error().message, "failed to run definitely-not-a-program-xyz: No such file or directory (os error 2)");

  proc::Command k;
  k.argv = {"sh", "-c", "kill -TERM $$"};
  auto s = proc::run(k);
  ASSERT_TRUE(s);
  // A signal death is reported through signaled and signal, not through an exit code.
  EXPECT_TRUE(s->signaled);
  EXPECT_EQ(s->signal, SIGTERM);
}

TEST(Process, GrandchildHoldingPipeDoesNotHang) {
  proc::Command c;
  // The backgrounded sleep keeps the output pipe open for 20 seconds after sh exits, and run must
  // still return with the output already written instead of waiting for end of file.
  c.argv = {"sh", "-c", "echo hi; (sleep 20 &) ; exit 0"};
  auto r = proc::run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_data, "hi\n");
}
