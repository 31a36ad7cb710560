#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "sqlcipher_codec/codec.h"

namespace fs = std::filesystem;

namespace {

std::string testdata() {
  const char* d = std::getenv("VAKRI_TESTDATA");
  if (d == nullptr) ADD_FAILURE() << "VAKRI_TESTDATA is not set";
  return d ? d : "";
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "codec-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& n) const { return path_ / n; }

 private:
  fs::path path_;
};

// A connection through the codec; errors are kept as SQLite's message.
class Db {
 public:
  explicit Db(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    rc_ = sqlcipher_codec::open(path.string(), &db_, flags);
  }
  ~Db() { sqlite3_close(db_); }
  int open_rc() const { return rc_; }

  // Runs a batch; returns "" or the error message.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = rc == SQLITE_OK ? "" : (err ? err : sqlite3_errmsg(db_));
    sqlite3_free(err);
    return msg;
  }
  std::string key(const std::string& k) {
    std::string quoted;
    for (char c : k) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    auto m = exec("PRAGMA key='" + quoted + "'");
    if (!m.empty()) return m;
    return exec("PRAGMA cipher_compatibility=4");
  }
  // Rows as "c1|c2|..." lines.
  std::vector<std::string> rows(const std::string& sql, std::string* error = nullptr) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      if ((rc = sqlite3_step(st)) != SQLITE_ROW) break;
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += "|";
        auto* t = sqlite3_column_text(st, i);
        line += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(line);
    }
    if (rc != SQLITE_DONE && error) *error = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = 0;
};

std::string rows_checksum(Db& db) {
  auto rows = db.rows("SELECT id || ':' || body FROM items ORDER BY id");
  std::string joined;
  for (std::size_t i = 0; i < rows.size(); ++i) joined += (i ? "\n" : "") + rows[i];
  return base::crypto::sha256_hex({reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()});
}

// ---- an independent reading of the page format, straight from OpenSSL

struct RawKeys {
  unsigned char enc[32];
  unsigned char mac[32];
};

RawKeys raw_derive(const std::string& pass, const unsigned char* salt) {
  RawKeys k{};
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, 16, 256000, EVP_sha512(), 32, k.enc),
            1);
  unsigned char msalt[16];
  for (int i = 0; i < 16; ++i) msalt[i] = salt[i] ^ 0x3a;
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(k.enc), 32, msalt, 16, 2, EVP_sha512(), 32, k.mac), 1);
  return k;
}

// Verifies the HMAC of one encrypted page and returns its plaintext (the
// part that is encrypted), or "" when it does not authenticate.
std::string raw_decrypt_page(const RawKeys& k, const unsigned char* page, std::uint32_t pgno) {
  const int off = pgno == 1 ? 16 : 0;
  const int data_end = 4096 - 80;
  unsigned char le[4] = {static_cast<unsigned char>(pgno), static_cast<unsigned char>(pgno >> 8),
                         static_cast<unsigned char>(pgno >> 16), static_cast<unsigned char>(pgno >> 24)};
  std::vector<unsigned char> msg(page + off, page + data_end + 16);
  msg.insert(msg.end(), le, le + 4);
  unsigned char mac[64];
  unsigned int len = 0;
  HMAC(EVP_sha512(), k.mac, 32, msg.data(), msg.size(), mac, &len);
  if (std::memcmp(mac, page + data_end + 16, 64) != 0) return "";
  std::string out(static_cast<std::size_t>(data_end - off), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.enc, page + data_end);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1, page + off, data_end - off);
  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string fmt_hex(unsigned char b) {
  static const char* d = "0123456789abcdef";
  return {d[b >> 4], d[b & 15]};
}

std::string plain_sqlite_error(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  char* err = nullptr;
  int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &err);
  std::string msg = rc == SQLITE_OK ? "" : (err ? err : "?");
  sqlite3_free(err);
  sqlite3_close(db);
  return msg;
}

