// The four databases the destination writes to, as data: identifier quoting, parameter
// placeholders, column definitions and the statements built from them, and the connection
// settings each client library is given.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/sql/config.hpp"

namespace tarveloquin::protocols::sql {

struct Dialect {
  std::string_view name;
  std::string_view quoteOpen;
  std::string_view quoteClose;
  // "?" for every parameter, or this prefix followed by the parameter's number.
  std::string_view numberedPrefix;
  // The column definitions of ts, device, tag, value, text_value, quality, unit.
  std::array<std::string_view, 7> columns;
  // The longest device and tag, quality and unit the columns take (0: no limit).
  std::size_t nameLimit = 0;
  std::size_t qualityLimit = 0;
  std::size_t unitLimit = 0;
  // The longest text_value in UTF-8 bytes (0: no limit).
  std::size_t textByteLimit = 0;
  // Text is counted in UTF-16 code units (NVARCHAR) rather than characters.
  bool utf16Limits = false;
};

inline constexpr std::array<std::string_view, 7> kColumnNames = {
    "ts", "device", "tag", "value", "text_value", "quality", "unit"};

// The dialect of that name; nullptr for any other word.
const Dialect* FindDialect(std::string_view name);

// Every dot-separated part of `table` quoted, joined by ".". Nothing inside is escaped: only
// names that pass ValidTableName reach here.
std::string QuotedTable(const Dialect& d, std::string_view table);
// `table` with every run of characters other than ASCII letters, digits and "_" made one "_",
// followed by "_lookup".
std::string IndexName(std::string_view table);
// Parameter n (from 1) as the dialect writes it.
std::string Placeholder(const Dialect& d, int n);
// The statements that create the table and its index, in the order run.
std::vector<std::string> Ddl(const Dialect& d, std::string_view table);
std::string InsertSql(const Dialect& d, std::string_view table);
std::string DeleteOlderSql(const Dialect& d, std::string_view table);
std::string CountSql(const Dialect& d, std::string_view table);

// Connection settings: `password` is the stored credential.
struct ServerSettings {
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
  std::string password;
  std::string tls;            // "disable", "require", "verify"
  int connectTimeoutSec = 1;  // timeoutMs / 1000, at least 1
  std::int64_t connectTimeoutMs = 0;
};
ServerSettings Settings(const Config& c, std::string password);

// "host:port", the host between "[" and "]" when it holds ":".
std::string Address(std::string_view host, int port);
// The PostgreSQL connection URL: every value percent-encoded, so no value can add a setting.
std::string PostgresUrl(const ServerSettings& s);
// The ODBC connection string for SQL Server through FreeTDS: every value between "{" and "}" with
// "}" doubled, so no value can add a setting.
std::string SqlServerOdbc(const ServerSettings& s, std::string_view driver);

// A statement written with "@pN" placeholders, as ODBC takes it ("?" in order of N). Text between
// quotes or brackets is left alone.
std::string OdbcPlaceholders(std::string_view sql);

}  // namespace tarveloquin::protocols::sql
