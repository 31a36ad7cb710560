// Cost of the encrypted memory vault against plain SQLite.
//
// Each benchmark runs twice, /0 on a plain SQLite file and /1 on the same
// statements through the codec, both with 100,000 entries in the table; the
// ratio of the two times is the price of encryption. Open measures key
// derivation (PBKDF2-HMAC-SHA512, 256,000 rounds), which dominates opening.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "sqlcipher_codec/codec.h"
#include "vakri_memory/memory_store.h"

namespace fs = std::filesystem;

namespace {

// Equals the row count that populate's recursive insert makes. BM_GetLatest draws ids from 1 to
// ENTRIES, and BM_Search scales its item count by it.
constexpr int ENTRIES = 100000;
constexpr char KEY[] = "benchmark key";

// Made on first call and shared by both database files. The atexit handler calls bench_dir again,
// which returns the same static path, and removes the whole directory at exit.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "memory-bench-XXXXXX").string();
    fs::path d = mkdtemp(tmpl.data());
    std::atexit([] { fs::remove_all(bench_dir()); });
    return d;
  }();
  return dir;
}

// Any SQL error prints the statement and message, then aborts, so no benchmark goes on to time a
// broken setup.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::abort();
  }
}

sqlite3* connect(bool encrypted) {
  fs::path path = bench_dir() / (encrypted ? "encrypted.db" : "plain.db");
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = encrypted ? sqlcipher_codec::open(path.string(), &db, flags) : sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) std::abort();
  if (encrypted) {
    exec(db, (std::string("PRAGMA key='") + KEY + "'").c_str());
    exec(db, "PRAGMA cipher_compatibility=4");
  }
  return db;
}

// The vault's schema and 100,000 entries spread over 100 scopes, made once.
void populate(bool encrypted) {
  // Indexed by the bool (0 plain, 1 encrypted). Each file is filled at most once per process, even
  // though every benchmark calls populate.
  static bool done[2] = {false, false};
  if (done[encrypted]) return;
  done[encrypted] = true;
  {
    // Creating through the store gives the exact schema.
    auto path = bench_dir() / (encrypted ? "encrypted.db" : "plain.db");
    // Only the encrypted file is created through MemoryStore. The plain file gets its schema from
    // the CREATE statements below, and IF NOT EXISTS makes them harmless on the encrypted one.
    if (encrypted) {
      auto store = vakri_memory::MemoryStore::open(path, KEY);
      if (!store) std::abort();
    }
  }
  sqlite3* db = connect(encrypted);
  exec(db,
       "CREATE TABLE IF NOT EXISTS memory_entries (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL,"
       " entry_key TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL);"
       "CREATE INDEX IF NOT EXISTS idx_memory_scope_key ON memory_entries(scope, entry_key);"
       "CREATE INDEX IF NOT EXISTS idx_memory_created_at ON memory_entries(created_at);");
  // The CTE yields i = 1 to 100000. Scope is i % 100, so key-250 lands in scope-50. Each payload
  // ends with 60 random bytes as 120 hex characters.
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100000)"
       " INSERT INTO memory_entries (scope, entry_key, payload, created_at)"
       " SELECT 'scope-' || (i % 100), 'key-' || i, 'payload text of entry ' || i || ' ' || hex(randomblob(60)),"
       " '2025-06-01T10:00:00Z' FROM n");
  sqlite3_close(db);
}

// Owns one prepared statement, and a failed prepare aborts. drain steps to the end counting rows,
// then resets so the statement can be rebound and run again.
struct Prepared {
  sqlite3_stmt* st = nullptr;
  Prepared(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  }
  ~Prepared() { sqlite3_finalize(st); }
  int drain() {
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_reset(st);
    return rows;
  }
};

// A fresh connection each iteration, plus a read of the first page, so the encrypted case pays for
// key derivation and decryption every time.
void BM_Open(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  populate(encrypted);
  for (auto _ : state) {
    sqlite3* db = connect(encrypted);
    Prepared first(db, "SELECT count(*) FROM sqlite_master");  // reads (decrypts) page 1
    benchmark::DoNotOptimize(first.drain());
    // Finalized by hand because the connection closes next in this scope. With st null, the
    // destructor's finalize does nothing.
    sqlite3_finalize(first.st);
    first.st = nullptr;
    sqlite3_close(db);
  }
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One put as the command makes it: its own transaction, journal and sync.
void BM_Put(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  populate(encrypted);
  sqlite3* db = connect(encrypted);
  {
    Prepared put(db,
                 "INSERT INTO memory_entries (scope, entry_key, payload, created_at) VALUES ('bench', ?1, "
                 "'a payload of some sixty characters, typical of a short note', '2025-06-01T10:00:00Z')");
    // Keys run put-0, put-1, and so on, so every insert is a distinct row.
    int i = 0;
    for (auto _ : state) {
      std::string key = "put-" + std::to_string(i++);
      // SQLITE_TRANSIENT makes SQLite copy the key, because the string is destroyed at the end of
      // the iteration.
      sqlite3_bind_text(put.st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(put.st) != SQLITE_DONE) std::abort();
      sqlite3_reset(put.st);
    }
  }
  // Deletes the 'bench' rows so later benchmarks see only the 100,000 populated entries.
  exec(db, "DELETE FROM memory_entries WHERE scope = 'bench'");
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_Put)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_GetLatest(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  populate(encrypted);
  sqlite3* db = connect(encrypted);
  {
    Prepared get(db,
                 "SELECT id, scope, entry_key, payload, created_at FROM memory_entries"
                 " WHERE scope = ?1 AND entry_key = ?2 ORDER BY id DESC LIMIT 1");
    // Seed 7 gives the same id sequence for the plain and encrypted runs.
    std::mt19937 rng(7);
    for (auto _ : state) {
      // Draws i from 1 to 100000 and rebuilds the scope as i % 100, the same way populate did, so
      // exactly one row must match; any other count aborts.
      int i = static_cast<int>(rng() % ENTRIES) + 1;
      std::string scope = "scope-" + std::to_string(i % 100), key = "key-" + std::to_string(i);
      sqlite3_bind_text(get.st, 1, scope.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(get.st, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      if (get.drain() != 1) std::abort();
    }
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_GetLatest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A substring scan over all 100,000 rows (no scope), newest ten.
void BM_Search(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  populate(encrypted);
  sqlite3* db = connect(encrypted);
  {
    Prepared search(db,
                    "SELECT id, scope, entry_key, payload, created_at FROM memory_entries"
                    " WHERE entry_key LIKE ?1 OR payload LIKE ?1 ORDER BY id DESC LIMIT 10");
    // The pattern matches no row. The query must test every row and returns none, which is why
    // items are counted as ENTRIES per iteration.
    sqlite3_bind_text(search.st, 1, "%no such text%", -1, SQLITE_STATIC);
    for (auto _ : state) benchmark::DoNotOptimize(search.drain());
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * ENTRIES);
  state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The vault's own put path (timestamp, lock, insert) through MemoryStore.
void BM_StorePut(benchmark::State& state) {
  // Runs first so the encrypted file already holds its rows when MemoryStore opens it with the
  // same key.
  populate(true);
  auto store = vakri_memory::MemoryStore::open(bench_dir() / "encrypted.db", KEY);
  if (!store) std::abort();
  int i = 0;
  for (auto _ : state) {
    if (!store->put("store-bench", "k" + std::to_string(i++), "payload")) std::abort();
  }
  (void)store->delete_entries("store-bench", "k0");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePut)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
