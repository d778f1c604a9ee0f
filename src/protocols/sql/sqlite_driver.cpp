// SQLite history files through our own SQLite layer.
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "protocols/sql/drivers.hpp"
#include "sqlite/sqlite.hpp"

namespace tarveloquin::protocols::sql {
namespace {

void BindArgs(sqlite::Statement& st, std::span<const Arg> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    int n = static_cast<int>(i) + 1;
    const Arg& a = args[i];
    if (const auto* d = std::get_if<double>(&a)) {
      st.Bind(n, *d);
    } else if (const auto* s = std::get_if<std::string>(&a)) {
      st.Bind(n, std::string_view(*s));
    } else if (const auto* t = std::get_if<base::Time>(&a)) {
      st.Bind(n, std::string_view(base::FormatRfc3339MilliUtc(*t)));
    } else {
      st.BindNull(n);
    }
  }
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}

  base::Status Ping(const base::Context&) override { return db_->Exec("SELECT 1"); }

  base::Result<std::int64_t> Exec(const base::Context&, std::string_view sql,
                                  std::span<const Arg> args) override {
    auto st = db_->Prepare(sql);
    if (!st) return base::Fail(std::move(st.error()));
    BindArgs(*st, args);
    if (auto r = st->Run(); !r) return base::Fail(std::move(r.error()));
    return db_->Changes();
  }

  base::Result<std::int64_t> QueryInt64(const base::Context&, std::string_view sql) override {
    auto st = db_->Prepare(sql);
    if (!st) return base::Fail(std::move(st.error()));
    auto row = st->Step();
    if (!row) return base::Fail(std::move(row.error()));
    if (!*row) return base::Fail("sql: no rows in result set");
    return st->Int64(0);
  }

  base::Status ExecBatch(const base::Context&, std::string_view sql,
                         std::span<const ArgRow> rows) override {
    auto tx = sqlite::Transaction::Begin(*db_);
    if (!tx) return base::Fail(std::move(tx.error()));
    auto st = db_->Prepare(sql);
    if (!st) return base::Fail(std::move(st.error()));
    for (const ArgRow& row : rows) {
      BindArgs(*st, row);
      if (auto r = st->Run(); !r) return base::Fail(std::move(r.error()));  // rolled back
      st->Reset();
    }
    return tx->Commit();
  }

  bool Broken() const override { return false; }

 private:
  std::unique_ptr<sqlite::Database> db_;
};

}  // namespace

Connector SqliteConnector(std::string path) {
  return [path = std::move(path)](const base::Context&) -> base::Result<std::unique_ptr<Conn>> {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
      if (auto st = base::MakeDirs(parent); !st) return base::Fail(std::move(st.error()));
    }
    auto db = sqlite::Database::Open(
        path, {.busyTimeout = std::chrono::milliseconds(5000), .wal = true, .foreignKeys = false});
    if (!db) return base::Fail(std::move(db.error()));
    return std::unique_ptr<Conn>(new SqliteConn(std::move(*db)));
  };
}

}  // namespace tarveloquin::protocols::sql
