/*
 * Tests the encrypted memory vault and its helpers against real database files, each test in its
 * own fresh temporary directory. Each store test opens a vault through MemoryStore::open, often
 * with a scripted clock so the created_at texts are known. It then checks puts, reads, search,
 * deletion and failures through the returned values. One test writes through a raw SQLite handle
 * from sqlcipher_codec to plant a row of the wrong type. The JSON and timestamp tests call the
 * free functions directly.
 */
#include "vakri_memory/memory_store.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sqlcipher_codec/codec.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using vakri_memory::MemoryEntry;
using vakri_memory::MemoryStore;

namespace {

// Owns a unique directory for one test's files and removes it, with everything inside, when the
// fixture is destroyed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "memory-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place with unique characters and creates the
    // directory, so the template must be a writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& n) const { return path_ / n; }

 private:
  fs::path path_;
};

// Reads the whole file as raw bytes, so a test can show that a failed open leaves the vault file
// exactly as it was.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a UTC instant from calendar fields; for example at(2025, 6, 1, 10, 0, 0, 120'000'000) is
// 10:00:00.12 on 1 June 2025.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// A clock that hands out the given instants one after the other.
vakri_memory::Clock scripted(std::vector<system_clock::time_point> times) {
  // The list and its cursor sit in shared state, so every copy of the returned function advances
  // the same cursor. The index is clamped to the last element, so with four instants the fifth and
  // later calls keep returning the fourth.
  auto state = std::make_shared<std::pair<std::vector<system_clock::time_point>, std::size_t>>(std::move(times), 0);
  return [state] { return state->first[std::min(state->second++, state->first.size() - 1)]; };
}

std::vector<std::int64_t> ids(const std::vector<MemoryEntry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(CreatedAt, TextForm) {
  struct Case {
    system_clock::time_point t;
    const char* text;
  };
  // Cases cover no fraction, trailing zeros trimmed from .120000000 to .12, a single nanosecond
  // keeping all nine digits, the largest fraction, and the epoch.
  const Case cases[] = {
      {at(2025, 6, 1, 10, 0, 0), "2025-06-01T10:00:00Z"},
      {at(2025, 6, 1, 10, 0, 0, 120'000'000), "2025-06-01T10:00:00.12Z"},
      {at(2025, 6, 1, 10, 0, 0, 1), "2025-06-01T10:00:00.000000001Z"},
      {at(1999, 12, 31, 23, 59, 59, 999'999'999), "1999-12-31T23:59:59.999999999Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(vakri_memory::format_created_at(c.t).value(), c.text);
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path db = tmp / "memory.db";
};

TEST_F(MemoryStoreTest, HistoryOfAKeyNewestFirstAndDelete) {
  // Instants whose texts sort against time order: a whole second after
  // fractions of it, ".5" after ".55", and a clock stepping back.
  auto store = MemoryStore::open(db, "key", scripted({at(2025, 6, 1, 10, 0, 0, 500'000'000),
                                                      at(2025, 6, 1, 10, 0, 0, 550'000'000),
                                                      at(2025, 6, 1, 9, 0, 0), at(2025, 6, 1, 10, 0, 1)}));
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  auto a = store->put("proj", "notes", "first").value();
  auto b = store->put("proj", "notes", "second").value();
  auto c = store->put("proj", "notes", "third").value();
  auto other = store->put("other", "notes", "elsewhere").value();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  auto latest = store->get_latest("proj", "notes").value();
  ASSERT_TRUE(latest.has_value());
  // The third put counts as newest although its created_at is the earliest of the three, so newest
  // follows insertion order rather than the timestamp text.
  EXPECT_EQ(*latest, (MemoryEntry{c, "proj", "notes", "third", "2025-06-01T09:00:00Z"}));
  EXPECT_EQ(ids(store->list("proj", 50).value()), (std::vector<std::int64_t>{c, b, a}));
  // Without a scope every scope is listed; a limit of -1 returns all four rows, 2 the newest two,
  // and 0 none.
  EXPECT_EQ(ids(store->list(std::nullopt, -1).value()), (std::vector<std::int64_t>{other, c, b, a}));
  EXPECT_EQ(ids(store->list(std::nullopt, 2).value()), (std::vector<std::int64_t>{other, c}));
  EXPECT_TRUE(store->list(std::nullopt, 0).value().empty());

  EXPECT_FALSE(store->get_latest("proj", "never").value().has_value());
  // Deleting a key that has no rows is not an error; it reports zero.
  EXPECT_EQ(store->delete_entries("proj", "never").value(), 0u);
  EXPECT_EQ(store->delete_entries("proj", "notes").value(), 3u);
  EXPECT_FALSE(store->get_latest("proj", "notes").value().has_value());
  EXPECT_EQ(ids(store->list(std::nullopt, 50).value()), (std::vector<std::int64_t>{other}));
  // Ids are never reused, also after deleting the newest row.
  EXPECT_EQ(store->delete_entries("other", "notes").value(), 1u);
  EXPECT_GT(store->put("proj", "notes", "again").value(), other);
}

TEST_F(MemoryStoreTest, PayloadsAndKeysComeBackUnchanged) {
  auto store = MemoryStore::open(db, "k'q");
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  // Payloads cover empty text, quotes and control characters, non-ASCII UTF-8, an embedded NUL
  // (which needs the length-taking constructor because the literal would stop there) and a
  // 100000-byte value.
  const std::string payloads[] = {"", "it's 100% \"quoted\"\nline two\r\n\ttab", "héllo wörld ✓ 日本",
                                  std::string("nul\0inside", 10), std::string(100000, 'x')};
  for (const auto& p : payloads) {
    // The scope carries a quote and the key carries LIKE wildcards, so exact lookups must not
    // treat either as syntax.
    ASSERT_TRUE(store->put("s'cope", "k%_ey", p).has_value());
    EXPECT_EQ(store->get_latest("s'cope", "k%_ey").value()->payload, p);
  }
  // The quoted key opens the vault again.
  store = tl::unexpected(vakri_memory::MemoryError{});
  auto again = MemoryStore::open(db, "k'q");
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // Every put added a row, so the reopened vault holds one row per payload.
  EXPECT_EQ(again->list("s'cope", -1).value().size(), std::size(payloads));
}

TEST_F(MemoryStoreTest, SearchUsesLikeRules) {
  auto store = MemoryStore::open(db, "key");
  ASSERT_TRUE(store.has_value());
  auto abc = store->put("s", "k1", "xx abc yy").value();
  auto key_hit = store->put("s", "find-me", "nothing").value();
  auto other_scope = store->put("t", "k2", "abc elsewhere").value();
  auto unicode = store->put("s", "k3", "ÀBC").value();

  struct Case {
    std::optional<std::string> scope;
    std::string query;
    std::int64_t limit;
    std::vector<std::int64_t> expected;
  };
  // In scope "s", "a_c" and "a%y" match "xx abc yy" through LIKE wildcards. The empty query
  // matches every row of the scope, newest first, so a limit of 2 keeps the last two puts.
  const Case cases[] = {
      {"s", "abc", 10, {abc}},
      {"s", "a_c", 10, {abc}},
      {"s", "ABC", 10, {abc}},          // ASCII letters without case
      {"s", "àbc", 10, {}},             // other characters exactly
      {"s", "a%y", 10, {abc}},
      {"s", "FIND", 10, {key_hit}},     // the entry key counts too
      {"s", "", 10, {unicode, key_hit, abc}},
      {"s", "", 2, {unicode, key_hit}},
      {std::nullopt, "abc", 10, {other_scope, abc}},
      {std::nullopt, "", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(store->search(c.scope, c.query, c.limit).value()), c.expected)
        << c.scope.value_or("<none>") << " / " << c.query;
  }
}

TEST_F(MemoryStoreTest, OpenFailures) {
  {
    auto store = MemoryStore::open(db, "right");
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->put("s", "k", "v").has_value());
  }
  // The snapshot is taken after the first store closed at the end of the block, so the wrong-key
  // open is compared against settled bytes.
  const std::string before = read_all(db);
  auto wrong = MemoryStore::open(db, "wrong");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "database error: file is not a database");
  EXPECT_EQ(read_all(db), before);

  auto missing_dir = tmp / "no-such-dir" / "m.db";
  auto no_dir = MemoryStore::open(missing_dir, "k");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().to_string(), "database error: unable to open database file: " + missing_dir.string());

  // An empty passphrase is refused before any file is made.
  auto empty = MemoryStore::open(tmp / "empty-key.db", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, vakri_memory::MemoryError::Kind::Database);
  EXPECT_FALSE(fs::exists(tmp / "empty-key.db"));

  // A path holding a NUL byte fails as a database error.
  auto nul = MemoryStore::open(std::string("a\0b", 3), "k");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, vakri_memory::MemoryError::Kind::Database);
}

