#include "vakri_identity/openpgp.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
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

namespace vakri_identity {
namespace {

// Certificates built packet by packet, for what GnuPG 2.2 cannot make: the
// native Ed25519 algorithm and deliberately broken self-signatures.
struct Builder {
  static Bytes packet(int tag, const Bytes& body) {
    Bytes out = {static_cast<std::uint8_t>(0xC0 | tag)};
    if (body.size() < 192) {
      out.push_back(static_cast<std::uint8_t>(body.size()));
    } else {
      const std::size_t n = body.size() - 192;
      out.push_back(static_cast<std::uint8_t>((n >> 8) + 192));
      out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  static void be(Bytes& out, std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static Bytes key_body(std::uint32_t created, const PublicKey& pub) {
    Bytes b = {4};
    be(b, created, 4);
    b.push_back(27);
    b.insert(b.end(), pub.begin(), pub.end());
    return b;
  }
  static Bytes subpacket(int type, const Bytes& value) {
    Bytes b = {static_cast<std::uint8_t>(value.size() + 1), static_cast<std::uint8_t>(type)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
  }
  static Bytes u32(std::uint32_t v) {
    Bytes b;
    be(b, v, 4);
    return b;
  }
  // A version 4 signature of `type` by `seed` over `data` (the framed key
  // and user ID), with the given hashed subpackets.
  static Bytes signature(int type, const Bytes& seed, const Bytes& data, const Bytes& subpackets) {
    Bytes hashed = {4, static_cast<std::uint8_t>(type), 27, 8};
    be(hashed, static_cast<std::uint32_t>(subpackets.size()), 2);
    hashed.insert(hashed.end(), subpackets.begin(), subpackets.end());
    Bytes to_hash = data;
    to_hash.insert(to_hash.end(), hashed.begin(), hashed.end());
    to_hash.insert(to_hash.end(), {4, 0xFF});
    be(to_hash, static_cast<std::uint32_t>(hashed.size()), 4);
    const auto digest = base::crypto::sha256(to_hash);
    const auto sig = base::crypto::ed25519_sign(seed, digest);
    Bytes body = hashed;
    body.insert(body.end(), {0, 0, digest[0], digest[1]});
    body.insert(body.end(), sig.begin(), sig.end());
    return body;
  }
};

TEST(OpenPgp, NativeEd25519AndBrokenSelfSignatures) {
  const Bytes seed(32, 0x11), other_seed(32, 0x22);
  const PublicKey pub = base::crypto::ed25519_public_from_seed(seed);
  constexpr std::uint32_t CREATED = JAN_2020;
  const std::int64_t now = JAN_2020 + 86400 * 10;
  const Bytes key = Builder::key_body(CREATED, pub);
  const std::string uid = "Nat <nat@example>";
  Bytes framed = {0x99, static_cast<std::uint8_t>(key.size() >> 8), static_cast<std::uint8_t>(key.size())};
  framed.insert(framed.end(), key.begin(), key.end());
  framed.push_back(0xB4);
  Builder::be(framed, static_cast<std::uint32_t>(uid.size()), 4);
  framed.insert(framed.end(), uid.begin(), uid.end());

  auto cert = [&](const Bytes& sig_body) {
    Bytes out = Builder::packet(6, key);
    const Bytes u = Builder::packet(13, Bytes(uid.begin(), uid.end()));
    out.insert(out.end(), u.begin(), u.end());
    const Bytes s = Builder::packet(2, sig_body);
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  const Bytes created = Builder::subpacket(2, Builder::u32(CREATED + 60));
  auto with = [&](const Bytes& extra) {
    Bytes b = created;
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  const Bytes unknown_critical = {2, 0x80 | 100, 0};

  struct Case {
    std::string name;
    Bytes certificate;
    bool usable;
  } cases[] = {
      {"valid", cert(Builder::signature(0x13, seed, framed, created)), true},
      {"signed by another key", cert(Builder::signature(0x13, other_seed, framed, created)), false},
      {"no creation time", cert(Builder::signature(0x13, seed, framed, {})), false},
      {"created in the future", cert(Builder::signature(0x13, seed, framed, Builder::subpacket(2, Builder::u32(now + 60)))), false},
      {"key expired", cert(Builder::signature(0x13, seed, framed, with(Builder::subpacket(9, Builder::u32(86400))))), false},
      {"key not yet expired", cert(Builder::signature(0x13, seed, framed, with(Builder::subpacket(9, Builder::u32(86400 * 30))))), true},
      {"signature expired", cert(Builder::signature(0x13, seed, framed, with(Builder::subpacket(3, Builder::u32(3600))))), false},
      {"unknown critical subpacket", cert(Builder::signature(0x13, seed, framed, with(unknown_critical))), false},
      {"not a certification", cert(Builder::signature(0x18, seed, framed, created)), false},
  };
  for (const auto& c : cases) {
    auto r = ed25519_key_from_openpgp_cert_at(c.certificate, now);
    if (c.usable) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, Bytes(pub.begin(), pub.end())) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), NO_KEY) << c.name;
    }
  }
}

}  // namespace
}  // namespace vakri_identity
