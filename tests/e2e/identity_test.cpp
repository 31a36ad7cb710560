// The DID and agent-identity commands, run as the real binary against real
// ssh-keygen and GnuPG keys, the fake op tool as secret store and a local
// HTTPS stand-in for GitHub.
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "e2e/support.h"
#include "fakes/github/fake_github.h"

namespace {

namespace fs = std::filesystem;

// RFC 8032 section 7.1, test 1.
const char* TEST1_SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// TEST1_AGENT_DID is what derive-agent-did produces from that seed for the name agent. TEST1_DID
// is only stored and compared as the human binding.
const char* TEST1_DID = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
const char* TEST1_AGENT_DID = "did:key:z6Mkph5avTEve4ZpKTVCznv8BHcYHoEcTxFTjXvm4cTCDP4P";

// Raw bytes of a hex literal, as written to a seed file or a store entry.
std::string hex_bytes(const char* hex) {
  auto b = base::encoding::hex_decode(hex).value();
  return std::string(b.begin(), b.end());
}

// Splits on newlines. A final newline adds no empty element, and any carriage return stays part of
// its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Identity : public ::testing::Test {
 protected:
  // Creates the vault directory the op program reads and runs every command from the temp
  // directory. It also unsets variables that would let the caller's environment supply
  // passphrases, tokens, an account, a CA file or GitHub URLs.
  void SetUp() override {
    fs::create_directories(dir_ / "op" / "vakri");
    opts_.cwd = dir_.path();
    opts_.env = {{"VAKRI_SECRET_BACKEND", "onepassword"},
                 {"VAKRI_OP_BINARY", e2e::required_env("VAKRI_SOURCE_DIR") + "/tests/fakes/op/op"},
                 {"VAKRI_OP_VAULT", "vakri"},
                 {"FAKE_OP_DIR", (dir_ / "op").string()},
                 {"FAKE_OP_LOG", (dir_ / "op.log").string()}};
    opts_.unset_env = {"VAKRI_SSH_PASSPHRASE", "GH_TOKEN", "GITHUB_TOKEN", "VAKRI_OP_ACCOUNT", "SSL_CERT_FILE",
                       "VAKRI_GITHUB_WEB_URL", "VAKRI_GITHUB_API_URL"};
  }

  // Per-call variables are applied to a copy, so one call's additions never leak into the next.
  e2e::RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    e2e::RunOptions o = opts_;
    for (auto& [k, v] : env) o.env[k] = v;
    return e2e::run_vakrictl(args, o);
  }

  // The op program keeps each entry in a file named by the hex of its title, under the vault
  // directory.
  fs::path item_path(const std::string& title) {
    return dir_ / "op" / "vakri" / base::encoding::hex_encode(base::encoding::as_bytes(title));
  }
  // Entries as the fake op tool keeps them (the store writes base64).
  void put_secret(const std::string& title, const std::string& value) {
    // The entry id is the first 26 hex digits of the title. The value is stored base64-encoded,
    // and secret() decodes it back to raw text.
    const std::string id = base::encoding::hex_encode(base::encoding::as_bytes(title)).substr(0, 26);
    e2e::write_file(item_path(title), "{\"id\": \"" + id + "\", \"value\": \"" +
                                          base::encoding::base64_encode(base::encoding::as_bytes(value)) + "\"}");
  }
  std::optional<std::string> secret(const std::string& title) {
    if (!fs::exists(item_path(title))) return std::nullopt;
    auto doc = base::json::parse(e2e::read_file(item_path(title))).value();
    auto bytes = base::encoding::base64_decode(doc.find("value")->as_string()).value();
    return std::string(bytes.begin(), bytes.end());
  }
  // Every run sets FAKE_OP_LOG, so whether the log file exists shows whether the store was invoked
  // at all.
  bool store_touched() { return fs::exists(dir_ / "op.log"); }

  fs::path write(const std::string& name, const std::string& content) {
    e2e::write_file(dir_ / name, content);
    return dir_ / name;
  }

  e2e::TempDir dir_;
  e2e::RunOptions opts_;
};

