#include "vakri_identity/openpgp.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "vakri_identity/did_key.h"
#include "vakri_identity/openssh.h"
#include "vakri_identity/test_support.h"

namespace vakri_identity {
namespace {

using testing::run_ok;
using testing::TempDir;

const std::string NO_KEY = "invalid did:key: no Ed25519 public key found in OpenPGP certificate";
const std::string PARSE_PREFIX = "invalid did:key: failed to parse OpenPGP certificate: ";
constexpr std::int64_t JAN_2020 = 1577836800;

// A private GnuPG home in a temporary directory; keys without passphrases.
class Gpg {
 public:
  Gpg() { std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all); }

  std::string run(std::vector<std::string> args, const std::string& stdin_data = "") {
    std::vector<std::string> argv = {"gpg", "--homedir", dir_.path().string(), "--batch", "--pinentry-mode",
                                     "loopback", "--passphrase", "", "--no-tty", "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_ok(argv, {}, stdin_data);
  }
  // Creates a key and returns its fingerprint.
  std::string generate(const std::string& uid, const std::string& algo, const std::string& usage,
                       const std::string& expire, std::optional<std::int64_t> at = std::nullopt) {
    std::vector<std::string> args;
    if (at) args = {"--faked-system-time", std::to_string(*at) + "!"};
    args.insert(args.end(), {"--quick-gen-key", uid, algo, usage, expire});
    run(args);
    const std::string colons = run({"--with-colons", "--list-keys", uid});
    const auto fpr = colons.find("\nfpr:");
    return colons.substr(fpr + 13, 40);
  }
  Bytes export_key(const std::string& fpr, bool armor = false) {
    std::vector<std::string> args = {"--export"};
    if (armor) args.push_back("--armor");
    args.push_back(fpr);
    const std::string out = run(args);
    return Bytes(out.begin(), out.end());
  }
  std::string ssh_did(const std::string& fpr, std::optional<std::int64_t> at = std::nullopt) {
    std::vector<std::string> args;
    if (at) args = {"--faked-system-time", std::to_string(*at) + "!"};
    args.insert(args.end(), {"--export-ssh-key", fpr});
    return did_key_from_public_key(parse_ssh_public_key(run(args)).value());
  }
  void add_key(const std::string& fpr, const std::string& algo, const std::string& usage, const std::string& expire,
               std::optional<std::int64_t> at = std::nullopt) {
    std::vector<std::string> args;
    if (at) args = {"--faked-system-time", std::to_string(*at) + "!"};
    args.insert(args.end(), {"--quick-add-key", fpr, algo, usage, expire});
    run(args);
  }
  // Fingerprints of the primary key and its subkeys, in certificate order.
  std::vector<std::string> fingerprints(const std::string& fpr) {
    std::vector<std::string> out;
    const std::string colons = run({"--with-colons", "--list-keys", fpr});
    for (std::size_t at = colons.find("\nfpr:"); at != std::string::npos; at = colons.find("\nfpr:", at + 1))
      out.push_back(colons.substr(at + 13, 40));
    return out;
  }
  void revoke_subkey(const std::string& fpr, int index) {
    run({"--command-fd", "0", "--edit-key", fpr},
        "key " + std::to_string(index) + "\nrevkey\ny\n0\n\ny\nsave\n");
  }
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::string did_of(const Result<Bytes>& key) {
  if (!key) return key.error().to_string();
  auto doc = did_document(*key);
  return doc ? doc->did : doc.error().to_string();
}

TEST(OpenPgp, GnuPgExportGivesTheRawKeysDid) {
  Gpg gpg;
  const std::string fpr = gpg.generate("Alice <alice@example>", "ed25519", "cert,auth", "0");
  const std::string want = gpg.ssh_did(fpr);
  const Bytes binary = gpg.export_key(fpr);
  auto key = ed25519_key_from_openpgp_cert(binary);
  ASSERT_TRUE(key) << key.error().to_string();
  ASSERT_EQ(key->size(), 33u);
  EXPECT_EQ((*key)[0], 0x40);
  EXPECT_EQ(did_of(key), want);
  EXPECT_EQ(did_of(ed25519_key_from_openpgp_cert(gpg.export_key(fpr, true))), want);
}

TEST(OpenPgp, ExpiredOrRevokedPrimaryIsRefused) {
  Gpg gpg;
  const std::string expired = gpg.generate("Old <old@example>", "ed25519", "cert,auth", "1d", JAN_2020);
  const Bytes cert = gpg.export_key(expired);
  EXPECT_EQ(did_of(ed25519_key_from_openpgp_cert(cert)), NO_KEY);
  EXPECT_EQ(did_of(ed25519_key_from_openpgp_cert_at(cert, JAN_2020 + 3600)), gpg.ssh_did(expired, JAN_2020 + 3600));

  const std::string revoked = gpg.generate("Gone <gone@example>", "ed25519", "cert,auth", "0");
  EXPECT_NE(did_of(ed25519_key_from_openpgp_cert(gpg.export_key(revoked))), NO_KEY);
  // GnuPG leaves a revocation certificate with its armour line escaped.
  std::ifstream in(gpg.home() / "openpgp-revocs.d" / (revoked + ".rev"));
  std::string rev((std::istreambuf_iterator<char>(in)), {});
  rev.replace(rev.find(":-----BEGIN"), 1, "");
  gpg.run({"--import"}, rev);
  EXPECT_EQ(did_of(ed25519_key_from_openpgp_cert(gpg.export_key(revoked))), NO_KEY);
}

// Primary keys of other algorithms vouch for Ed25519 subkeys; subkeys that
// expired or were revoked are passed over, and signing subkeys are only
// taken with their back signature (GnuPG makes one).
TEST(OpenPgp, Ed25519SubkeysOfOtherPrimaries) {
  for (const char* primary_algo : {"nistp256", "rsa2048"}) {
    SCOPED_TRACE(primary_algo);
    Gpg gpg;
    const std::string fpr = gpg.generate("P <p@example>", primary_algo, "cert", "0", JAN_2020);
    gpg.add_key(fpr, "ed25519", "auth", "1d", JAN_2020);
    gpg.add_key(fpr, "cv25519", "encr", "0");
    gpg.add_key(fpr, "ed25519", "sign", "0");
    const auto fprs = gpg.fingerprints(fpr);
    ASSERT_EQ(fprs.size(), 4u);
    EXPECT_EQ(did_of(ed25519_key_from_openpgp_cert(gpg.export_key(fpr))), gpg.ssh_did(fprs[3] + "!"));
    gpg.revoke_subkey(fpr, 3);
    EXPECT_EQ(did_of(ed25519_key_from_openpgp_cert(gpg.export_key(fpr))), NO_KEY);
  }
}

TEST(OpenPgp, MalformedAndTamperedCertificates) {
  Gpg gpg;
  const std::string a = gpg.generate("A <a@example>", "ed25519", "cert", "0");
  const std::string b = gpg.generate("B <b@example>", "ed25519", "cert", "0");
  const Bytes cert = gpg.export_key(a);

  Bytes two = cert;
  const Bytes other = gpg.export_key(b);
  two.insert(two.end(), other.begin(), other.end());
  // Changing one byte of the user ID breaks its self-signature, the only
  // binding of the primary key.
  Bytes tampered = cert;
  const std::string uid = "A <a@example>";
  auto at = std::search(tampered.begin(), tampered.end(), uid.begin(), uid.end());
  ASSERT_NE(at, tampered.end());
  *at = 'Z';
  Bytes armored = gpg.export_key(a, true);
  std::string armored_text(armored.begin(), armored.end());
  const auto crc = armored_text.rfind("\n=");
  armored_text[crc + 2] = armored_text[crc + 2] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    Bytes input;
    std::string want_prefix;
  } cases[] = {
      {"empty", {}, PARSE_PREFIX},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, PARSE_PREFIX},
      {"truncated", Bytes(cert.begin(), cert.begin() + 20), PARSE_PREFIX + "truncated"},
      {"two certificates", two, PARSE_PREFIX + "more than one certificate"},
      {"bad armour checksum", Bytes(armored_text.begin(), armored_text.end()), PARSE_PREFIX + "armour checksum"},
      {"tampered user ID", tampered, NO_KEY},
  };
  for (const auto& c : cases) {
    const std::string got = did_of(ed25519_key_from_openpgp_cert(c.input));
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace vakri_identity
