// The memory command against real vault files.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "e2e/support.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh directory. The listed VAKRI_* variables are removed so the host's
// settings cannot pick the database, key, key name or backend.
class Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    // This path matches both put_secret's writes and op_env's FAKE_OP_DIR plus VAKRI_OP_VAULT
    // values.
    fs::create_directories(dir_ / "op" / "vakri");
    opts_.cwd = dir_.path();
    opts_.unset_env = {"VAKRI_MEMORY_DB", "VAKRI_MEMORY_KEY", "VAKRI_MEMORY_KEY_NAME", "VAKRI_SECRET_BACKEND",
                       "VAKRI_OP_ACCOUNT", "VAKRI_OTEL_FILE"};
  }

  e2e::RunResult memory(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    // Work on a copy, so per-call env entries override opts_ for this call only and never persist
    // into later calls.
    e2e::RunOptions o = opts_;
    for (auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> full = {"memory"};
    full.insert(full.end(), args.begin(), args.end());
    return e2e::run_vakrictl(full, o);
  }
  // With the key given on the command line.
  e2e::RunResult with_key(const std::vector<std::string>& args, const std::string& key = "k'q") {
    // The global options come before the subcommand: "memory --db <db> --key <key> <args...>".
    std::vector<std::string> full = {"--db", db_.string(), "--key", key};
    full.insert(full.end(), args.begin(), args.end());
    return memory(full);
  }

  std::map<std::string, std::string> op_env() {
    return {{"VAKRI_SECRET_BACKEND", "onepassword"},
            {"VAKRI_OP_BINARY", e2e::required_env("VAKRI_SOURCE_DIR") + "/tests/fakes/op/op"},
            {"VAKRI_OP_VAULT", "vakri"},
            {"FAKE_OP_DIR", (dir_ / "op").string()}};
  }
  void put_secret(const std::string& title, const std::string& value) {
    // The entry file is named by the hex of the title, and its id is the first 26 hex characters.
    // For example, "empty" gives "656d707479", which is shorter than 26, so the whole string is
    // used. The value is stored base64-encoded.
    auto hex = base::encoding::hex_encode(base::encoding::as_bytes(title));
    e2e::write_file(dir_ / "op" / "vakri" / hex,
                    "{\"id\": \"" + hex.substr(0, 26) + "\", \"value\": \"" +
                        base::encoding::base64_encode(base::encoding::as_bytes(value)) + "\"}");
  }

  e2e::TempDir dir_;
  // Members are initialized in declaration order, so dir_ exists before db_ is derived from it.
  fs::path db_ = dir_ / "memory.db";
  e2e::RunOptions opts_;
};

// The command line warns about a key given as an option; that line is the
// parser's, not the command's.
std::string command_stderr(const std::string& err) {
  const std::string warning = "warning: --key puts a secret on the command line";
  // Only a leading warning is stripped, up to and including the first newline. If there is no
  // newline, find gives npos, npos+1 wraps to 0, and the whole text is kept.
  if (err.rfind(warning, 0) == 0) return err.substr(err.find('\n') + 1);
  return err;
}

void expect_ok(const e2e::RunResult& r, const std::string& out) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // stdout must be exactly the expected text plus one newline.
  EXPECT_EQ(r.out, out + "\n");
  EXPECT_EQ(command_stderr(r.err), "");
}

void expect_fail(const e2e::RunResult& r, const std::string& err) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(command_stderr(r.err), err + "\n");
}

// created_at is the clock's; check it by shape and compare the rest exactly.
std::string without_created_at(const std::string& json) {
  std::string out;
  std::size_t pos = 0;
  const std::string member = "\"created_at\": \"";
  // Each stamp is replaced by "T". Setting pos to end keeps the closing quote, so `"created_at":
  // "<stamp>"` becomes `"created_at": "T"`.
  for (std::size_t at; (at = json.find(member, pos)) != std::string::npos;) {
    std::size_t end = json.find('"', at + member.size());
    std::string stamp = json.substr(at + member.size(), end - at - member.size());
    // This is a shape check only: at least 20 characters, '-' at index 4, 'T' at index 10, and a
    // final 'Z'.
    EXPECT_EQ(stamp.size() >= 20 && stamp[4] == '-' && stamp[10] == 'T' && stamp.back() == 'Z', true) << stamp;
    out += json.substr(pos, at - pos) + member + "T";
    pos = end;
  }
  return out + json.substr(pos);
}