// --no-store writes one DID document per -n name and prints four lines per agent, without touching
// the store.
TEST_F(Identity, DeriveWithoutStoreWritesOneDocumentPerAgent) {
  const auto seed = write("seed", hex_bytes(TEST1_SEED_HEX));
  auto r = run({"derive-agent-identity", "--no-store", "--out-dir", "d", "-i", seed.string(), "-n", "a", "-n", "b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 8u) << r.out;
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "a" : "b";
    EXPECT_EQ(out[i * 4], "Wrote DID Document: d/" + name + ".did.json");
    EXPECT_EQ(out[i * 4 + 1], "Agent: " + name);
    // An Ed25519 did:key's multibase text begins with z6Mk.
    ASSERT_EQ(out[i * 4 + 2].rfind("DID: did:key:z6Mk", 0), 0u);
    const std::string did = out[i * 4 + 2].substr(5);
    // The verification method id is the DID, then '#', then the DID without its first 8 characters
    // ("did:key:").
    EXPECT_EQ(out[i * 4 + 3], "Verification Method ID: " + did + "#" + did.substr(8));
    const std::string doc = e2e::read_file(dir_ / "d" / (name + ".did.json"));
    // Each document ends with a closing brace and exactly one newline.
    EXPECT_EQ(doc.substr(doc.size() - 2), "}\n");
    EXPECT_EQ(base::json::parse(doc).value().find("id")->as_string(), did);
  }
  // Different names give different DIDs from the same seed.
  EXPECT_NE(out[2], out[6]);
  EXPECT_FALSE(store_touched());

  // Same seed and name, same DID, every time.
  auto again = run({"derive-agent-identity", "--no-store", "--out-dir", "e", "-i", seed.string(), "-n", "b"});
  // Deriving from the same seed and name gives the same DID, even into another directory.
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(lines_of(again.out)[2], out[6]);

  // A failing name stops the command there; the names before it keep what
  // was written and printed for them.
  auto partial = run({"derive-agent-identity", "--no-store", "--out-dir", "p", "-i", seed.string(), "-n", "a", "-n",
                      " ", "-n", "c"});
  // A name of one blank counts as empty. Names a, " ", c therefore write and print a, fail with
  // status 2 on the blank, and never reach c.
  EXPECT_EQ(partial.exit_code, 2);
  EXPECT_EQ(partial.err, "key generation failed: agent name cannot be empty\n");
  EXPECT_EQ(lines_of(partial.out).size(), 4u) << partial.out;
  EXPECT_TRUE(fs::exists(dir_ / "p" / "a.did.json"));
  EXPECT_FALSE(fs::exists(dir_ / "p" / "c.did.json"));
}

TEST_F(Identity, StoredAgentIdentitiesVerify) {
  const auto seed = write("seed", hex_bytes(TEST1_SEED_HEX));
  // The repeated slashes in the prefix collapse, so entries land under agent_keys/agent/.
  auto r = run({"derive-agent-did", "-i", seed.string(), "-n", "agent", "--prefix", "agent_keys///", "-o", "a.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // TEST1_AGENT_DID + 8 skips "did:key:" by pointer arithmetic on the C string.
  EXPECT_EQ(r.out, std::string("DID: ") + TEST1_AGENT_DID + "\nVerification Method ID: " + TEST1_AGENT_DID + "#" +
                       (TEST1_AGENT_DID + 8) +
                       "\nStored private key: agent_keys/agent/private\nStored public key: agent_keys/agent/public\n"
                       "Stored DID: agent_keys/agent/did\nStored DID Document: agent_keys/agent/diddoc\n"
                       "Wrote DID Document: a.json\n");
  EXPECT_EQ(secret("agent_keys/agent/did"), TEST1_AGENT_DID);
  // 44 characters is the padded base64 length of 32 bytes: 4 * ceil(32/3) = 44.
  EXPECT_EQ(secret("agent_keys/agent/private")->size(), 44u);
  EXPECT_EQ(secret("agent_keys/agent/public")->size(), 44u);
  // The stored document is the file's without its final newline.
  EXPECT_EQ(*secret("agent_keys/agent/diddoc") + "\n", e2e::read_file(dir_ / "a.json"));

  // The "gpg" and "seed" sources take the same raw bytes.
  put_secret("human/seed", hex_bytes(TEST1_SEED_HEX));
  // --human-did-key names the stored human DID, which is copied into the agent's human_did entry.
  put_secret("human/did", TEST1_DID);
  auto ident = run({"derive-agent-identity", "--source", "gpg", "-s", "human/seed", "-n", "agent", "--human-did-key",
                    "human/did"});
  ASSERT_EQ(ident.exit_code, 0) << ident.err;
  EXPECT_NE(ident.out.find(std::string("DID: ") + TEST1_AGENT_DID + "\n"), std::string::npos);
  EXPECT_NE(ident.out.find("Stored human binding: agent_keys/agent/human_did\n"), std::string::npos);
  EXPECT_EQ(secret("agent_keys/agent/human_did"), TEST1_DID);

  // Verification compares the DID derived from the seed file with the stored public key, DID and
  // human binding, and prints the entries it checked.
  auto verify = run({"verify-agent-identity", "--source", "seed", "-i", seed.string(), "-n", "agent",
                     "--human-did-key", "human/did"});
  ASSERT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(verify.out, std::string("verified: true\nagent: agent\nstored_public_key: agent_keys/agent/public\n"
                                    "stored_did: agent_keys/agent/did\nderived_did: ") +
                            TEST1_AGENT_DID + "\n");

  // Each case breaks one thing. Either the human DID differs, the stored DID or public key gains a
  // trailing newline (so nothing is trimmed before comparing or decoding), or the binding is gone
  // while --require-human-binding demands it.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {"other human", [&] { put_secret("human/other", "did:key:z6MkOther"); }, {"--human-did-key", "human/other"},
       "human binding mismatch: agent bound DID does not match expected human DID\n"},
      {"did with newline", [&] { put_secret("agent_keys/agent/did", std::string(TEST1_AGENT_DID) + "\n"); }, {},
       "agent DID mismatch: derived DID does not match stored DID\n"},
      {"public key with newline", [&] { put_secret("agent_keys/agent/public", *secret("agent_keys/agent/public") + "\n"); },
       {}, "failed to decode agent_keys/agent/public: "},
      {"no binding", [&] { fs::remove(item_path("agent_keys/agent/human_did")); }, {"--require-human-binding"},
       "missing human binding at agent_keys/agent/human_did\n"},
  };
  const std::vector<std::string> entries = {"agent_keys/agent/public", "agent_keys/agent/did",
                                            "agent_keys/agent/human_did"};
  std::map<std::string, std::string> good;
  for (const auto& e : entries) good[e] = *secret(e);
  for (const auto& c : cases) {
    // Restores all three entries first, so one case's damage never carries into the next.
    for (const auto& [e, v] : good) put_secret(e, v);
    c.change();
    std::vector<std::string> args = {"verify-agent-identity", "--source", "seed", "-i", seed.string(), "-n", "agent"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto bad = run(args);
    EXPECT_EQ(bad.exit_code, 2) << c.name;
    // rfind(prefix, 0) == 0 is a prefix test, because the decode error's tail varies.
    EXPECT_EQ(bad.err.rfind(c.err, 0), 0u) << c.name << ": " << bad.err;
    EXPECT_EQ(bad.out, "") << c.name;
  }

  // A name of only blanks is rejected before any lookup, with the same message as in
  // derive-agent-identity.
  auto blank = run({"derive-agent-did", "-i", seed.string(), "-n", "  "});
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_EQ(blank.err, "key generation failed: agent name cannot be empty\n");
  // A missing seed entry gives the same lookup error as get-secret.
  auto missing = run({"derive-agent-did", "-s", "no/such", "-n", "x"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "keychain lookup failed for no/such\n");
}

// For each OpenSSH private-key cipher, derivation needs the right passphrase, and the result must
// match the document made from the public key.
TEST_F(Identity, EncryptedSshKeys) {
  for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr"}) {
    SCOPED_TRACE(cipher);
    const std::string key = (dir_ / (std::string("id-") + cipher)).string();
    // -Z picks the cipher that protects the private key, and -a 2 sets the number of
    // key-derivation rounds.
    auto gen = e2e::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "pw", "-Z", cipher, "-a", "2", "-f", key});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    auto pub = run({"did-from-ssh", "-i", key + ".pub", "-o", "pub.json"});
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
    // The output is the Wrote line, then the DID line, then the verification method id.
    const std::string did_line = lines_of(pub.out).at(1);

    auto none = run({"did-from-ssh", "-i", key});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.err,
              "auth configuration error: SSH private key is encrypted; a passphrase is required to derive from it\n");
    // An empty VAKRI_SSH_PASSPHRASE is treated the same as no passphrase.
    auto empty = run({"did-from-ssh", "-i", key}, {{"VAKRI_SSH_PASSPHRASE", ""}});
    EXPECT_EQ(empty.err, none.err);
    auto wrong = run({"did-from-ssh", "-i", key}, {{"VAKRI_SSH_PASSPHRASE", "nope"}});
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_EQ(wrong.err, "auth configuration error: failed to decrypt SSH private key: wrong passphrase\n");
    auto right = run({"did-from-ssh", "-i", key, "-o", "priv.json"}, {{"VAKRI_SSH_PASSPHRASE", "pw"}});
    ASSERT_EQ(right.exit_code, 0) << right.err;
    EXPECT_EQ(lines_of(right.out), (std::vector<std::string>{"Wrote DID Document: priv.json", did_line,
                                                             lines_of(pub.out).at(2)}));
    // The public and private routes give byte-identical documents.
    EXPECT_EQ(e2e::read_file(dir_ / "priv.json"), e2e::read_file(dir_ / "pub.json"));
  }

  // The passphrase from the store, and the key as the root of agent identities.
  const std::string key = (dir_ / "id-chacha20-poly1305@openssh.com").string();
  put_secret("ssh/pw", "pw");
  // --passphrase-secret reads the passphrase from the store. Without -o the document goes to
  // did-document.json.
  auto stored = run({"did-from-ssh", "-i", key, "--passphrase-secret", "ssh/pw"});
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_TRUE(fs::exists(dir_ / "did-document.json"));
  auto derived = run({"derive-agent-identity", "--source", "ssh", "-i", key, "--ssh-passphrase-secret", "ssh/pw",
                      "-n", "bot", "--no-store", "--out-dir", "o"});
  EXPECT_EQ(derived.exit_code, 0) << derived.err;
  // With an ssh source, derive-agent-identity needs the passphrase too and reports the same error
  // without it.
  auto no_pw = run({"derive-agent-identity", "--source", "ssh", "-i", key, "-n", "bot", "--no-store", "--out-dir", "o"});
  EXPECT_EQ(no_pw.err,
            "auth configuration error: SSH private key is encrypted; a passphrase is required to derive from it\n");
}

