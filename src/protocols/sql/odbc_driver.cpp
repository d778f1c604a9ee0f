// SQL Server through unixODBC and FreeTDS. Statements are written with "@pN" placeholders and
// handed to ODBC with "?" in their place; times are bound as timestamps with milliseconds.
#include <openssl/x509.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <filesystem>

#include "protocols/sql/drivers.hpp"

namespace tarveloquin::protocols::sql {
namespace {

constexpr const char* kFreeTdsDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, bool& lost) {
  std::string out;
  SQLCHAR state[6] = {};
  SQLCHAR text[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1;
       SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len) == SQL_SUCCESS;
       ++i) {
    if (!out.empty()) out += "; ";
    out += reinterpret_cast<const char*>(text);
    // Class 08 is a connection failure.
    if (state[0] == '0' && state[1] == '8') lost = true;
  }
  return "sqlserver: " + (out.empty() ? std::string("unknown ODBC error") : out);
}

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

class OdbcConn final : public Conn {
 public:
  OdbcConn(SQLHENV env, SQLHDBC dbc) : env_(env), dbc_(dbc) {}
  ~OdbcConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  base::Status Ping(const base::Context& ctx) override {
    auto r = QueryInt64(ctx, "SELECT 1");
    if (!r) return base::Fail(std::move(r.error()));
    return {};
  }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    Stmt st(dbc_);
    if (!Ok(st.rc)) return base::Fail(Failure(SQL_HANDLE_DBC, dbc_));
    std::string text = OdbcPlaceholders(sql);
    if (!Ok(SQLPrepare(st.h, Text(text), SQL_NTS)))
      return base::Fail(Failure(SQL_HANDLE_STMT, st.h));
    Params p;
    if (auto s = p.Bind(st.h, args, *this); !s) return base::Fail(std::move(s.error()));
    SQLRETURN rc = SQLExecute(st.h);
    if (!Ok(rc) && rc != SQL_NO_DATA) return base::Fail(Failure(SQL_HANDLE_STMT, st.h));
    SQLLEN changed = 0;
    SQLRowCount(st.h, &changed);
    return static_cast<std::int64_t>(changed < 0 ? 0 : changed);
  }

  base::Result<std::int64_t> QueryInt64(const base::Context& ctx, std::string_view sql) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    Stmt st(dbc_);
    std::string text(sql);
    if (!Ok(SQLExecDirect(st.h, Text(text), SQL_NTS))) {
      return base::Fail(Failure(SQL_HANDLE_STMT, st.h));
    }
    if (!Ok(SQLFetch(st.h))) return base::Fail("sql: no rows in result set");
    SQLBIGINT v = 0;
    SQLLEN ind = 0;
    if (!Ok(SQLGetData(st.h, 1, SQL_C_SBIGINT, &v, 0, &ind))) {
      return base::Fail(Failure(SQL_HANDLE_STMT, st.h));
    }
    return static_cast<std::int64_t>(v);
  }

  base::Status ExecBatch(const base::Context& ctx, std::string_view sql,
                         std::span<const ArgRow> rows) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                      0);
    auto end = [&](SQLSMALLINT how) {
      SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
      SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                        0);
    };
    Stmt st(dbc_);
    std::string text = OdbcPlaceholders(sql);
    if (!Ok(SQLPrepare(st.h, Text(text), SQL_NTS))) {
      base::Error err = Failure(SQL_HANDLE_STMT, st.h);
      end(SQL_ROLLBACK);
      return base::Fail(std::move(err));
    }
    for (const ArgRow& row : rows) {
      Params p;
      base::Status bound = p.Bind(st.h, row, *this);
      if (bound && (ctx.Done() || !Ok(SQLExecute(st.h)))) {
        bound = base::Fail(ctx.Err() ? *ctx.Err() : Failure(SQL_HANDLE_STMT, st.h));
      }
      if (!bound) {
        end(SQL_ROLLBACK);
        return bound;
      }
      SQLFreeStmt(st.h, SQL_RESET_PARAMS);
    }
    if (!Ok(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT))) {
      base::Error err = Failure(SQL_HANDLE_DBC, dbc_);
      end(SQL_ROLLBACK);
      return base::Fail(std::move(err));
    }
    end(SQL_COMMIT);
    return {};
  }

  bool Broken() const override { return lost_; }

  base::Error Failure(SQLSMALLINT type, SQLHANDLE h) {
    return base::Error(Diagnostics(type, h, lost_));
  }

 private:
  static SQLCHAR* Text(std::string& s) { return reinterpret_cast<SQLCHAR*>(s.data()); }

  struct Stmt {
    explicit Stmt(SQLHDBC dbc) { rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h); }
    ~Stmt() {
      if (Ok(rc)) SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLRETURN rc;
  };

  // Parameter buffers, alive until the statement has run.
  struct Params {
    std::vector<SQL_TIMESTAMP_STRUCT> times;
    std::vector<SQLLEN> lengths;
    base::Status Bind(SQLHSTMT h, std::span<const Arg> args, OdbcConn& conn) {
      times.resize(args.size());
      lengths.resize(args.size());
      for (std::size_t i = 0; i < args.size(); ++i) {
        auto n = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN rc;
        const Arg& a = args[i];
        if (const auto* d = std::get_if<double>(&a)) {
          lengths[i] = 0;
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                const_cast<double*>(d), 0, &lengths[i]);
        } else if (const auto* s = std::get_if<std::string>(&a)) {
          lengths[i] = static_cast<SQLLEN>(s->size());
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                s->empty() ? 1 : s->size(), 0, const_cast<char*>(s->data()),
                                static_cast<SQLLEN>(s->size()), &lengths[i]);
        } else if (const auto* t = std::get_if<base::Time>(&a)) {
          base::Time::Civil c = t->Utc().Fields();
          times[i] = {static_cast<SQLSMALLINT>(c.year),
                      static_cast<SQLUSMALLINT>(c.month),
                      static_cast<SQLUSMALLINT>(c.day),
                      static_cast<SQLUSMALLINT>(c.hour),
                      static_cast<SQLUSMALLINT>(c.minute),
                      static_cast<SQLUSMALLINT>(c.second),
                      static_cast<SQLUINTEGER>(t->Nanosecond() / 1'000'000 * 1'000'000)};
          lengths[i] = sizeof(SQL_TIMESTAMP_STRUCT);
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23,
                                3, &times[i], 0, &lengths[i]);
        } else {
          lengths[i] = SQL_NULL_DATA;
          rc = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                &lengths[i]);
        }
        if (!Ok(rc)) return base::Fail(conn.Failure(SQL_HANDLE_STMT, h));
      }
      return {};
    }
  };

  SQLHENV env_;
  SQLHDBC dbc_;
  bool lost_ = false;
};

}  // namespace

std::string TrustedCaFile() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env) {
    return env;
  }
  return X509_get_default_cert_file();
}

Connector SqlServerConnector(ServerSettings settings) {
  return [settings = std::move(settings)](
             const base::Context& ctx) -> base::Result<std::unique_ptr<Conn>> {
    if (auto err = ctx.Err()) return base::Fail(*err);
    SQLHENV env = SQL_NULL_HENV;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
      return base::Fail("sqlserver: cannot set up ODBC");
    }
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      return base::Fail("sqlserver: cannot set up ODBC");
    }
    SQLSetConnectAttr(
        dbc, SQL_ATTR_LOGIN_TIMEOUT,
        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(settings.connectTimeoutSec)), 0);
    std::string text = SqlServerOdbc(settings, kFreeTdsDriver);
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                    nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!Ok(rc)) {
      bool lost = false;
      base::Error err(Diagnostics(SQL_HANDLE_DBC, dbc, lost));
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_ENV, env);
      return base::Fail(std::move(err));
    }
    return std::unique_ptr<Conn>(new OdbcConn(env, dbc));
  };
}

}  // namespace tarveloquin::protocols::sql
