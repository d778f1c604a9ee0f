#include "sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace tarveloquin::sqlite {
namespace {

base::Error ErrorOf(sqlite3* db, int rc, std::string_view what) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return base::Error(text, &kBusy);
  return base::Error(text);
}

}  // namespace

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer; an empty view without data is still an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(ErrorOf(db_, rc, {}));
}

base::Status Statement::Run() {
  while (true) {
    auto r = Step();
    if (!r) return base::Fail(r.error());
    if (!*r) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }
bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

base::Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path,
                                                       const Options& options) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorOf(raw, rc, "open " + path.string());
    sqlite3_close(raw);
    return base::Fail(err);
  }
  std::unique_ptr<Database> db(new Database(raw));
  sqlite3_busy_timeout(raw, static_cast<int>(options.busyTimeout.count()));
  if (options.wal) {
    if (auto st = db->Exec("PRAGMA journal_mode=WAL"); !st) return base::Fail(st.error());
  }
  if (options.foreignKeys) {
    if (auto st = db->Exec("PRAGMA foreign_keys=ON"); !st) return base::Fail(st.error());
  }
  return db;
}

Database::~Database() { sqlite3_close_v2(db_); }

base::Status Database::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorOf(db_, rc, {});
    sqlite3_free(msg);
    return base::Fail(err);
  }
  return {};
}

base::Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorOf(db_, rc, {}));
  return Statement(db_, stmt);
}

std::int64_t Database::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int Database::Changes() const { return sqlite3_changes(db_); }

base::Error Database::LastError(std::string_view what) const {
  return ErrorOf(db_, sqlite3_extended_errcode(db_), what);
}

base::Result<Transaction> Transaction::Begin(Database& db) {
  if (auto st = db.Exec("BEGIN IMMEDIATE"); !st) return base::Fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->Exec("ROLLBACK");
}

base::Status Transaction::Commit() {
  Database* db = db_;
  db_ = nullptr;
  if (auto st = db->Exec("COMMIT"); !st) {
    (void)db->Exec("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace tarveloquin::sqlite
