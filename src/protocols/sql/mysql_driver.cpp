// MySQL and MariaDB through MariaDB Connector/C. Times are exchanged in UTC: the session's time
// zone is set to +00:00 and a time parameter is bound as a DATETIME with its milliseconds. The
// library blocks; its read and write time-outs bound every statement.
#include <errmsg.h>
#include <mysql.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "protocols/sql/drivers.hpp"

namespace tarveloquin::protocols::sql {
namespace {

bool LostCode(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONN_HOST_ERROR ||
         code == CR_CONNECTION_ERROR;
}

// The library gives a time-out only as the system error in its text ("... (110)", "..., system
// error: 110") of a failed or lost connection.
bool TimedOut(unsigned code, std::string_view text) {
  if (!LostCode(code) && code != CR_SERVER_LOST_EXTENDED) return false;
  std::string errnoText = std::to_string(ETIMEDOUT);
  return text.ends_with("(" + errnoText + ")") ||
         text.find("system error: " + errnoText) != std::string_view::npos;
}

// The library's error as ours, marked as a time-out when it was one.
base::Error LibraryError(unsigned code, const char* text) {
  std::string message = std::string("mysql: ") + text;
  return base::Error(std::move(message), TimedOut(code, text) ? &base::kTimeout : nullptr);
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// The parameters of one execution, kept alive while the library reads them.
class Bound {
 public:
  explicit Bound(std::span<const Arg> args) : binds_(args.size()), times_(args.size()) {
    // Both vectors are value-initialised: every field starts at zero.
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      const Arg& a = args[i];
      if (const auto* d = std::get_if<double>(&a)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(d);
      } else if (const auto* s = std::get_if<std::string>(&a)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
      } else if (const auto* t = std::get_if<base::Time>(&a)) {
        base::Time::Civil c = t->Utc().Fields();
        MYSQL_TIME& m = times_[i];
        m.year = static_cast<unsigned>(c.year);
        m.month = static_cast<unsigned>(c.month);
        m.day = static_cast<unsigned>(c.day);
        m.hour = static_cast<unsigned>(c.hour);
        m.minute = static_cast<unsigned>(c.minute);
        m.second = static_cast<unsigned>(c.second);
        m.second_part = static_cast<unsigned long>(t->Nanosecond() / 1'000'000) * 1000;
        m.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &m;
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
  }
  MYSQL_BIND* Get() { return binds_.empty() ? nullptr : binds_.data(); }

 private:
  std::vector<MYSQL_BIND> binds_;
  std::vector<MYSQL_TIME> times_;
};

class MysqlConn final : public Conn {
 public:
  explicit MysqlConn(MYSQL* db) : db_(db) {}
  ~MysqlConn() override { mysql_close(db_); }

  base::Status Ping(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (mysql_ping(db_) != 0) return base::Fail(Failure());
    return {};
  }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto stmt = Prepare(sql);
    if (!stmt) return base::Fail(std::move(stmt.error()));
    if (auto st = Execute(stmt->get(), args); !st) return base::Fail(std::move(st.error()));
    return static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt->get()));
  }

  base::Result<std::int64_t> QueryInt64(const base::Context& ctx, std::string_view sql) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return base::Fail(Failure());
    MYSQL_RES* res = mysql_store_result(db_);
    if (res == nullptr) return base::Fail(Failure());
    MYSQL_ROW row = mysql_fetch_row(res);
    std::optional<std::int64_t> value;
    if (row != nullptr && row[0] != nullptr) value = std::strtoll(row[0], nullptr, 10);
    mysql_free_result(res);
    if (!value) return base::Fail("sql: no rows in result set");
    return *value;
  }

  base::Status ExecBatch(const base::Context& ctx, std::string_view sql,
                         std::span<const ArgRow> rows) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (auto st = Query("START TRANSACTION"); !st) return st;
    auto fail = [&](base::Error err) -> base::Status {
      if (!broken_) (void)Query("ROLLBACK");
      return base::Fail(std::move(err));
    };
    auto stmt = Prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    for (const ArgRow& row : rows) {
      if (auto err = ctx.Err()) return fail(*err);
      if (auto st = Execute(stmt->get(), row); !st) return fail(std::move(st.error()));
    }
    if (auto st = Query("COMMIT"); !st) return fail(std::move(st.error()));
    return {};
  }

  bool Broken() const override { return broken_; }

 private:
  base::Error Failure() {
    if (LostCode(mysql_errno(db_))) broken_ = true;
    return LibraryError(mysql_errno(db_), mysql_error(db_));
  }
  base::Error StmtFailure(MYSQL_STMT* s) {
    if (LostCode(mysql_stmt_errno(s))) broken_ = true;
    return LibraryError(mysql_stmt_errno(s), mysql_stmt_error(s));
  }

  base::Status Query(std::string_view sql) {
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return base::Fail(Failure());
    return {};
  }

  base::Result<StmtPtr> Prepare(std::string_view sql) {
    StmtPtr stmt(mysql_stmt_init(db_));
    if (!stmt) return base::Fail(Failure());
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
      return base::Fail(StmtFailure(stmt.get()));
    }
    return stmt;
  }

  base::Status Execute(MYSQL_STMT* stmt, std::span<const Arg> args) {
    Bound bound(args);
    if (!args.empty() && mysql_stmt_bind_param(stmt, bound.Get()) != 0) {
      return base::Fail(StmtFailure(stmt));
    }
    if (mysql_stmt_execute(stmt) != 0) return base::Fail(StmtFailure(stmt));
    return {};
  }

  MYSQL* db_;
  bool broken_ = false;
};

}  // namespace

Connector MysqlConnector(ServerSettings settings) {
  return [settings = std::move(settings)](
             const base::Context& ctx) -> base::Result<std::unique_ptr<Conn>> {
    if (auto err = ctx.Err()) return base::Fail(*err);
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) return base::Fail("mysql: out of memory");
    unsigned timeout = static_cast<unsigned>(settings.connectTimeoutSec);
    mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(db, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_optionsv(db, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // "localhost" would otherwise mean the server's local socket: the setting names a TCP address.
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_optionsv(db, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    std::string ca;
    if (settings.tls != "disable") {
      my_bool on = 1;
      my_bool verify = settings.tls == "verify" ? 1 : 0;
      mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
      if (verify != 0) {
        ca = TrustedCaFile();
        if (!ca.empty()) mysql_optionsv(db, MYSQL_OPT_SSL_CA, ca.c_str());
      }
    }
    const char* user = settings.username.empty() ? nullptr : settings.username.c_str();
    if (mysql_real_connect(db, settings.host.c_str(), user, settings.password.c_str(),
                           settings.database.c_str(), static_cast<unsigned>(settings.port), nullptr,
                           0) == nullptr) {
      base::Error err = LibraryError(mysql_errno(db), mysql_error(db));
      mysql_close(db);
      return base::Fail(std::move(err));
    }
    return std::unique_ptr<Conn>(new MysqlConn(db));
  };
}

}  // namespace tarveloquin::protocols::sql