// Runs gpg in batch mode against its own home directory with an empty passphrase. Any nonzero exit
// fails the test, and the result is returned.
class Gpg {
 public:
  // The home directory gets owner-only permissions before gpg uses it.
  explicit Gpg(const fs::path& home) : home_(home) { fs::create_directories(home_); fs::permissions(home_, fs::perms::owner_all); }
  e2e::RunResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"gpg", "--homedir", home_.string(), "--batch", "--pinentry-mode", "loopback",
                                     "--passphrase", "", "--no-tty", "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = e2e::run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }
  // A key with an Ed25519 primary; returns its user ID.
  std::string make(const std::string& uid, const std::string& expire, std::optional<std::string> at = {}) {
    std::vector<std::string> args;
    // --faked-system-time creates the key at an earlier time, so a one-day expiry has already
    // passed when the key is read.
    if (at) args = {"--faked-system-time", *at};
    args.insert(args.end(), {"--quick-gen-key", uid, "ed25519", "cert,auth", expire});
    run(args);
    return uid;
  }

 private:
  fs::path home_;
};

// The same certificate, armored in a file or binary in the store, must give the DID that its
// exported SSH form gives through did-from-ssh.
TEST_F(Identity, DidFromGpgCertificates) {
  Gpg gpg(dir_ / "gnupg");
  const std::string uid = gpg.make("Alice <alice@example>", "0");
  write("alice.asc", gpg.run({"--export", "--armor", uid}).out);
  put_secret("gpg/alice", gpg.run({"--export", uid}).out);
  const std::string ssh_line = gpg.run({"--export-ssh-key", uid}).out;
  auto raw = run({"did-from-ssh", "-i", write("alice.ssh", ssh_line).string(), "-o", "raw.json"});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;

  auto armored = run({"did-from-gpg", "-i", "alice.asc"});
  ASSERT_EQ(armored.exit_code, 0) << armored.err;
  const auto lines = lines_of(armored.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], lines_of(raw.out)[1]);
  EXPECT_EQ(lines[2], "Wrote DID Document: did-document.json");
  EXPECT_EQ(e2e::read_file(dir_ / "did-document.json"), e2e::read_file(dir_ / "raw.json"));
  auto binary = run({"did-from-gpg", "-k", "gpg/alice", "-o", "b.json"});
  ASSERT_EQ(binary.exit_code, 0) << binary.err;
  EXPECT_EQ(lines_of(binary.out)[0], lines[0]);

  // An expired certificate offers no usable Ed25519 key, so it reports the same error as a
  // certificate without one.
  gpg.make("Old <old@example>", "1d", "20200101T000000!");
  write("old.asc", gpg.run({"--export", "--armor", "Old <old@example>"}).out);
  auto expired = run({"did-from-gpg", "-i", "old.asc"});
  EXPECT_EQ(expired.exit_code, 2);
  EXPECT_EQ(expired.err, "invalid did:key: no Ed25519 public key found in OpenPGP certificate\n");
  auto junk = run({"did-from-gpg", "-i", write("junk", "not a key").string()});
  EXPECT_EQ(junk.exit_code, 2);
  EXPECT_EQ(junk.err.rfind("invalid did:key: failed to parse OpenPGP certificate: ", 0), 0u) << junk.err;
  auto unreadable = run({"did-from-gpg", "-i", "missing.asc"});
  // A missing input file reports the path and the operating-system message with its error number.
  EXPECT_EQ(unreadable.err, "failed to read missing.asc: No such file or directory (os error 2)\n");
}

