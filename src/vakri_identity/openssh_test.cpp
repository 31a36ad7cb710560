#include "vakri_identity/openssh.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "vakri_identity/did_key.h"
#include "vakri_identity/test_support.h"

namespace vakri_identity {
namespace {

using testing::read_bytes;
using testing::run_ok;
using testing::TempDir;

const std::string NEEDS_PASSPHRASE =
    "auth configuration error: SSH private key is encrypted; a passphrase is required to derive from it";
const std::string WRONG_PASSPHRASE = "auth configuration error: failed to decrypt SSH private key: wrong passphrase";
const std::string PARSE_PREFIX = "auth configuration error: failed to parse OpenSSH private key: ";

struct KeyFiles {
  Bytes private_key;
  std::string public_line;
};

// A real key from ssh-keygen (two bcrypt rounds keep the suite fast).
KeyFiles keygen(const TempDir& dir, const std::string& name, const std::vector<std::string>& extra) {
  const auto path = dir.path() / name;
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-a", "2", "-C", "test@example", "-f", path.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  run_ok(argv);
  const Bytes pub = read_bytes(path.string() + ".pub");
  return {read_bytes(path), std::string(pub.begin(), pub.end())};
}

std::string text_of(const Result<PublicKey>& r) { return r ? did_key_from_public_key(*r) : r.error().to_string(); }

TEST(OpenSshPrivateKey, EveryCipherOfSshKeygen) {
  TempDir dir;
  for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                             "aes256-ctr", "aes192-ctr", "aes128-ctr", "aes256-cbc", "aes192-cbc", "aes128-cbc"}) {
    SCOPED_TRACE(cipher);
    const auto k = keygen(dir, std::string("k-") + cipher, {"-t", "ed25519", "-N", "pw", "-Z", cipher});
    const auto expected = parse_ssh_public_key(k.public_line);
    ASSERT_TRUE(expected) << expected.error().to_string();
    EXPECT_EQ(text_of(public_key_from_openssh_private_key(k.private_key, "pw")), did_key_from_public_key(*expected));
    EXPECT_EQ(text_of(public_key_from_openssh_private_key(k.private_key, std::nullopt)), NEEDS_PASSPHRASE);
    EXPECT_EQ(text_of(public_key_from_openssh_private_key(k.private_key, "")), NEEDS_PASSPHRASE);
    EXPECT_EQ(text_of(public_key_from_openssh_private_key(k.private_key, "wrong")), WRONG_PASSPHRASE);
  }
}

TEST(OpenSshPrivateKey, UnencryptedAndRefusedKeys) {
  TempDir dir;
  const auto plain = keygen(dir, "plain", {"-t", "ed25519", "-N", ""});
  const auto want = did_key_from_public_key(*parse_ssh_public_key(plain.public_line));
  // A passphrase given for an unencrypted key is ignored.
  EXPECT_EQ(text_of(public_key_from_openssh_private_key(plain.private_key, "ignored")), want);
  // Surrounding white space and CRLF line ends are tolerated.
  std::string crlf = "\n  ";
  for (auto c : plain.private_key) {
    if (c == '\n') crlf += '\r';
    crlf += static_cast<char>(c);
  }
  EXPECT_EQ(text_of(public_key_from_openssh_private_key(base::encoding::as_bytes(crlf), std::nullopt)), want);

  // 3des-cbc is recognised but never decrypted.
  const auto des = keygen(dir, "des", {"-t", "ed25519", "-N", "pw", "-Z", "3des-cbc"});
  EXPECT_EQ(text_of(public_key_from_openssh_private_key(des.private_key, "pw")), WRONG_PASSPHRASE);

  const auto rsa = keygen(dir, "rsa", {"-t", "rsa", "-b", "2048", "-N", ""});
  EXPECT_EQ(text_of(public_key_from_openssh_private_key(rsa.private_key, std::nullopt)),
            "auth configuration error: SSH key algorithm is ssh-rsa, but only ssh-ed25519 can root a VAKRI identity. "
            "Hardware-backed sk-ssh-ed25519 keys expose no private key and cannot be used; generate one with: "
            "ssh-keygen -t ed25519");
  const auto rsa_enc = keygen(dir, "rsa-enc", {"-t", "rsa", "-b", "2048", "-N", "pw"});
  EXPECT_NE(text_of(public_key_from_openssh_private_key(rsa_enc.private_key, "pw")).find("is ssh-rsa"),
            std::string::npos);

  const std::string pkcs8 = run_ok({"openssl", "genpkey", "-algorithm", "ed25519"});
  EXPECT_EQ(text_of(public_key_from_openssh_private_key(base::encoding::as_bytes(pkcs8), std::nullopt)).rfind(PARSE_PREFIX, 0), 0u);
  const std::string latin1 = "\xff\xfe";
  EXPECT_EQ(text_of(public_key_from_openssh_private_key(base::encoding::as_bytes(latin1), std::nullopt)),
            "auth configuration error: SSH private key is not valid UTF-8 (expected OpenSSH PEM)");
}