TEST_F(MemoryStoreTest, RowOfWrongTypeFailsTheWholeRead) {
  auto store = MemoryStore::open(db, "key");
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->put("s", "good", "text").has_value());
  {
    // Another writer that stores a blob where the vault keeps text.
    sqlite3* raw = nullptr;
    // Opens the same file through a separate raw connection of the codec, independent of the
    // store.
    ASSERT_EQ(sqlcipher_codec::open(db.string(), &raw, SQLITE_OPEN_READWRITE), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA key='key'; INSERT INTO memory_entries (scope, entry_key, payload, created_at) "
                           "VALUES ('s', 'bad', x'3432', 'x')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto listed = store->list("s", 10);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().to_string(), "database error: Invalid column type Blob at index: 3, name: payload");
  // The failing list does not break the store: a read that returns only the good row still
  // succeeds.
  EXPECT_TRUE(store->get_latest("s", "good").value().has_value());
}

TEST(MemoryJson, MemberOrderAndLayout) {
  MemoryEntry e{7, "s", "k", "line\n\"q\" é", "2025-06-01T10:00:00Z"};
  // Newlines and quotes are escaped while é stays as raw UTF-8.
  EXPECT_EQ(vakri_memory::to_json_pretty(e),
            "{\n  \"id\": 7,\n  \"scope\": \"s\",\n  \"entry_key\": \"k\",\n  \"payload\": \"line\\n\\\"q\\\" é\",\n"
            "  \"created_at\": \"2025-06-01T10:00:00Z\"\n}");
  EXPECT_EQ(vakri_memory::to_json_pretty(std::vector<MemoryEntry>{}), "[]");
  // Inside an array each object opens at two spaces and its members sit at four.
  EXPECT_EQ(vakri_memory::to_json_pretty(std::vector<MemoryEntry>{e, e}).substr(0, 9), "[\n  {\n   ");
}

}  // namespace
