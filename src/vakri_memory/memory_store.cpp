#include "vakri_memory/memory_store.h"

#include <sqlite3.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/secret.h"
#include "base/utf8.h"
#include "sqlcipher_codec/codec.h"

namespace vakri_memory {

namespace {

constexpr char LOCK_POISONED[] = "database connection lock poisoned";
constexpr char EMPTY_KEY[] = "an empty key is refused: the database would be stored unencrypted";

constexpr char SCHEMA[] = R"sql(
CREATE TABLE IF NOT EXISTS memory_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scope TEXT NOT NULL,
    entry_key TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memory_scope_key
    ON memory_entries(scope, entry_key);
CREATE INDEX IF NOT EXISTS idx_memory_created_at
    ON memory_entries(created_at);
)sql";

// Newest first means insertion order reversed. The row id grows with every
// insert and is never reused (AUTOINCREMENT); created_at cannot serve, since
// its variable-length fraction sorts "…:00Z" after "…:00.5Z" and ".5Z"
// after ".55Z", and the clock may step backwards.
constexpr char INSERT[] =
    "INSERT INTO memory_entries (scope, entry_key, payload, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4)";
constexpr char GET_LATEST[] =
    "SELECT id, scope, entry_key, payload, created_at\n"
    "FROM memory_entries\n"
    "WHERE scope = ?1 AND entry_key = ?2\n"
    "ORDER BY id DESC\n"
    "LIMIT 1";
constexpr char LIST_SCOPE[] =
    "SELECT id, scope, entry_key, payload, created_at\n"
    "FROM memory_entries\n"
    "WHERE scope = ?1\n"
    "ORDER BY id DESC\n"
    "LIMIT ?2";
constexpr char LIST_ALL[] =
    "SELECT id, scope, entry_key, payload, created_at\n"
    "FROM memory_entries\n"
    "ORDER BY id DESC\n"
    "LIMIT ?1";
constexpr char SEARCH_SCOPE[] =
    "SELECT id, scope, entry_key, payload, created_at\n"
    "FROM memory_entries\n"
    "WHERE scope = ?1 AND (entry_key LIKE ?2 OR payload LIKE ?2)\n"
    "ORDER BY id DESC\n"
    "LIMIT ?3";
constexpr char SEARCH_ALL[] =
    "SELECT id, scope, entry_key, payload, created_at\n"
    "FROM memory_entries\n"
    "WHERE entry_key LIKE ?1 OR payload LIKE ?1\n"
    "ORDER BY id DESC\n"
    "LIMIT ?2";
constexpr char DELETE[] = "DELETE FROM memory_entries WHERE scope = ?1 AND entry_key = ?2";

MemoryError database_error(std::string message) { return {MemoryError::Kind::Database, std::move(message)}; }
MemoryError database_error(sqlite3* db) { return database_error(sqlite3_errmsg(db)); }

// A bound parameter: text or integer.
struct Param {
  const std::string* text = nullptr;
  std::int64_t integer = 0;
  Param(const std::string& t) : text(&t) {}  // NOLINT: parameters read naturally
  Param(std::int64_t i) : integer(i) {}      // NOLINT
};

class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::initializer_list<Param> params) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      error_ = database_error(db);
      return;
    }
    int i = 1;
    for (const auto& p : params) {
      int rc = p.text ? sqlite3_bind_text(st_, i, p.text->data(), static_cast<int>(p.text->size()), SQLITE_STATIC)
                      : sqlite3_bind_int64(st_, i, p.integer);
      if (rc != SQLITE_OK) {
        error_ = database_error(db);
        return;
      }
      ++i;
    }
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs to completion, mapping every row; no partial result on failure.
  Result<std::vector<MemoryEntry>> rows() {
    if (error_) return tl::unexpected(*error_);
    std::vector<MemoryEntry> out;
    for (;;) {
      int rc = sqlite3_step(st_);
      if (rc == SQLITE_DONE) return out;
      if (rc != SQLITE_ROW) return tl::unexpected(database_error(db_));
      auto entry = map_row();
      if (!entry) return tl::unexpected(entry.error());
      out.push_back(std::move(*entry));
    }
  }

  Result<void> run() {
    if (error_) return tl::unexpected(*error_);
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return tl::unexpected(database_error(db_));
    return {};
  }

 private:
  Result<MemoryEntry> map_row() {
    static const char* const names[] = {"id", "scope", "entry_key", "payload", "created_at"};
    static const char* const types[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    auto wrong_type = [&](int i) {
      return tl::unexpected(database_error(fmt::format("Invalid column type {} at index: {}, name: {}",
                                                       types[sqlite3_column_type(st_, i)], i, names[i])));
    };
    MemoryEntry e;
    if (sqlite3_column_type(st_, 0) != SQLITE_INTEGER) return wrong_type(0);
    e.id = sqlite3_column_int64(st_, 0);
    std::string* texts[] = {&e.scope, &e.entry_key, &e.payload, &e.created_at};
    for (int i = 1; i <= 4; ++i) {
      if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return wrong_type(i);
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
      texts[i - 1]->assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
    }
    return e;
  }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  std::optional<MemoryError> error_;
};

nlohmann::ordered_json entry_json(const MemoryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["scope"] = e.scope;
  j["entry_key"] = e.entry_key;
  j["payload"] = e.payload;
  j["created_at"] = e.created_at;
  return j;
}

std::string pretty(const nlohmann::ordered_json& j) {
  // Text written by other programs may hold invalid UTF-8; show it replaced
  // rather than failing the whole answer.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string MemoryError::to_string() const {
  switch (kind) {
    case Kind::Database:
      return "database error: " + message;
    case Kind::TimeFormat:
      return "time formatting error: " + message;
    case Kind::LockPoisoned:
      return LOCK_POISONED;
  }
  return message;
}