TEST(SqlcipherFixtures, OpenAndReadWithTheirKeysAndRefuseWrongKeys) {
  auto dir = fs::path(testdata()) / "sqlcipher4";
  auto doc = base::json::parse(read_all(dir / "fixtures.json"));
  ASSERT_TRUE(doc.has_value());
  const auto* fixtures = doc->find("fixtures");
  ASSERT_NE(fixtures, nullptr);
  ASSERT_EQ(fixtures->as_array().size(), 3u);
  TempDir tmp;
  for (const auto& f : fixtures->as_array()) {
    std::string file = f.find("file")->as_string();
    SCOPED_TRACE(file);
    fs::copy_file(dir / file, tmp / file);
    fs::permissions(tmp / file, fs::perms::owner_read | fs::perms::owner_write);
    {
      Db db(tmp / file);
      ASSERT_EQ(db.key(f.find("key")->as_string()), "");
      EXPECT_EQ(db.rows("SELECT count(*) FROM items"),
                std::vector<std::string>{std::to_string(*f.find("rows")->as_i64())});
      EXPECT_EQ(rows_checksum(db), f.find("sha256_of_rows")->as_string());
      EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
    {
      Db db(tmp / file);
      ASSERT_EQ(db.key(f.find("key")->as_string() + "x"), "");
      EXPECT_EQ(db.exec("SELECT count(*) FROM items"), "file is not a database");
    }
    EXPECT_EQ(read_all(tmp / file), read_all(dir / file)) << "reading must not change the file";
  }
}

TEST(SqlcipherFixtures, WritesToAFixtureKeepItReadable) {
  auto dir = fs::path(testdata()) / "sqlcipher4";
  TempDir tmp;
  fs::copy_file(dir / "multipage.db", tmp / "m.db");
  fs::permissions(tmp / "m.db", fs::perms::owner_read | fs::perms::owner_write);
  {
    Db db(tmp / "m.db");
    ASSERT_EQ(db.key("correct horse battery staple"), "");
    ASSERT_EQ(db.exec("INSERT INTO items(body) VALUES ('added'); DELETE FROM items WHERE id % 7 = 0;"), "");
  }
  Db db(tmp / "m.db");
  ASSERT_EQ(db.key("correct horse battery staple"), "");
  EXPECT_EQ(db.rows("SELECT body FROM items ORDER BY id DESC LIMIT 1"), std::vector<std::string>{"added"});
  EXPECT_EQ(db.rows("SELECT count(*) FROM items WHERE id % 7 = 0"), std::vector<std::string>{"0"});
  EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(SqlcipherCodec, NewDatabaseIsEncryptedInTheFormatOnDisk) {
  TempDir tmp;
  const std::string key = "k'q";
  const std::string marker = "plaintext-marker-0123456789";
  {
    Db db(tmp / "v.db");
    ASSERT_EQ(db.key(key), "");
    ASSERT_EQ(db.exec("CREATE TABLE t(x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                      "i<300) INSERT INTO t SELECT '" +
                      marker + "' || i FROM n;"),
              "");
  }
  std::string bytes = read_all(tmp / "v.db");
  ASSERT_GT(bytes.size(), 4096u * 3);
  ASSERT_EQ(bytes.size() % 4096, 0u);
  EXPECT_EQ(bytes.find(marker), std::string::npos);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(plain_sqlite_error(tmp / "v.db"), "file is not a database");

  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  RawKeys k = raw_derive(key, p);
  std::string page1 = raw_decrypt_page(k, p, 1);
  ASSERT_FALSE(page1.empty()) << "page 1 does not authenticate";
  // Plaintext from offset 16: page size 4096 (big-endian), versions, 80 reserved bytes.
  EXPECT_EQ(static_cast<unsigned char>(page1[0]), 0x10);
  EXPECT_EQ(static_cast<unsigned char>(page1[1]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(page1[4]), 80);
  std::string all;
  for (std::size_t pg = 1; pg <= bytes.size() / 4096; ++pg) {
    std::string plain = raw_decrypt_page(k, p + (pg - 1) * 4096, static_cast<std::uint32_t>(pg));
    ASSERT_FALSE(plain.empty()) << "page " << pg << " does not authenticate";
    all += plain;
  }
  EXPECT_NE(all.find(marker + "300"), std::string::npos);
  // A page moved to another position no longer authenticates.
  EXPECT_TRUE(raw_decrypt_page(k, p + 4096, 3).empty());

  Db db(tmp / "v.db");
  ASSERT_EQ(db.key(key), "");
  EXPECT_EQ(db.rows("SELECT count(*) FROM t"), std::vector<std::string>{"300"});
}

TEST(SqlcipherCodec, RollbackJournalPagesAreEncryptedWithCiphertextChecksums) {
  TempDir tmp;
  const std::string marker = "journal-marker-abcdef";
  Db db(tmp / "j.db");
  ASSERT_EQ(db.key("journal key"), "");
  ASSERT_EQ(db.exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('" + marker + "');"), "");
  // The pager writes journal records as soon as a page is changed.
  ASSERT_EQ(db.exec("BEGIN; UPDATE t SET x = 'changed';"), "");
  std::string j = read_all(tmp / "j.db-journal");
  ASSERT_GT(j.size(), 512u + 4096u);
  EXPECT_EQ(j.find(marker), std::string::npos);

  // Header (SQLite's journal format): nonce at 12, sector size at 20; the
  // first record follows the header sector: page number, page, checksum.
  auto be32 = [&](std::size_t o) {
    auto* u = reinterpret_cast<const unsigned char*>(j.data()) + o;
    return std::uint32_t(u[0]) << 24 | std::uint32_t(u[1]) << 16 | std::uint32_t(u[2]) << 8 | u[3];
  };
  std::uint32_t nonce = be32(12), sector = be32(20);
  ASSERT_LE(sector + 4u + 4096u + 4u, j.size());
  std::uint32_t pgno = be32(sector);
  auto* page = reinterpret_cast<const unsigned char*>(j.data()) + sector + 4;
  std::uint32_t sum = nonce;
  for (int i = 4096 - 200; i > 0; i -= 200) sum += page[i];
  EXPECT_EQ(be32(sector + 4 + 4096), sum) << "checksum must cover the ciphertext";
  auto db_bytes = read_all(tmp / "j.db");
  RawKeys k = raw_derive("journal key", reinterpret_cast<const unsigned char*>(db_bytes.data()));
  std::string plain = raw_decrypt_page(k, page, pgno);
  ASSERT_FALSE(plain.empty()) << "journal page " << pgno << " does not authenticate";
  EXPECT_NE(plain.find(marker), std::string::npos);
  // Rolling back reads the records through the codec again.
  ASSERT_EQ(db.exec("ROLLBACK"), "");
  EXPECT_EQ(db.rows("SELECT x FROM t"), std::vector<std::string>{marker});
}

TEST(SqlcipherCodec, RawKeysSkipTheKeyDerivation) {
  TempDir tmp;
  const std::string hex_key = "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99";
  {
    Db db(tmp / "raw.db");
    ASSERT_EQ(db.exec("PRAGMA key=\"x'" + hex_key + "'\""), "");
    ASSERT_EQ(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES ('raw');"), "");
  }
  // The file's pages are keyed with those 32 bytes as they are.
  std::string bytes = read_all(tmp / "raw.db");
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  RawKeys k{};
  for (int i = 0; i < 32; ++i) k.enc[i] = static_cast<unsigned char>(std::stoi(hex_key.substr(2 * i, 2), nullptr, 16));
  unsigned char msalt[16];
  for (int i = 0; i < 16; ++i) msalt[i] = p[i] ^ 0x3a;
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(k.enc), 32, msalt, 16, 2, EVP_sha512(), 32, k.mac), 1);
  EXPECT_FALSE(raw_decrypt_page(k, p, 1).empty());

  std::string salt_hex;
  for (int i = 0; i < 16; ++i) salt_hex += fmt_hex(p[i]);
  Db with_salt(tmp / "raw.db");
  ASSERT_EQ(with_salt.exec("PRAGMA key=\"x'" + hex_key + salt_hex + "'\""), "");
  EXPECT_EQ(with_salt.rows("SELECT x FROM t"), std::vector<std::string>{"raw"});
  // A raw key whose salt is not the file's is refused at once.
  Db wrong_salt(tmp / "raw.db");
  EXPECT_EQ(wrong_salt.exec("PRAGMA key=\"x'" + hex_key + std::string(32, '0') + "'\""), "key derivation failed");
}

TEST(SqlcipherCodec, AttachedDatabaseWithItsOwnKey) {
  TempDir tmp;
  {
    Db db(tmp / "main.db");
    ASSERT_EQ(db.key("main key"), "");
    ASSERT_EQ(db.exec("ATTACH '" + (tmp / "other.db").string() + "' AS other"), "");
    ASSERT_EQ(sqlcipher_codec::prepare_attached(db.raw(), "other"), SQLITE_OK);
    ASSERT_EQ(db.exec("PRAGMA other.key='other key'"), "");
    ASSERT_EQ(db.exec("CREATE TABLE other.t(x); INSERT INTO other.t VALUES ('attached');"), "");
  }
  EXPECT_EQ(plain_sqlite_error(tmp / "other.db"), "file is not a database");
  Db other(tmp / "other.db");
  ASSERT_EQ(other.key("other key"), "");
  EXPECT_EQ(other.rows("SELECT x FROM t"), std::vector<std::string>{"attached"});
}

TEST(SqlcipherCodec, KeyPragmaRefusals) {
  TempDir tmp;
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"PRAGMA key=''", "an empty key is refused: the database would be stored unencrypted"},
      {"PRAGMA cipher_compatibility=3", "unsupported cipher_compatibility: 3 (only 4 is supported)"},
      {"PRAGMA cipher_page_size=1024", "unsupported cipher_page_size: 1024 (only 4096 is supported)"},
      {"PRAGMA rekey='other'", "rekey is not supported"},
  };
  for (const auto& c : cases) {
    Db db(tmp / "r.db");
    EXPECT_EQ(db.exec(c.sql), c.error) << c.sql;
  }
  Db db(tmp / "r.db");
  EXPECT_EQ(db.rows("PRAGMA cipher_compatibility"), std::vector<std::string>{"4"});
  ASSERT_EQ(db.key("a"), "");
  EXPECT_EQ(db.exec("PRAGMA key='b'"), "the key of this database is already set");
  EXPECT_EQ(db.exec("PRAGMA journal_mode=WAL"), "WAL journal mode is not supported for encrypted databases");
  EXPECT_EQ(db.exec("CREATE TABLE t(x)"), "");
  EXPECT_FALSE(fs::exists(tmp / "r.db-wal"));
}