TEST_F(Memory, SubcommandsPrintTheirResults) {
  expect_ok(with_key({"init"}), "ok");
  // A second init on an existing vault also succeeds.
  expect_ok(with_key({"init"}), "ok");
  expect_ok(with_key({"put", "--scope", "proj", "--entry-key", "note", "--payload", "first"}),
            R"({"id":1,"status":"saved"})");
  // A repeated scope and entry key gets a new id (2) rather than replacing id 1. get then returns
  // the newer entry.
  expect_ok(with_key({"put", "--scope", "proj", "--entry-key", "note", "--payload", "zweite \"Notiz\" é\n"}),
            R"({"id":2,"status":"saved"})");
  expect_ok(with_key({"put", "--scope", "other", "--entry-key", "x", "--payload", "abc"}),
            R"({"id":3,"status":"saved"})");

  auto got = with_key({"get", "--scope", "proj", "--entry-key", "note"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(without_created_at(got.out),
            "{\n  \"id\": 2,\n  \"scope\": \"proj\",\n  \"entry_key\": \"note\",\n"
            "  \"payload\": \"zweite \\\"Notiz\\\" é\\n\",\n  \"created_at\": \"T\"\n}\n");

  auto listed = with_key({"list", "--scope", "proj"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto doc = base::json::parse(listed.out).value();
  ASSERT_EQ(doc.as_array().size(), 2u);
  // list orders newest first: id 2, then id 1.
  EXPECT_EQ(*doc.as_array()[0].find("id")->as_i64(), 2);
  EXPECT_EQ(*doc.as_array()[1].find("id")->as_i64(), 1);

  // Among the three payloads, only "abc" in scope other matches "A_C".
  auto found = with_key({"search", "--query", "A_C"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  doc = base::json::parse(found.out).value();
  ASSERT_EQ(doc.as_array().size(), 1u);
  EXPECT_EQ(doc.as_array()[0].find("scope")->as_string(), "other");
  // An empty query with limit "+2" returns 2 of the 3 entries, so a leading plus sign is accepted.
  auto everything = with_key({"search", "--query", "", "--limit", "+2"});
  ASSERT_EQ(everything.exit_code, 0) << everything.err;
  EXPECT_EQ(base::json::parse(everything.out).value().as_array().size(), 2u);
  expect_ok(with_key({"list", "--limit", "0"}), "[]");

  // "deleted" is a row count. Both proj/note entries, ids 1 and 2, are removed, which is why the
  // next list for proj is empty.
  expect_ok(with_key({"delete", "--scope", "proj", "--entry-key", "note"}), R"({"deleted":2})");
  expect_ok(with_key({"get", "--scope", "proj", "--entry-key", "note"}), R"({"found":false})");
  expect_ok(with_key({"delete", "--scope", "proj", "--entry-key", "note"}), R"({"deleted":0})");
  expect_ok(with_key({"list", "--scope", "proj"}), "[]");

  const std::string before = e2e::read_file(db_);
  // A wrong key fails with exit 1 and leaves the file's bytes unchanged.
  expect_fail(with_key({"init"}, "another key"), "database error: file is not a database");
  EXPECT_EQ(e2e::read_file(db_), before);
}

TEST_F(Memory, VaultIsUnreadableWithoutTheCodec) {
  expect_ok(with_key({"put", "--scope", "s", "--entry-key", "k", "--payload", "secret-payload-text"}),
            R"({"id":1,"status":"saved"})");
  // The raw file does not contain the plaintext payload, and plain sqlite3 cannot open it.
  EXPECT_EQ(e2e::read_file(db_).find("secret-payload-text"), std::string::npos);
  auto plain = e2e::run_program({"sqlite3", db_.string(), "SELECT payload FROM memory_entries"});
  EXPECT_NE(plain.exit_code, 0);
  EXPECT_NE(plain.err.find("file is not a database"), std::string::npos) << plain.err;
}

TEST_F(Memory, KeySources) {
  const std::string name = "vakri/memory/sqlcipher_key";
  // No native store on this host: the default backend refuses.
  expect_fail(memory({"--db", db_.string(), "init"}), "missing VAKRI key: " + name + ": operation not supported");
  // The empty --key is rejected even though VAKRI_MEMORY_KEY is set to "ignored". The option takes
  // precedence, and the error still names the variable.
  expect_fail(memory({"--db", db_.string(), "--key", "", "init"}, {{"VAKRI_MEMORY_KEY", "ignored"}}),
              "VAKRI_MEMORY_KEY is empty");
  // With the one-password backend, a missing secret under the default name gives the same message
  // without the "operation not supported" cause.
  expect_fail(memory({"--db", db_.string(), "init"}, op_env()), "missing VAKRI key: " + name);
  EXPECT_FALSE(fs::exists(db_)) << "key failures must not create the vault";

  // These two bytes are not valid UTF-8, so the stored value cannot be used as a key.
  put_secret("bad-utf8", "\xff\xfe");
  auto env = op_env();
  // The key name can come from VAKRI_MEMORY_KEY_NAME, as here, or from --key-name, as below.
  env["VAKRI_MEMORY_KEY_NAME"] = "bad-utf8";
  expect_fail(memory({"--db", db_.string(), "init"}, env), "VAKRI memory key is not utf-8");
  put_secret("empty", "");
  expect_fail(memory({"--db", db_.string(), "--key-name", "empty", "init"}, op_env()), "VAKRI memory key is empty");
  EXPECT_FALSE(fs::exists(db_));

  // A stored key with a trailing newline is used unchanged; the same text
  // given directly opens the same vault.
  put_secret(name, "stored key\n");
  expect_ok(memory({"--db", db_.string(), "put", "--scope", "s", "--entry-key", "k", "--payload", "v"}, op_env()),
            R"({"id":1,"status":"saved"})");
  auto via_env = memory({"get", "--scope", "s", "--entry-key", "k"},
                        {{"VAKRI_MEMORY_DB", db_.string()}, {"VAKRI_MEMORY_KEY", "stored key\n"}});
  EXPECT_EQ(via_env.exit_code, 0) << via_env.err;
  EXPECT_NE(via_env.out.find("\"payload\": \"v\""), std::string::npos) << via_env.out;
  // "stored key" without the trailing newline is a different key, so the vault does not open.
  expect_fail(with_key({"init"}, "stored key"), "database error: file is not a database");
}

TEST_F(Memory, PutPayloadSources) {
  auto file = dir_ / "payload.txt";
  e2e::write_file(file, "from a file\n");
  auto bad = dir_ / "bad.txt";
  // These two bytes are not valid UTF-8, so reading this file as the payload fails.
  e2e::write_file(bad, "\xc3\x28");
  // An empty payload is accepted and stored.
  expect_ok(with_key({"put", "--scope", "s", "--entry-key", "empty", "--payload", ""}), R"({"id":1,"status":"saved"})");
  expect_ok(with_key({"put", "--scope", "s", "--entry-key", "file", "--payload-file", file.string()}),
            R"({"id":2,"status":"saved"})");
  expect_fail(with_key({"put", "--scope", "s", "--entry-key", "k", "--payload", "x", "--payload-file", file.string()}),
              "use either payload or payload-file");
  expect_fail(with_key({"put", "--scope", "s", "--entry-key", "k"}), "payload or payload-file must be provided");
  expect_fail(with_key({"put", "--scope", "s", "--entry-key", "k", "--payload-file", (dir_ / "none").string()}),
              "failed to read payload file: No such file or directory (os error 2)");
  expect_fail(with_key({"put", "--scope", "s", "--entry-key", "k", "--payload-file", bad.string()}),
              "failed to read payload file: stream did not contain valid UTF-8");

  auto listed = base::json::parse(with_key({"list"}).out).value();
  // Only ids 1 and 2 are stored. Newest first puts the file payload before the empty one.
  ASSERT_EQ(listed.as_array().size(), 2u) << "failed puts store nothing";
  EXPECT_EQ(listed.as_array()[0].find("payload")->as_string(), "from a file\n");
  EXPECT_EQ(listed.as_array()[1].find("payload")->as_string(), "");
}

TEST_F(Memory, BothPayloadSourcesOnANewPathLeaveAnEmptyVault) {
  // The conflicting payload options are rejected only after the vault file has been created at a
  // new path.
  expect_fail(with_key({"put", "--scope", "s", "--entry-key", "k", "--payload", "x", "--payload-file", "f"}),
              "use either payload or payload-file");
  ASSERT_TRUE(fs::exists(db_));
  expect_ok(with_key({"list"}), "[]");
}

}  // namespace
