#include "protocols/sql/dialect.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::sql {
namespace {

struct StatementCase {
  const char* dialect;
  const char* quoted;
  std::vector<std::string> ddl;
  const char* insert;
  const char* remove;
};

TEST(SqlDialectTest, Statements) {
  const std::vector<StatementCase> cases = {
      {"sqlite",
       R"("history"."values")",
       {R"(CREATE TABLE IF NOT EXISTS "history"."values" (ts TEXT NOT NULL, device TEXT NOT NULL, tag TEXT NOT NULL, value REAL, text_value TEXT, quality TEXT NOT NULL, unit TEXT))",
        R"(CREATE INDEX IF NOT EXISTS "history_values_lookup" ON "history"."values" (device, tag, ts))"},
       R"(INSERT INTO "history"."values" (ts, device, tag, value, text_value, quality, unit) VALUES (?, ?, ?, ?, ?, ?, ?))",
       R"(DELETE FROM "history"."values" WHERE ts < ?)"},
      {"postgres",
       R"("history"."values")",
       {R"(CREATE TABLE IF NOT EXISTS "history"."values" (ts TIMESTAMPTZ NOT NULL, device TEXT NOT NULL, tag TEXT NOT NULL, value DOUBLE PRECISION, text_value TEXT, quality TEXT NOT NULL, unit TEXT))",
        R"(CREATE INDEX IF NOT EXISTS "history_values_lookup" ON "history"."values" (device, tag, ts))"},
       R"(INSERT INTO "history"."values" (ts, device, tag, value, text_value, quality, unit) VALUES ($1, $2, $3, $4, $5, $6, $7))",
       R"(DELETE FROM "history"."values" WHERE ts < $1)"},
      {"mysql",
       "`history`.`values`",
       {"CREATE TABLE IF NOT EXISTS `history`.`values` (ts DATETIME(3) NOT NULL, device "
        "VARCHAR(190) NOT NULL, tag VARCHAR(190) NOT NULL, value DOUBLE NULL, text_value TEXT "
        "NULL, quality VARCHAR(20) NOT NULL, unit VARCHAR(40) NULL, INDEX "
        "`history_values_lookup` (device, tag, ts)) DEFAULT CHARSET=utf8mb4"},
       "INSERT INTO `history`.`values` (ts, device, tag, value, text_value, quality, unit) VALUES "
       "(?, ?, ?, ?, ?, ?, ?)",
       "DELETE FROM `history`.`values` WHERE ts < ?"},
      {"sqlserver",
       "[history].[values]",
       {"IF OBJECT_ID(N'[history].[values]', N'U') IS NULL CREATE TABLE [history].[values] (ts "
        "DATETIME2(3) NOT NULL, device NVARCHAR(190) NOT NULL, tag NVARCHAR(190) NOT NULL, value "
        "FLOAT NULL, text_value NVARCHAR(MAX) NULL, quality NVARCHAR(20) NOT NULL, unit "
        "NVARCHAR(40) NULL, INDEX [history_values_lookup] (device, tag, ts))"},
       "INSERT INTO [history].[values] (ts, device, tag, value, text_value, quality, unit) VALUES "
       "(@p1, @p2, @p3, @p4, @p5, @p6, @p7)",
       "DELETE FROM [history].[values] WHERE ts < @p1"},
  };
  for (const StatementCase& c : cases) {
    const Dialect* d = FindDialect(c.dialect);
    ASSERT_NE(d, nullptr) << c.dialect;
    EXPECT_EQ(QuotedTable(*d, "history.values"), c.quoted) << c.dialect;
    EXPECT_EQ(Ddl(*d, "history.values"), c.ddl) << c.dialect;
    EXPECT_EQ(InsertSql(*d, "history.values"), c.insert) << c.dialect;
    EXPECT_EQ(DeleteOlderSql(*d, "history.values"), c.remove) << c.dialect;
  }
  EXPECT_EQ(FindDialect("oracle"), nullptr);
}

TEST(SqlDialectTest, IndexNames) {
  EXPECT_EQ(IndexName("tarveloquin_values"), "tarveloquin_values_lookup");
  EXPECT_EQ(IndexName("my table-1"), "my_table_1_lookup");
  EXPECT_EQ(IndexName("a - b"), "a_b_lookup");
}

ServerSettings Server(const char* dialect, const char* host, const char* tls, const char* user,
                      const char* password) {
  Config c = *Parse(base::Json{{"dialect", dialect},
                               {"host", host},
                               {"database", "plant/db"},
                               {"username", user},
                               {"tls", tls},
                               {"timeoutMs", 2500}});
  return Settings(c, password);
}

TEST(SqlDialectTest, ConnectionTexts) {
  struct Case {
    ServerSettings s;
    std::string want;
  };
  const std::vector<Case> pg = {
      {Server("postgres", "db.plant", "disable", "", "ignored"),
       "postgres://db.plant:5432/plant%2Fdb?connect_timeout=2&sslmode=disable"},
      {Server("postgres", "::1", "require", "hist", "p w'\"&?sslmode=disable"),
       "postgres://hist:p%20w%27%22%26%3Fsslmode%3Ddisable@[::1]:5432/"
       "plant%2Fdb?connect_timeout=2&sslmode=require"},
      {Server("postgres", "10.0.0.5", "verify", "a@b", ""),
       "postgres://a%40b:@10.0.0.5:5432/plant%2Fdb?connect_timeout=2&sslmode=verify-full"},
  };
  for (const Case& c : pg) EXPECT_EQ(PostgresUrl(c.s), c.want);

  const std::vector<Case> mssql = {
      {Server("sqlserver", "db.plant", "disable", "", ""),
       "Driver={tds};Server={db.plant};Port=1433;Database={plant/db};Encrypt=no;"
       "ClientCharset=UTF-8;"},
      {Server("sqlserver", "db.plant", "require", "sa", "a;b}=c {x}"),
       "Driver={tds};Server={db.plant};Port=1433;Database={plant/db};UID={sa};"
       "PWD={a;b}}=c {x}}};Encrypt=yes;TrustServerCertificate=yes;ClientCharset=UTF-8;"},
      {Server("sqlserver", "db.plant", "verify", "sa", "x"),
       "Driver={tds};Server={db.plant};Port=1433;Database={plant/db};UID={sa};PWD={x};"
       "Encrypt=yes;TrustServerCertificate=no;ClientCharset=UTF-8;"},
  };
  for (const Case& c : mssql) EXPECT_EQ(SqlServerOdbc(c.s, "tds"), c.want);

  EXPECT_EQ(Address("::1", 5432), "[::1]:5432");
  EXPECT_EQ(Address("db", 3306), "db:3306");
  EXPECT_EQ(Server("mysql", "h", "disable", "", "").connectTimeoutSec, 2);
  Config fast = *Parse(base::Json{{"timeoutMs", 200}});
  EXPECT_EQ(Settings(fast, "").connectTimeoutSec, 1);
}

TEST(SqlDialectTest, OdbcPlaceholders) {
  EXPECT_EQ(OdbcPlaceholders("INSERT INTO [t] (a, b) VALUES (@p1, @p12)"),
            "INSERT INTO [t] (a, b) VALUES (?, ?)");
  EXPECT_EQ(OdbcPlaceholders("SELECT '@p1', [x@p2] WHERE a < @p1"),
            "SELECT '@p1', [x@p2] WHERE a < ?");
  EXPECT_EQ(OdbcPlaceholders("a @pq @p"), "a @pq @p");
}

}  // namespace
}  // namespace tarveloquin::protocols::sql