class GitHub : public Identity {
 protected:
  void SetUp() override {
    Identity::SetUp();
    github_ = std::make_unique<fakes::FakeGitHub>(dir_.path());
    opts_.env["VAKRI_GITHUB_WEB_URL"] = github_->url();
    // A trailing slash on the setting must not double the path's.
    opts_.env["VAKRI_GITHUB_API_URL"] = github_->url() + "/";
    // Both URLs point at the local HTTPS server, whose CA file is trusted through SSL_CERT_FILE.
    // The API URL carries a trailing slash.
    opts_.env["SSL_CERT_FILE"] = github_->ca_file().string();
  }
  std::unique_ptr<fakes::FakeGitHub> github_;
};

// The token checks run before any request, so a missing token or a token with a newline exits 2
// with no request made.
TEST_F(GitHub, TokenRules) {
  auto none = run({"did-from-github", "--user", "alice"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "GH_TOKEN or GITHUB_TOKEN must be set for GitHub API\n");
  auto bad = run({"did-from-github", "--user", "alice"}, {{"GH_TOKEN", "abc\ndef"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "invalid GitHub token\n");
  EXPECT_TRUE(github_->requests().empty());

  // GH_TOKEN wins, even when empty; the answer (here 404) is reported whole.
  auto both = run({"did-from-github", "--user", "alice"}, {{"GH_TOKEN", "first"}, {"GITHUB_TOKEN", "second"}});
  // Only an unset GH_TOKEN lets GITHUB_TOKEN be used.
  auto empty = run({"did-from-github", "--user", "alice"}, {{"GH_TOKEN", ""}, {"GITHUB_TOKEN", "second"}});
  auto fallback = run({"did-from-github", "--user", "alice"}, {{"GITHUB_TOKEN", "second"}});
  EXPECT_EQ(both.err, "GitHub error 404 Not Found for " + github_->url() +
                          "/users/alice/gpg_keys: {\"message\":\"Not Found\",\"documentation_url\":\"https://"
                          "docs.github.com/rest\"}\n");
  // One request per run, in order, each with the fixed user agent and accept header.
  const auto seen = github_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer first");
  // The server trims the blank after "Bearer" as HTTP allows; what matters
  // is that the header was sent with the empty token.
  EXPECT_EQ(seen[1].authorization, "Bearer");
  EXPECT_EQ(seen[2].authorization, "Bearer second");
  EXPECT_EQ(seen[0].user_agent, "vakri-vakrictl");
  EXPECT_EQ(seen[0].accept, "application/vnd.github+json");
}

// The SSH listing comes from the web host as <user>.keys, without authorization. The Ed25519 line
// is picked out among other key types and CRLF line endings.
TEST_F(GitHub, SshListing) {
  const std::string key = (dir_ / "id").string();
  ASSERT_EQ(e2e::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).exit_code, 0);
  const std::string line = e2e::read_file(key + ".pub");
  auto local = run({"did-from-ssh", "-i", key + ".pub", "-o", "local.json"});
  github_->set_ssh_keys("alice", {200, "ssh-rsa AAAAB3NzaC1yc2E= a\r\n" + line});
  github_->set_ssh_keys("bob", {200, "ssh-rsa AAAAB3NzaC1yc2E= b\n"});

  auto r = run({"did-from-github", "--user", "alice", "--key-type", "ssh", "--out", "gh.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], lines_of(local.out)[1]);
  EXPECT_EQ(out[2], "Stored DID in secret key: github/alice/did");
  EXPECT_EQ(out[3], "Stored DID Document in secret key: github/alice/diddoc");
  EXPECT_EQ(out[4], "Wrote DID Document: gh.json");
  // The stored DID is the printed line without its 5-character "DID: " prefix, and the stored
  // document is the file without its final newline.
  EXPECT_EQ(secret("github/alice/did"), out[0].substr(5));
  EXPECT_EQ(*secret("github/alice/diddoc") + "\n", e2e::read_file(dir_ / "local.json"));
  EXPECT_FALSE(github_->requests().at(0).authorization.has_value());
  EXPECT_EQ(github_->requests().at(0).path, "/alice.keys");

  auto rsa_only = run({"did-from-github", "--user", "bob", "--key-type", "ssh"});
  EXPECT_EQ(rsa_only.err,
            "auth configuration error: no ssh-ed25519 key published (found: ssh-rsa). VAKRI's did:key is "
            "Ed25519-only\n");
  // A 404 from the web host reports the status and the body text.
  auto unknown = run({"did-from-github", "--user", "nobody", "--key-type", "ssh"});
  EXPECT_EQ(unknown.err, "GitHub error 404 Not Found for " + github_->url() + "/nobody.keys: Not Found\n");
  // A user name is one path segment, whatever it holds.
  run({"did-from-github", "--user", "../users/x", "--key-type", "ssh"});
  // The recorded request path keeps the name verbatim, dot segments included.
  EXPECT_EQ(github_->requests().back().path, "/../users/x.keys");
  EXPECT_FALSE(secret("github/bob/did").has_value());
}

// public_key may hold armored text or bare base64 wrapped over lines. Either way the DID matches
// the local file's, and a later invalid entry in the array does not matter.
TEST_F(GitHub, GpgListing) {
  Gpg gpg(dir_ / "gnupg");
  const std::string uid = gpg.make("Carol <carol@example>", "0");
  const std::string armored = gpg.run({"--export", "--armor", uid}).out;
  const std::string binary = gpg.run({"--export", uid}).out;
  auto local = run({"did-from-gpg", "-i", write("c.asc", armored).string()});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  const std::string want = lines_of(local.out)[0];

  std::string wrapped;
  const std::string b64 = base::encoding::base64_encode(base::encoding::as_bytes(binary));
  // Splits the base64 into 64-character lines, each indented by two spaces and ended with CRLF, so
  // whitespace inside public_key must be ignored.
  for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += "  " + b64.substr(i, 64) + "\r\n";
  // Builds a JSON string literal by escaping only newline and carriage return.
  auto json_string = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else out += c;
    }
    return out + "\"";
  };
  github_->set_gpg_keys("armored", {200, "[{\"id\":1,\"public_key\":" + json_string(armored) + "}]"});
  github_->set_gpg_keys("wrapped", {200, "[{\"public_key\":" + json_string(wrapped) + "},{\"public_key\":\"x\"}]"});
  for (const char* user : {"armored", "wrapped"}) {
    auto r = run({"did-from-github", "--user", user}, {{"GH_TOKEN", "t"}});
    ASSERT_EQ(r.exit_code, 0) << user << ": " << r.err;
    EXPECT_EQ(lines_of(r.out)[0], want) << user;
  }

  // Each bad answer must exit 2 with the given error prefix.
  struct Case {
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {"not json", 200, "expected ident at line 1 column 2\n"},
      {"{}", 200, "unexpected GitHub response format\n"},
      {"[]", 200, "no GPG keys found for GitHub user\n"},
      {"[{\"public_key\":7}]", 200, "missing public_key in GitHub response\n"},
      {"[{\"public_key\":\" \\r\\n \"}]", 200, "GitHub public_key is empty\n"},
      {"[{\"public_key\":\"@@@@\"}]", 200, "failed to decode GitHub public_key: "},
      {"[{\"public_key\":\"aGVsbG8=\"}]", 200, "invalid did:key: failed to parse OpenPGP certificate: "},
      {"rate limited", 403, "GitHub error 403 Forbidden for "},
  };
  for (const auto& c : cases) {
    github_->set_gpg_keys("u", {c.status, c.body});
    auto r = run({"did-from-github", "--user", "u"}, {{"GH_TOKEN", "t"}});
    EXPECT_EQ(r.exit_code, 2) << c.body;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.body << ": " << r.err;
  }
  // No failed run may leave a DID stored for the user.
  EXPECT_FALSE(secret("github/u/did").has_value());
}

TEST_F(GitHub, TlsIsVerified) {
  // SetUp put SSL_CERT_FILE into opts_.env, and the parent environment may hold it too. Both must
  // go before the server's certificate stops being trusted.
  opts_.unset_env.push_back("SSL_CERT_FILE");
  opts_.env.erase("SSL_CERT_FILE");
  github_->set_ssh_keys("alice", {200, ""});
  auto r = run({"did-from-github", "--user", "alice", "--key-type", "ssh"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("GitHub request failed: ", 0), 0u) << r.err;
  // A plain-http web URL is rejected by the setting check itself.
  auto plain = run({"did-from-github", "--user", "alice", "--key-type", "ssh"},
                   {{"VAKRI_GITHUB_WEB_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(plain.err, "VAKRI_GITHUB_WEB_URL must be an https URL\n");
}

}  // namespace
