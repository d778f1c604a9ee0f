// A small RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters only (nothing from outside is ever pasted into SQL text), and scoped transactions.
//
// A Database is not safe for use by several threads at once; owners serialise access (the
// configuration store holds one lock around each statement or transaction).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarveloquin::sqlite {

// Kind of an error reported when a statement found the database busy or locked.
inline constexpr base::ErrorKind kBusy{"database busy"};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as SQLite numbers them.
  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, double value);
  Statement& BindNull(int index);

  // Runs the statement one step: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Runs a statement that returns no rows to the end.
  base::Status Run();
  void Reset();

  std::int64_t Int64(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  struct Options {
    std::chrono::milliseconds busyTimeout{5000};
    bool wal = true;
    bool foreignKeys = true;
  };

  // Opens or creates the database file with the options applied.
  static base::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path,
                                                      const Options& options);
  static base::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path) {
    return Open(path, Options{});
  }
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL text of our own (schema, pragmas); never text that holds outside input.
  base::Status Exec(const char* sql);
  base::Result<Statement> Prepare(std::string_view sql);

  std::int64_t LastInsertRowId() const;
  int Changes() const;

  // The error SQLite reports for the last call on this connection.
  base::Error LastError(std::string_view what = {}) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Begins a transaction (BEGIN IMMEDIATE, so the write lock is taken up front and a busy database
// is waited for at the start); rolls it back at destruction unless committed.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  base::Status Commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace tarveloquin::sqlite
