/*
 * Stores credential records and pinned issuer subjects in an encrypted SQLite database opened
 * through sqlcipher_codec. open keys the connection before any other statement, sets cipher
 * compatibility 4 and creates both tables if they are absent. It then hands the connection to a
 * CredentialStore that closes it on destruction. Every method holds lock_ for its database work,
 * prepares a Statement, binds parameters in ?1..?n order and steps it. row_to_record maps the
 * eight RECORD_COLUMNS positions onto CredentialRecord fields. pin_subject inserts and reads back
 * inside one transaction, so the first subject pinned for an issuer and email stays.
 */
#include "vakri_credential/sqlcipher_store.h"

#include <sqlite3.h>

#include <chrono>
#include <variant>

#include "sqlcipher_codec/codec.h"

namespace vakri_credential {

namespace {

// The index covers the three equality columns and expires_at that FIND_VALID filters on.
constexpr const char* SCHEMA_CREDENTIALS =
    "CREATE TABLE IF NOT EXISTS credentials (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    agent_did TEXT NOT NULL,\n"
    "    issuer TEXT NOT NULL,\n"
    "    credential_type TEXT NOT NULL,\n"
    "    format TEXT NOT NULL,\n"
    "    raw TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    expires_at INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_credentials_valid\n"
    "    ON credentials(agent_did, issuer, credential_type, expires_at);";
// The primary key allows one subject per issuer and normalised email; PIN_INSERT relies on it to
// keep the first subject.
constexpr const char* SCHEMA_SUBJECTS =
    "CREATE TABLE IF NOT EXISTS issuer_subjects (\n"
    "    issuer TEXT NOT NULL,\n"
    "    email TEXT NOT NULL,\n"
    "    subject TEXT NOT NULL,\n"
    "    pinned_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (issuer, email)\n"
    ");";

// The column order must match the indices row_to_record reads: 0 to 5 are text, 6 is created_at
// and 7 is expires_at.
#define RECORD_COLUMNS "id, agent_did, issuer, credential_type, format, raw, created_at, expires_at FROM credentials"
constexpr const char* GET = "SELECT " RECORD_COLUMNS " WHERE id = ?1";
constexpr const char* LIST = "SELECT " RECORD_COLUMNS " ORDER BY created_at DESC";
// A NULL expires_at never expires. Otherwise it must be strictly after now, so a credential
// expiring exactly at now is left out. Rows come newest first.
constexpr const char* FIND_VALID =
    "SELECT " RECORD_COLUMNS
    "\n             WHERE agent_did = ?1 AND issuer = ?2 AND credential_type = ?3\n"
    "               AND (expires_at IS NULL OR expires_at > ?4)\n"
    "             ORDER BY created_at DESC";
// A record with an existing id replaces the old row rather than failing.
constexpr const char* PUT =
    "INSERT OR REPLACE INTO credentials\n"
    "                (id, agent_did, issuer, credential_type, format, raw, created_at, expires_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* DELETE = "DELETE FROM credentials WHERE id = ?1";
// If the issuer and email are already pinned, the insert does nothing and the old subject stays.
constexpr const char* PIN_INSERT =
    "INSERT OR IGNORE INTO issuer_subjects (issuer, email, subject, pinned_at)\n"
    "             VALUES (?1, ?2, ?3, ?4)";
constexpr const char* PIN_SELECT = "SELECT subject FROM issuer_subjects WHERE issuer = ?1 AND email = ?2";

using Param = std::variant<std::nullptr_t, std::string_view, std::int64_t>;

// Uses the connection's most recent error message.
CredentialError db_error(sqlite3* db) { return CredentialError::storage(sqlite3_errmsg(db)); }

// One prepared statement, finalised on every path.
class Statement {
 public:
  // A failed prepare is kept in rc_ and reported by the first bind or step, so callers only check
  // those results.
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  // sqlite3_finalize accepts a null statement, so this also runs after a failed prepare.
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters bind to ?1, ?2 and so on in list order. The first failing bind stops the loop and
  // returns the connection's error.
  VaultResult<void> bind(std::initializer_list<Param> params) {
    if (rc_ != SQLITE_OK) return tl::unexpected(db_error(db_));
    int i = 1;
    for (const auto& p : params) {
      int rc = SQLITE_OK;
      // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed strings need not outlive the
      // call.
      if (std::holds_alternative<std::nullptr_t>(p)) rc = sqlite3_bind_null(st_, i);
      else if (const auto* s = std::get_if<std::string_view>(&p))
        rc = sqlite3_bind_text(st_, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else rc = sqlite3_bind_int64(st_, i, std::get<std::int64_t>(p));
      if (rc != SQLITE_OK) return tl::unexpected(db_error(db_));
      ++i;
    }
    return {};
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  VaultResult<bool> step() {
    if (rc_ != SQLITE_OK) return tl::unexpected(db_error(db_));
    int rc = sqlite3_step(st_);
    // true means a row is ready to read through get(); false means the statement has finished.
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(db_error(db_));
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

VaultResult<std::string> text_column(sqlite3_stmt* st, int i) {
  // Only a TEXT value is accepted; NULL or any other type is a storage error that names the
  // column.
  if (sqlite3_column_type(st, i) != SQLITE_TEXT)
    return tl::unexpected(CredentialError::storage("Invalid column type at index: " + std::to_string(i)));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  // The byte count is used rather than a terminator, so embedded NUL bytes are kept.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

VaultResult<CredentialRecord> row_to_record(sqlite3_stmt* st) {
  CredentialRecord r;
  std::string* texts[] = {&r.id, &r.agent_did, &r.issuer, &r.credential_type, &r.format, &r.raw};
  for (int i = 0; i < 6; ++i) {
    auto t = text_column(st, i);
    if (!t) return tl::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  if (sqlite3_column_type(st, 6) != SQLITE_INTEGER)
    return tl::unexpected(CredentialError::storage("Invalid column type at index: 6"));
  r.created_at = sqlite3_column_int64(st, 6);
  int t7 = sqlite3_column_type(st, 7);
  // NULL gives an empty expires_at and an integer is stored; any other type is an error.
  if (t7 == SQLITE_INTEGER) r.expires_at = sqlite3_column_int64(st, 7);
  else if (t7 != SQLITE_NULL) return tl::unexpected(CredentialError::storage("Invalid column type at index: 7"));
  return r;
}

// Collects rows until SQLITE_DONE; any error discards the rows read so far.
VaultResult<std::vector<CredentialRecord>> all_rows(Statement& st) {
  std::vector<CredentialRecord> out;
  while (true) {
    auto more = st.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    auto r = row_to_record(st.get());
    if (!r) return tl::unexpected(r.error());
    out.push_back(std::move(*r));
  }
}

VaultResult<void> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // Prefers the message sqlite3_exec allocated and falls back to the connection's; sqlite3_free
    // accepts a null pointer.
    std::string message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return tl::unexpected(CredentialError::storage(message));
  }
  return {};
}

}  // namespace

VaultResult<std::unique_ptr<CredentialStore>> CredentialStore::open(const std::filesystem::path& path,
                                                                    const base::SecretString& key) {
  // An empty key would leave the credentials in the clear: refuse it
  // before the file is touched.
  if (key.empty()) return tl::unexpected(CredentialError::storage("the database key is empty"));
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection without SQLite's own locking; every method takes lock_ before
  // using db_.
  int rc = sqlcipher_codec::open(path.string(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  // Every failure after this point closes the connection; sqlite3_close accepts a null handle.
  auto fail = [&](CredentialError e) -> VaultResult<std::unique_ptr<CredentialStore>> {
    sqlite3_close(db);
    return tl::unexpected(std::move(e));
  };
  // Without a handle there is no connection message, so the result code's text is used.
  if (rc != SQLITE_OK) return fail(db ? db_error(db) : CredentialError::storage(sqlite3_errstr(rc)));
  // Waits up to 5000 ms for a lock held by another connection before returning a busy error.
  sqlite3_busy_timeout(db, 5000);
  // The key goes in as an SQL string literal, quotes doubled; the statement
  // text is wiped as soon as it has run.
  std::string pragma = "PRAGMA key='";
  for (char c : key.expose()) {
    pragma.push_back(c);
    if (c == '\'') pragma.push_back('\'');
  }
  pragma += "'";
  auto keyed = exec(db, pragma.c_str());
  base::secure_zero(pragma.data(), pragma.size());
  if (!keyed) return fail(keyed.error());
  // The key and compatibility settings both run before the schema statements.
  if (auto r = exec(db, "PRAGMA cipher_compatibility=4"); !r) return fail(r.error());
  if (auto r = exec(db, SCHEMA_CREDENTIALS); !r) return fail(r.error());
  if (auto r = exec(db, SCHEMA_SUBJECTS); !r) return fail(r.error());
  // The store takes ownership of db and closes it in its destructor.
  return std::unique_ptr<CredentialStore>(new CredentialStore(db));
}

CredentialStore::~CredentialStore() { sqlite3_close(db_); }

VaultResult<void> CredentialStore::put(const CredentialRecord& r) const {
  std::lock_guard<std::mutex> g(lock_);
  Statement st(db_, PUT);
  // An empty expires_at is stored as NULL, which FIND_VALID treats as never expiring.
  Param expires = r.expires_at ? Param(*r.expires_at) : Param(nullptr);
  if (auto b = st.bind({r.id, r.agent_did, r.issuer, r.credential_type, r.format, r.raw, r.created_at, expires}); !b)
    return b;
  if (auto s = st.step(); !s) return tl::unexpected(s.error());
  return {};
}

VaultResult<std::optional<CredentialRecord>> CredentialStore::get(std::string_view id) const {
  std::lock_guard<std::mutex> g(lock_);
  Statement st(db_, GET);
  if (auto b = st.bind({id}); !b) return tl::unexpected(b.error());
  auto row = st.step();
  if (!row) return tl::unexpected(row.error());
  // A missing id gives an empty optional, not an error. Only the first row is read, and id is the
  // primary key.
  if (!*row) return std::optional<CredentialRecord>{};
  auto r = row_to_record(st.get());
  if (!r) return tl::unexpected(r.error());
  return std::optional<CredentialRecord>(std::move(*r));
}

VaultResult<std::vector<CredentialRecord>> CredentialStore::list() const {
  std::lock_guard<std::mutex> g(lock_);
  Statement st(db_, LIST);
  // LIST has no parameters, but bind still reports a failed prepare.
  if (auto b = st.bind({}); !b) return tl::unexpected(b.error());
  return all_rows(st);
}

VaultResult<bool> CredentialStore::remove(std::string_view id) const {
  std::lock_guard<std::mutex> g(lock_);
  Statement st(db_, DELETE);
  if (auto b = st.bind({id}); !b) return tl::unexpected(b.error());
  if (auto s = st.step(); !s) return tl::unexpected(s.error());
  // false when no row had that id; deleting a missing id is not an error.
  return sqlite3_changes(db_) > 0;
}

VaultResult<std::vector<CredentialRecord>> CredentialStore::find_valid(std::string_view agent_did,
                                                                       std::string_view issuer,
                                                                       std::string_view credential_type,
                                                                       std::int64_t now) const {
  std::lock_guard<std::mutex> g(lock_);
  Statement st(db_, FIND_VALID);
  if (auto b = st.bind({agent_did, issuer, credential_type, now}); !b) return tl::unexpected(b.error());
  return all_rows(st);
}

VaultResult<std::optional<std::string>> CredentialStore::pinned_subject(std::string_view issuer,
                                                                        std::string_view email) const {
  // Both keys are normalised as in pin_subject, so lookups match whatever issuer slash or email
  // case was used.
  std::string i = normalize_pin_issuer(issuer), e = normalize_pin_email(email);
  std::lock_guard<std::mutex> g(lock_);
  Statement st(db_, PIN_SELECT);
  if (auto b = st.bind({i, e}); !b) return tl::unexpected(b.error());
  auto row = st.step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto s = text_column(st.get(), 0);
  if (!s) return tl::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

VaultResult<std::string> CredentialStore::pin_subject(std::string_view issuer, std::string_view email,
                                                      std::string_view subject) const {
  std::string i = normalize_pin_issuer(issuer), e = normalize_pin_email(email);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds since the epoch; a clock set before the epoch gives 0.
  std::int64_t pinned_at = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::lock_guard<std::mutex> g(lock_);
  // IMMEDIATE takes the write lock at once, so another connection cannot pin the same pair between
  // the insert and the read-back.
  if (auto b = exec(db_, "BEGIN IMMEDIATE"); !b) return tl::unexpected(b.error());
  auto body = [&]() -> VaultResult<std::string> {
    {
      // Each statement sits in its own block, so it is finalised before the next step and before
      // COMMIT.
      Statement ins(db_, PIN_INSERT);
      if (auto b = ins.bind({i, e, subject, pinned_at}); !b) return tl::unexpected(b.error());
      if (auto s = ins.step(); !s) return tl::unexpected(s.error());
    }
    std::string result;
    {
      Statement sel(db_, PIN_SELECT);
      if (auto b = sel.bind({i, e}); !b) return tl::unexpected(b.error());
      auto row = sel.step();
      if (!row) return tl::unexpected(row.error());
      // A missing row at this point is reported as a storage error.
      if (!*row) return tl::unexpected(CredentialError::storage("Query returned no rows"));
      auto s = text_column(sel.get(), 0);
      if (!s) return tl::unexpected(s.error());
      result = std::move(*s);
    }
    if (auto c = exec(db_, "COMMIT"); !c) return tl::unexpected(c.error());
    // result is the subject stored for the pair. It differs from subject when an earlier pin
    // exists.
    return result;
  };
  auto r = body();
  // Rolls back only while a transaction is still open, since a failed COMMIT may already have
  // ended it. The rollback result is ignored and the original error is returned.
  if (!r && !sqlite3_get_autocommit(db_)) (void)exec(db_, "ROLLBACK");
  return r;
}

}  // namespace vakri_credential
