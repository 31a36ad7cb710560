// The credential commands against a real encrypted vault and a local
// identity provider over HTTPS.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "e2e/support.h"

namespace enc = base::encoding;
using nlohmann::json;

namespace {

// Base64url of a string's bytes, the encoding used for every JWT part and every disclosure below.
std::string b64(const std::string& s) { return enc::base64url_encode(enc::as_bytes(s)); }

// An issued credential made here with a test key, independent of the code
// under test: issuer JWT signed with Ed25519, two committed disclosures.
std::string fixture_credential() {
  // The seeds are fixed and Ed25519 signing is deterministic, so every call returns the same
  // credential string.
  std::vector<std::uint8_t> issuer_seed(32, 9), holder_seed(32, 3);
  auto holder = base::crypto::ed25519_public_from_seed(holder_seed);
  // d1 is a salted name/value disclosure, referenced from the top-level _sd list. d2 is a salted
  // value with no name, referenced as an array element through a {"...": digest} entry, which the
  // list output shows as <array element>.
  std::string d1 = b64(R"(["s1","given_name","Ada"])"), d2 = b64(R"(["s2","nick"])");
  // Each digest is the base64url SHA-256 of the disclosure's encoded text, so changing any
  // character of a disclosure breaks its match.
  auto digest = [](const std::string& d) { return enc::base64url_encode(base::crypto::sha256(enc::as_bytes(d))); };
  json payload = {{"iss", "https://issuer.example"},
                  {"vct", "urn:example:badge"},
                  {"exp", 4102444800},
                  {"cnf", {{"jwk", {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", enc::base64url_encode(holder)}}}}},
                  {"_sd", json::array({digest(d1)})},
                  {"list", json::array({{{"...", digest(d2)}}})}};
  // The signing input is the encoded header and the encoded payload joined by a dot. The signature
  // becomes the third JWT part.
  std::string input = b64(R"({"alg":"EdDSA","typ":"dc+sd-jwt"})") + "." + b64(payload.dump());
  auto sig = base::crypto::ed25519_sign(issuer_seed, enc::as_bytes(input));
  // The disclosures follow the JWT, separated by '~'. A final '~' with nothing after it marks an
  // issued credential rather than a presentation.
  return input + "." + enc::base64url_encode(sig) + "~" + d1 + "~" + d2 + "~";
}

class Credential : public ::testing::Test {
 protected:
  e2e::RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> full{"credential", "--db", (dir_ / "cred.db").string()};
    full.insert(full.end(), args.begin(), args.end());
    // Every command gets a fixed vault key. emplace keeps any value the caller already put in env.
    env.emplace("VAKRI_CREDENTIAL_KEY", "k'q");
    // cwd is the temporary directory, so relative file arguments such as c.sdjwt resolve inside
    // it.
    return e2e::run_vakrictl(full, {.env = env, .cwd = dir_.path()});
  }
  e2e::TempDir dir_;
};

}  // namespace

// Each case fails to open a vault and must exit 1 with nothing on standard output.
TEST(CredentialVaultSelection, Errors) {
  e2e::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The backend name is accepted in mixed case but not trimmed, so " x" is unknown. An empty key
  // variable is refused rather than treated as absent. The third case shows the key is looked up
  // before a missing database path is reported.
  const Case cases[] = {
      {{"credential", "--key", "k", "list"}, {}, "vault storage error: the sqlcipher vault needs a database path\n"},
      {{"credential", "--backend", " x", "list"}, {}, "unknown vault backend:  x\n"},
      {{"credential", "list"}, {}, "missing VAKRI key: vakri/credential/sqlcipher_key: operation not supported\n"},
      {{"credential", "--backend", "SQLCipher", "--db", "x.db", "list"}, {{"VAKRI_CREDENTIAL_KEY", ""}},
       "VAKRI_CREDENTIAL_KEY is empty\n"},
  };
  for (const auto& c : cases) {
    // These variables could otherwise pick a backend, key or database from the host environment,
    // so they are unset for every case.
    std::vector<std::string> unset{"VAKRI_SECRET_BACKEND", "VAKRI_CREDENTIAL_KEY", "VAKRI_CREDENTIAL_DB"};
    auto r = e2e::run_vakrictl(c.args, {.env = c.env, .unset_env = unset, .cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// An empty vault prints a sentence in text mode and an empty array in JSON mode.
TEST_F(Credential, ImportListShowDelete) {
  auto empty = run({"list"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "no credentials\n");
  EXPECT_EQ(run({"list", "--json"}).out, "[]\n");

  e2e::write_file(dir_ / "c.sdjwt", fixture_credential() + "\n");
  auto imported = run({"import", "--file", "c.sdjwt"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  auto j = json::parse(imported.out);
  EXPECT_EQ(j["status"], "imported");
  EXPECT_EQ(j["format"], "dc+sd-jwt");
  EXPECT_EQ(j["issuer"], "https://issuer.example");
  EXPECT_EQ(j["expires_at"], 4102444800);
  // No space anywhere in the output means the import result is printed as compact JSON.
  EXPECT_EQ(imported.out.find(' '), std::string::npos);  // compact
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann::json keeps object members sorted, so this pins the exact set of seven members, not
  // the order in which they were printed.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_did", "credential_type", "expires_at", "format", "id", "issuer", "status"}));
  std::string id = j["id"];

  auto listed = run({"list"});
  // The listing shows claim names only, with the nameless array disclosure as <array element>, and
  // never the disclosed values.
  EXPECT_NE(listed.out.find("  claims:    given_name, <array element>"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("Ada"), std::string::npos);  // names only, never values
  // --disclose prints each value as a JSON string, in disclosure order.
  auto shown = run({"show", "--id", id, "--disclose"});
  EXPECT_NE(shown.out.find("\n  disclosed:\n    given_name: \"Ada\"\n    <array element>: \"nick\""), std::string::npos)
      << shown.out;

  auto missing = run({"show", "--id", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "no credential with id nope\n");
  // A second delete of the same id reports false instead of true.
  EXPECT_EQ(run({"delete", "--id", id}).out, "{\"deleted\":true}\n");
  EXPECT_EQ(run({"delete", "--id", id}).out, "{\"deleted\":false}\n");

  // A presentation (key-binding JWT appended) is refused.
  e2e::write_file(dir_ / "p.sdjwt", fixture_credential() + "a.b.c");
  // The text a.b.c follows the final '~', so it reads as a key-binding JWT and import refuses the
  // whole input with status 1.
  auto presentation = run({"import", "--file", "p.sdjwt"});
  EXPECT_EQ(presentation.exit_code, 1);
  EXPECT_EQ(presentation.err,
            "malformed credential: this is a presentation, not an issued credential: it carries a key-binding JWT\n");
  // A tampered disclosure no longer matches the issuer's digest.
  std::string tampered = fixture_credential();
  // first is the start of the first disclosure. Replacing it changes only that disclosure's value,
  // while the signed _sd digest still names the original, so import must fail.
  std::size_t first = tampered.find('~') + 1;
  tampered.replace(first, tampered.find('~', first) - first, b64(R"(["s1","given_name","Eve"])"));
  e2e::write_file(dir_ / "t.sdjwt", tampered);
  EXPECT_EQ(run({"import", "--file", "t.sdjwt"}).exit_code, 1);
}

class Issuance : public Credential {
 protected:
  // Starts vakri-fake-idp over HTTPS with a freshly made certificate. Each --fault argument
  // switches on one misbehaviour, and the fault file can change behaviour while the server keeps
  // running.
  void start(std::vector<std::string> faults = {}) {
    e2e::make_test_certificate(dir_.path());
    std::vector<std::string> argv{e2e::fake_program("vakri-fake-idp").string(), "--cert", (dir_ / "cert.pem").string(),
                                  "--key", (dir_ / "key.pem").string(), "--fault-file", (dir_ / "faults").string()};
    for (const auto& f : faults) {
      argv.push_back("--fault");
      argv.push_back(f);
    }
    idp_.emplace(argv);
    // The server's first output line is "listening on <port>". The prefix is 13 characters long,
    // so substr(13) leaves just the port.
    std::string line = idp_->read_line();
    ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
    url_ = "https://127.0.0.1:" + line.substr(13);
  }
  e2e::RunResult issue(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"issue", "--idp", url_, "--client-id", "vakri-cli", "--email", "dev@example.com",
                                  "--configuration-id", "employee", "--agent", "a1,a2"};
    args.insert(args.end(), extra.begin(), extra.end());
    // SSL_CERT_FILE makes the client trust the test certificate. The two DRAV variables set DID
    // authentication with a fixed root seed.
    return run(args, {{"SSL_CERT_FILE", (dir_ / "cert.pem").string()},
                      {"VAKRI_DRAV_AUTH", "DID"},
                      {"DRAV_HUMAN_SEED", "test-root-seed"}});
  }
  std::optional<e2e::BackgroundProcess> idp_;
  std::string url_;
};

TEST_F(Issuance, IssuesAndStoresACredentialPerAgent) {
  start();
  auto r = issue();
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The device-flow instructions go to standard error, and the JSON array, one entry per agent,
  // goes to standard output.
  EXPECT_NE(r.err.find("Issuing for a1, a2.\nOpen " + url_ + "/activate and enter the code ABCD-EFGH.\n"),
            std::string::npos)
      << r.err;
  auto out = json::parse(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["agent"], "a1");
  EXPECT_EQ(out[0]["status"], "issued");
  EXPECT_EQ(out[0]["issuer"], url_);
  // Each agent gets its own DID, so the vault ends up holding two credentials.
  EXPECT_NE(out[0]["agent_did"], out[1]["agent_did"]);
  auto listed = run({"list", "--json"});
  EXPECT_EQ(json::parse(listed.out).size(), 2u) << listed.out;
}

// Each fault is one way the provider or its tokens can be wrong. Every one must exit 1 and leave
// the vault empty.
TEST_F(Issuance, RefusalsStoreNothing) {
  struct Case {
    const char* fault;
    std::string error;
  };
  const Case cases[] = {
      {"wrong-issuer", "issuer does not match the IdP"},
      {"wrong-credential-issuer", "credential_issuer does not match the IdP"},
      {"token-endpoint-other-port", "token_endpoint: refused: IdP-supplied URL origin https://127.0.0.1:1 does not match "},
      {"expired-id-token", "refused: ID token has expired"},
      {"unverified-email", "refused: ID token email is not verified"},
      {"other-email", "refused: ID token email is not the expected dev@example.com"},
      {"refuse-device", "the token endpoint refused: access_denied"},
  };
  for (const auto& c : cases) {
    // Stops the previous server before a new one starts with the next fault.
    idp_.reset();
    start({c.fault});
    auto r = issue();
    EXPECT_EQ(r.exit_code, 1) << c.fault;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.fault << ": " << r.err;
    EXPECT_EQ(run({"list"}).out, "no credentials\n") << c.fault;
  }
}

TEST_F(Issuance, AgentFailuresAreReportedPerAgentAndPinsHold) {
  // With bound-to-other-key, the second agent's entry reports failed with the reason, and the run
  // as a whole exits 1.
  start({"bound-to-other-key"});
  auto r = issue();
  EXPECT_EQ(r.exit_code, 1);
  auto out = json::parse(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[1]["status"], "failed");
  EXPECT_EQ(out[1]["error"], "the issued credential is bound to another key");

  // The account's subject was pinned by that login: another subject for the
  // same e-mail at the same IdP is refused before any credential is requested.
  e2e::write_file(dir_ / "faults", "other-sub\n");
  // Writing the fault file changes the running server's behaviour without a restart. The pinned
  // subject then makes the login fail before any credential is requested, so standard output stays
  // empty.
  auto again = issue();
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("\nthis email is already pinned to a different account at this IdP\n"), std::string::npos)
      << again.err;
  EXPECT_EQ(again.out, "");
}

// fetch-jwks prints the issuer, the number of usable keys and the output path.
TEST_F(Issuance, FetchJwksWritesTheCheckedSet) {
  start();
  auto r = e2e::run_vakrictl({"credential", "fetch-jwks", "--idp", url_, "--out", "o.json"},
                             {.env = {{"SSL_CERT_FILE", (dir_ / "cert.pem").string()}}, .cwd = dir_.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "issuer: " + url_ + "/\nusable keys: 1\nwrote: o.json\n");
  std::string written = e2e::read_file(dir_ / "o.json");
  // dump() of the parsed text equals the file only if the file was written compact with sorted
  // members.
  EXPECT_EQ(written, json::parse(written).dump());  // compact, members sorted

  // A key set without Ed25519 keys is refused, and the earlier file must stay byte-for-byte the
  // same, so nothing is written when the check fails.
  idp_.reset();
  start({"no-ed25519-jwks"});
  auto none = e2e::run_vakrictl({"credential", "fetch-jwks", "--idp", url_, "--out", "o.json"},
                                {.env = {{"SSL_CERT_FILE", (dir_ / "cert.pem").string()}}, .cwd = dir_.path()});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "refused: the JWKS holds no Ed25519 key; an issuer with no usable key cannot verify anything\n");
  EXPECT_EQ(e2e::read_file(dir_ / "o.json"), written);  // left as it was

  // A plain-http URL that is not loopback is refused with its own message.
  auto plain = e2e::run_vakrictl({"credential", "fetch-jwks", "--idp", "http://idp.example", "--out", "o.json"},
                                 {.cwd = dir_.path()});
  EXPECT_EQ(plain.err, "refused: IdP must use https unless it is loopback\n");
}