TEST(SqlcipherCodec, TemporaryFilesRoundTrip) {
  // Statement journals and sorter runs go to encrypted temporary files once
  // they outgrow memory; results must be unaffected.
  TempDir tmp;
  Db db(tmp / "t.db");
  ASSERT_EQ(db.key("temp"), "");
  ASSERT_EQ(db.exec("PRAGMA cache_size=8; PRAGMA temp_store=FILE; CREATE TABLE t(i INTEGER, s TEXT);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000)"
                    " INSERT INTO t SELECT i, hex(randomblob(40)) FROM n;"),
            "");
  auto before = db.rows("SELECT sum(i), count(*) FROM t");
  ASSERT_EQ(db.exec("BEGIN; SAVEPOINT s; UPDATE t SET s = s || s, i = i + 1; ROLLBACK TO s; COMMIT;"), "");
  EXPECT_EQ(db.rows("SELECT sum(i), count(*) FROM t"), before);
  // VACUUM rebuilds the file through a transient database.
  ASSERT_EQ(db.exec("DELETE FROM t WHERE i % 2 = 0; VACUUM;"), "");
  EXPECT_EQ(db.rows("SELECT count(*) FROM t"), std::vector<std::string>{"2500"});
  ASSERT_EQ(db.exec("INSERT INTO t SELECT i + 1, s FROM t"), "");
  auto sorted = db.rows("SELECT s FROM t ORDER BY s");
  ASSERT_EQ(sorted.size(), 5000u);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
  EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  Db again(tmp / "t.db");
  ASSERT_EQ(again.key("temp"), "");
  EXPECT_EQ(again.rows("SELECT count(*) FROM t"), std::vector<std::string>{"5000"});
  EXPECT_EQ(again.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(SqlcipherCodec, SecondConnectionKeyedBeforeTheFileExisted) {
  TempDir tmp;
  Db a(tmp / "n.db");
  Db b(tmp / "n.db");
  ASSERT_EQ(a.key("shared"), "");
  ASSERT_EQ(b.key("shared"), "");
  ASSERT_EQ(a.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"), "");
  EXPECT_EQ(b.rows("SELECT x FROM t"), std::vector<std::string>{"1"});
  ASSERT_EQ(b.exec("INSERT INTO t VALUES (2)"), "");
  EXPECT_EQ(a.rows("SELECT count(*) FROM t"), std::vector<std::string>{"2"});
}

// A writer killed in the middle of a transaction, with changed pages already
// spilled into the database file, must leave a hot journal that restores the
// committed state at the next open.
TEST(SqlcipherCodec, WriterKilledMidTransactionLeavesOldState) {
  TempDir tmp;
  const auto path = tmp / "c.db";
  {
    Db db(path);
    ASSERT_EQ(db.key("crash"), "");
    ASSERT_EQ(db.exec("CREATE TABLE t(i INTEGER PRIMARY KEY, s TEXT);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
                      " INSERT INTO t SELECT i, hex(randomblob(100)) FROM n;"),
              "");
  }
  std::string committed;
  {
    Db db(path);
    ASSERT_EQ(db.key("crash"), "");
    committed = db.rows("SELECT sum(length(s)), count(*), max(s) FROM t")[0];
  }
  std::string before_bytes = read_all(path);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    Db db(path);
    // A tiny cache forces the pager to write changed pages to the database
    // before the commit.
    bool ok = db.key("crash").empty() && db.exec("PRAGMA cache_size=4").empty() &&
              db.exec("BEGIN; UPDATE t SET s = 'new'; INSERT INTO t(s) SELECT s FROM t;").empty();
    char c = ok ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(c, 'y');
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(tmp / "c.db-journal"));
  ASSERT_NE(read_all(path), before_bytes) << "the transaction never reached the database file";

  // A wrong key must not replay or discard the hot journal.
  {
    Db db(path);
    ASSERT_EQ(db.key("wrong"), "");
    EXPECT_EQ(db.exec("SELECT count(*) FROM t"), "file is not a database");
  }
  ASSERT_TRUE(fs::exists(tmp / "c.db-journal"));
  Db db(path);
  ASSERT_EQ(db.key("crash"), "");
  EXPECT_EQ(db.rows("SELECT sum(length(s)), count(*), max(s) FROM t"), std::vector<std::string>{committed});
  EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
