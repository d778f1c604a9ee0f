#include "protocols/sql/dialect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/host.hpp"

namespace tarveloquin::protocols::sql {
namespace {

constexpr std::array<Dialect, 4> kDialects = {{
    {.name = "sqlite",
     .quoteOpen = "\"",
     .quoteClose = "\"",
     .numberedPrefix = "",
     .columns = {"TEXT NOT NULL", "TEXT NOT NULL", "TEXT NOT NULL", "REAL", "TEXT", "TEXT NOT NULL",
                 "TEXT"}},
    {.name = "postgres",
     .quoteOpen = "\"",
     .quoteClose = "\"",
     .numberedPrefix = "$",
     .columns = {"TIMESTAMPTZ NOT NULL", "TEXT NOT NULL", "TEXT NOT NULL", "DOUBLE PRECISION",
                 "TEXT", "TEXT NOT NULL", "TEXT"}},
    {.name = "mysql",
     .quoteOpen = "`",
     .quoteClose = "`",
     .numberedPrefix = "",
     .columns = {"DATETIME(3) NOT NULL", "VARCHAR(190) NOT NULL", "VARCHAR(190) NOT NULL",
                 "DOUBLE NULL", "TEXT NULL", "VARCHAR(20) NOT NULL", "VARCHAR(40) NULL"},
     .nameLimit = 190,
     .qualityLimit = 20,
     .unitLimit = 40,
     .textByteLimit = 65535},  // TEXT
    {.name = "sqlserver",
     .quoteOpen = "[",
     .quoteClose = "]",
     .numberedPrefix = "@p",
     .columns = {"DATETIME2(3) NOT NULL", "NVARCHAR(190) NOT NULL", "NVARCHAR(190) NOT NULL",
                 "FLOAT NULL", "NVARCHAR(MAX) NULL", "NVARCHAR(20) NOT NULL", "NVARCHAR(40) NULL"},
     .nameLimit = 190,
     .qualityLimit = 20,
     .unitLimit = 40,
     .utf16Limits = true},
}};

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string ColumnList(const Dialect& d) {
  std::string out;
  for (std::size_t i = 0; i < kColumnNames.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{} {}", kColumnNames[i], d.columns[i]);
  }
  return out;
}

std::string PercentEncode(std::string_view text, std::string_view keep = {}) {
  std::string out;
  for (unsigned char c : text) {
    if (WordChar(static_cast<char>(c)) || c == '-' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Braced(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

const Dialect* FindDialect(std::string_view name) {
  for (const Dialect& d : kDialects) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string QuotedTable(const Dialect& d, std::string_view table) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = table.find('.', start);
    std::string_view part = table.substr(start, dot == std::string_view::npos ? dot : dot - start);
    out += fmt::format("{}{}{}", d.quoteOpen, part, d.quoteClose);
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

std::string IndexName(std::string_view table) {
  std::string out;
  bool inRun = false;
  for (char c : table) {
    if (WordChar(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  return out + "_lookup";
}

std::string Placeholder(const Dialect& d, int n) {
  if (d.numberedPrefix.empty()) return "?";
  return fmt::format("{}{}", d.numberedPrefix, n);
}

std::vector<std::string> Ddl(const Dialect& d, std::string_view table) {
  std::string quoted = QuotedTable(d, table);
  std::string index = IndexName(table);
  std::string columns = ColumnList(d);
  if (d.name == "mysql") {
    // The table's own character set: the server's default may be latin1, which refuses names
    // outside it, and such a row would hold up delivery for good.
    return {fmt::format(
        "CREATE TABLE IF NOT EXISTS {} ({}, INDEX `{}` (device, tag, ts)) DEFAULT CHARSET=utf8mb4",
        quoted, columns, index)};
  }
  if (d.name == "sqlserver") {
    return {fmt::format(
        "IF OBJECT_ID(N'{0}', N'U') IS NULL CREATE TABLE {0} ({1}, INDEX [{2}] (device, tag, ts))",
        quoted, columns, index)};
  }
  return {fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", quoted, columns),
          fmt::format("CREATE INDEX IF NOT EXISTS \"{}\" ON {} (device, tag, ts)", index, quoted)};
}

std::string InsertSql(const Dialect& d, std::string_view table) {
  std::string params;
  for (int n = 1; n <= 7; ++n) {
    if (n > 1) params += ", ";
    params += Placeholder(d, n);
  }
  return fmt::format(
      "INSERT INTO {} (ts, device, tag, value, text_value, quality, unit) VALUES ({})",
      QuotedTable(d, table), params);
}

std::string DeleteOlderSql(const Dialect& d, std::string_view table) {
  return fmt::format("DELETE FROM {} WHERE ts < {}", QuotedTable(d, table), Placeholder(d, 1));
}

std::string CountSql(const Dialect& d, std::string_view table) {
  return "SELECT COUNT(*) FROM " + QuotedTable(d, table);
}

ServerSettings Settings(const Config& c, std::string password) {
  ServerSettings s{.host = c.host,
                   .port = static_cast<int>(std::clamp<std::int64_t>(c.port, 0, 65535)),
                   .database = c.database,
                   .username = c.username,
                   .password = std::move(password),
                   .tls = c.tls};
  s.connectTimeoutSec = static_cast<int>(std::clamp<std::int64_t>(c.timeoutMs / 1000, 1, 86400));
  s.connectTimeoutMs = c.timeoutMs;
  return s;
}

std::string Address(std::string_view host, int port) { return platform::JoinHostPort(host, port); }

std::string PostgresUrl(const ServerSettings& s) {
  std::string out = "postgres://";
  if (!s.username.empty()) {
    out += PercentEncode(s.username) + ":" + PercentEncode(s.password) + "@";
  }
  if (s.host.find(':') != std::string::npos) {
    out += "[" + PercentEncode(s.host, ":") + "]";
  } else {
    out += PercentEncode(s.host);
  }
  std::string_view mode = s.tls == "verify"    ? "verify-full"
                          : s.tls == "require" ? "require"
                                               : "disable";
  out += fmt::format(":{}/{}?connect_timeout={}&sslmode={}", s.port, PercentEncode(s.database),
                     s.connectTimeoutSec, mode);
  return out;
}

std::string SqlServerOdbc(const ServerSettings& s, std::string_view driver) {
  std::string out = fmt::format("Driver={};Server={};Port={};Database={};", Braced(driver),
                                Braced(s.host), s.port, Braced(s.database));
  if (!s.username.empty()) {
    out += fmt::format("UID={};PWD={};", Braced(s.username), Braced(s.password));
  }
  if (s.tls == "disable") {
    out += "Encrypt=no;";
  } else {
    out += fmt::format("Encrypt=yes;TrustServerCertificate={};", s.tls == "require" ? "yes" : "no");
  }
  out += "ClientCharset=UTF-8;";
  return out;
}

std::string OdbcPlaceholders(std::string_view sql) {
  std::string out;
  char closer = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (closer != 0) {
      if (c == closer) closer = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      closer = c;
    } else if (c == '[') {
      closer = ']';
    } else if (c == '@' && i + 2 < sql.size() + 1 && sql.substr(i, 2) == "@p" &&
               i + 2 < sql.size() && sql[i + 2] >= '0' && sql[i + 2] <= '9') {
      i += 2;
      while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') ++i;
      out += '?';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace tarveloquin::protocols::sql