Result<std::string> format_created_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999)
    return tl::unexpected(MemoryError{MemoryError::Kind::TimeFormat,
                                      fmt::format("year {} cannot be written with four digits", year)});
  hh_mm_ss hms{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  auto nanos = hms.subseconds().count();
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::string to_json_pretty(const MemoryEntry& entry) { return pretty(entry_json(entry)); }

std::string to_json_pretty(const std::vector<MemoryEntry>& entries) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) arr.push_back(entry_json(e));
  return pretty(arr);
}

struct MemoryStore::Impl {
  sqlite3* db = nullptr;
  Clock clock;
  mutable std::mutex mutex;
  mutable bool poisoned = false;

  ~Impl() { sqlite3_close(db); }

  // Runs f under the lock. The broken mark is set while f runs and cleared
  // when it returns, so an exception out of f leaves the store refusing.
  template <class F>
  auto locked(F&& f) const -> decltype(f()) {
    std::lock_guard lock(mutex);
    if (poisoned) return tl::unexpected(MemoryError{MemoryError::Kind::LockPoisoned, {}});
    poisoned = true;
    auto result = f();
    poisoned = false;
    return result;
  }
};

MemoryStore::MemoryStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemoryStore::MemoryStore(MemoryStore&&) noexcept = default;
MemoryStore& MemoryStore::operator=(MemoryStore&&) noexcept = default;
MemoryStore::~MemoryStore() = default;

Result<MemoryStore> MemoryStore::open(const std::filesystem::path& path, std::string_view key, Clock clock) {
  const std::string& p = path.native();
  if (auto nul = p.find('\0'); nul != std::string::npos)
    return tl::unexpected(database_error(fmt::format("nul byte found in provided data at position: {}", nul)));
  if (!base::is_valid_utf8(p)) return tl::unexpected(database_error(fmt::format("Invalid path: {}", path.string())));
  // Refused before the file is touched: an empty key would leave the vault
  // in the clear.
  if (key.empty()) return tl::unexpected(database_error(EMPTY_KEY));

  auto impl = std::make_unique<Impl>();
  impl->clock = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  int rc = sqlcipher_codec::open(p, &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (rc != SQLITE_OK) {
    std::string message = impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
    if (rc == SQLITE_CANTOPEN) message += ": " + p;
    return tl::unexpected(database_error(message));
  }
  sqlite3_busy_timeout(impl->db, 5000);

  auto exec = [&](const char* sql) -> Result<void> {
    char* err = nullptr;
    if (sqlite3_exec(impl->db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : sqlite3_errmsg(impl->db);
      sqlite3_free(err);
      return tl::unexpected(database_error(message));
    }
    return {};
  };
  std::string pragma = "PRAGMA key='";
  for (char c : key) {
    if (c == '\'') pragma += '\'';
    pragma += c;
  }
  pragma += "'";
  auto keyed = exec(pragma.c_str());
  base::secure_zero(pragma.data(), pragma.size());
  if (!keyed) return tl::unexpected(keyed.error());
  if (auto r = exec("PRAGMA cipher_compatibility=4"); !r) return tl::unexpected(r.error());
  if (auto r = exec("PRAGMA foreign_keys='ON'"); !r) return tl::unexpected(r.error());
  if (auto r = exec(SCHEMA); !r) return tl::unexpected(r.error());
  return MemoryStore(std::move(impl));
}

Result<std::int64_t> MemoryStore::put(const std::string& scope, const std::string& entry_key,
                                      const std::string& payload) const {
  auto created_at = format_created_at(impl_->clock());
  if (!created_at) return tl::unexpected(created_at.error());
  return impl_->locked([&]() -> Result<std::int64_t> {
    Statement st(impl_->db, INSERT, {scope, entry_key, payload, *created_at});
    if (auto r = st.run(); !r) return tl::unexpected(r.error());
    return sqlite3_last_insert_rowid(impl_->db);
  });
}

Result<std::optional<MemoryEntry>> MemoryStore::get_latest(const std::string& scope,
                                                           const std::string& entry_key) const {
  return impl_->locked([&]() -> Result<std::optional<MemoryEntry>> {
    auto rows = Statement(impl_->db, GET_LATEST, {scope, entry_key}).rows();
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  });
}

Result<std::vector<MemoryEntry>> MemoryStore::list(const std::optional<std::string>& scope, std::int64_t limit) const {
  return impl_->locked([&] {
    return scope ? Statement(impl_->db, LIST_SCOPE, {*scope, limit}).rows()
                 : Statement(impl_->db, LIST_ALL, {limit}).rows();
  });
}

Result<std::vector<MemoryEntry>> MemoryStore::search(const std::optional<std::string>& scope,
                                                     const std::string& query, std::int64_t limit) const {
  const std::string pattern = fmt::format("%{}%", query);
  return impl_->locked([&] {
    return scope ? Statement(impl_->db, SEARCH_SCOPE, {*scope, pattern, limit}).rows()
                 : Statement(impl_->db, SEARCH_ALL, {pattern, limit}).rows();
  });
}

Result<std::uint64_t> MemoryStore::delete_entries(const std::string& scope, const std::string& entry_key) const {
  return impl_->locked([&]() -> Result<std::uint64_t> {
    Statement st(impl_->db, DELETE, {scope, entry_key});
    if (auto r = st.run(); !r) return tl::unexpected(r.error());
    return static_cast<std::uint64_t>(sqlite3_changes64(impl_->db));
  });
}

}  // namespace vakri_memory