TEST(OpenSshPrivateKey, CorruptedContainer) {
  TempDir dir;
  const auto plain = keygen(dir, "plain", {"-t", "ed25519", "-N", ""});
  const auto enc = keygen(dir, "enc", {"-t", "ed25519", "-N", "pw", "-Z", "aes256-ctr"});
  auto rewrite = [](const Bytes& pem, auto&& change) {
    std::string text(pem.begin(), pem.end());
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string end = "-----END OPENSSH PRIVATE KEY-----";
    std::string body = text.substr(begin.size(), text.find(end) - begin.size());
    std::erase(body, '\n');
    Bytes der = base::encoding::base64_decode(body).value();
    change(der);
    return begin + base::encoding::base64_encode(der) + "\n" + end + "\n";
  };
  // Flip one byte of the first check integer (the private section begins
  // right after its length, 4 bytes before the end of the public part).
  auto flip_check = [](Bytes& der) {
    // magic(15) cipher kdf kdfopts nkeys pubkey: walk the strings.
    std::size_t off = 15;
    auto str = [&]() {
      const std::size_t n = (std::size_t{der[off]} << 24) | (der[off + 1] << 16) | (der[off + 2] << 8) | der[off + 3];
      off += 4 + n;
    };
    str();
    str();
    str();
    off += 4;
    str();
    der[off + 4] ^= 1;
  };
  const auto bad_plain = rewrite(plain.private_key, flip_check);
  EXPECT_EQ(text_of(public_key_from_openssh_private_key(base::encoding::as_bytes(bad_plain), std::nullopt)),
            PARSE_PREFIX + "check integers differ. Expected an unencrypted or passphrase-protected OpenSSH key "
                           "(BEGIN OPENSSH PRIVATE KEY)");
  // Corrupted but correctly protected: same text as a wrong passphrase.
  const auto bad_enc = rewrite(enc.private_key, flip_check);
  EXPECT_EQ(text_of(public_key_from_openssh_private_key(base::encoding::as_bytes(bad_enc), "pw")), WRONG_PASSPHRASE);
  const auto trailing = rewrite(plain.private_key, [](Bytes& der) { der.push_back(0); });
  EXPECT_NE(text_of(public_key_from_openssh_private_key(base::encoding::as_bytes(trailing), std::nullopt))
                .find("trailing data"),
            std::string::npos);
}

TEST(OpenSshPublicKey, ListsAndLines) {
  TempDir dir;
  const auto ed = keygen(dir, "ed", {"-t", "ed25519", "-N", ""});
  const auto ecdsa = keygen(dir, "ec", {"-t", "ecdsa", "-N", ""});
  const auto rsa = keygen(dir, "rsa", {"-t", "rsa", "-b", "2048", "-N", ""});
  const std::string ed_line = ed.public_line.substr(0, ed.public_line.size() - 1);
  const auto want = parse_ssh_public_key_line(ed_line);
  ASSERT_TRUE(want) << want.error().to_string();

  const std::string none_prefix = "auth configuration error: no ssh-ed25519 key published (found: ";
  const std::string none_suffix = "). VAKRI's did:key is Ed25519-only";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"# keys\r\n\r\n   " + ed_line + "   \r\n", did_key_from_public_key(*want)},
      {rsa.public_line + rsa.public_line + ecdsa.public_line, none_prefix + "ecdsa-sha2-nistp256, ssh-rsa" + none_suffix},
      {"", none_prefix + "none" + none_suffix},
      {"command=\"x\" " + ed_line, none_prefix + "command=\"x\"" + none_suffix},
      // The first Ed25519 line decides even when a good one follows.
      {"ssh-ed25519 AAAA!!\n" + ed_line, "auth configuration error: failed to parse OpenSSH public key: "},
      {"ssh-ed25519-cert-v01@openssh.com AAAA", "auth configuration error: failed to parse OpenSSH public key: "},
  };
  for (const auto& c : cases) {
    const std::string got = text_of(parse_ssh_public_key(c.text));
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.text << " -> " << got;
  }
  EXPECT_EQ(text_of(parse_ssh_public_key_line(rsa.public_line)),
            "auth configuration error: SSH key algorithm is ssh-rsa, but only ssh-ed25519 maps to an Ed25519 did:key");

  // A blob whose 32 bytes are not a curve point.
  Bytes blob = {0, 0, 0, 11};
  for (char c : std::string("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(c));
  blob.insert(blob.end(), {0, 0, 0, 32});
  blob.insert(blob.end(), 31, 0xFF);
  blob.push_back(0x7F);
  EXPECT_EQ(text_of(parse_ssh_public_key_line("ssh-ed25519 " + base::encoding::base64_encode(blob)))
                .rfind("auth configuration error: SSH public key is not a valid Ed25519 point: ", 0),
            0u);
}

}  // namespace
}  // namespace vakri_identity
