#include "protocols/sql/config.hpp"

#include <array>
#include <filesystem>

#include "adapter/destination_config.hpp"
#include "base/text.hpp"
#include "platform/host.hpp"

namespace tarveloquin::protocols::sql {
namespace {

using adapter::DestinationIssue;

bool ServerDialect(std::string_view d) {
  return d == "postgres" || d == "mysql" || d == "sqlserver";
}

bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidTablePart(std::string_view part) {
  if (part.empty() || part.size() > 63) return false;
  if (!AsciiLetter(part.front()) && part.front() != '_') return false;
  for (char c : part) {
    if (!AsciiLetter(c) && !AsciiDigit(c) && c != '_' && c != '-' && c != ' ') return false;
  }
  return part.back() != ' ';
}

// Names in the data directory that belong to the runtime itself.
constexpr std::array<std::string_view, 8> kOwnNames = {
    "gateway.db",  "gateway.db-wal", "gateway.db-shm", "gateway.db-journal",
    "secrets.enc", "master.key",     "secrets.lock",   "logs"};

bool OwnFile(const std::filesystem::path& inside) {
  auto first = inside.begin();
  if (first == inside.end()) return false;
  std::string head = first->string();
  if (head == "buffer") return true;
  for (std::string_view own : kOwnNames) {
    if (head == own) return true;
  }
  return false;
}

}  // namespace

bool ValidTableName(std::string_view table) {
  std::size_t dot = table.find('.');
  if (dot == std::string_view::npos) return ValidTablePart(table);
  return ValidTablePart(table.substr(0, dot)) && ValidTablePart(table.substr(dot + 1));
}

base::Result<Config> Parse(const base::Json& raw) {
  Config c;
  if (!raw.is_null()) {
    if (!raw.is_object()) {
      return base::Failf("the configuration must be an object, not {}", base::JsonTypeName(raw));
    }
    base::ObjectReader r(raw, "");
    r.Get("dialect", c.dialect);
    r.Get("file", c.file);
    r.Get("host", c.host);
    r.Get("port", c.port);
    r.Get("database", c.database);
    r.Get("username", c.username);
    r.Get("tls", c.tls);
    r.Get("table", c.table);
    r.Get("createTable", c.createTable);
    r.Get("batchSize", c.batchSize);
    r.Get("batchWaitMs", c.batchWaitMs);
    r.Get("timeoutMs", c.timeoutMs);
    r.Get("retentionDays", c.retentionDays);
    if (auto st = r.Finish(); !st) return base::Fail(st.error());
  }
  if (c.port == 0) {
    if (c.dialect == "postgres") c.port = 5432;
    if (c.dialect == "mysql") c.port = 3306;
    if (c.dialect == "sqlserver") c.port = 1433;
  }
  if (c.batchSize < 1) c.batchSize = 1;
  if (c.batchWaitMs < 1) c.batchWaitMs = 1000;
  if (c.timeoutMs < 1) c.timeoutMs = 10000;
  return c;
}

std::vector<adapter::Issue> Validate(const base::Json& raw) {
  auto parsed = Parse(raw);
  if (!parsed) {
    return {DestinationIssue(adapter::kLevelError, "config",
                             "configuration is not valid JSON: " + parsed.error().Message())};
  }
  return Check(*parsed);
}

std::vector<adapter::Issue> Check(const Config& c) {
  if (c.dialect != "sqlite" && !ServerDialect(c.dialect)) {
    return {DestinationIssue(adapter::kLevelError, "dialect",
                             "database must be sqlite, postgres, mysql or sqlserver")};
  }
  std::vector<adapter::Issue> out;
  auto error = [&](std::string field, std::string message) {
    out.push_back(DestinationIssue(adapter::kLevelError, std::move(field), std::move(message)));
  };
  if (!ValidTableName(c.table)) {
    error("table", std::string(kTableNameRule));
  }
  if (ServerDialect(c.dialect)) {
    if (base::TrimSpace(c.host).empty()) error("host", "host is required");
    if (base::TrimSpace(c.database).empty()) error("database", "database name is required");
    if (c.port < 1 || c.port > 65535) error("port", "port must be 1-65535");
    if (c.tls == "disable" && !platform::IsLoopbackHost(c.host)) {
      out.push_back(
          DestinationIssue(adapter::kLevelWarning, "tls",
                           "the connection is not encrypted; the password and values travel in "
                           "clear text"));
    }
    if (c.tls != "disable" && c.tls != "require" && c.tls != "verify") {
      error("tls", "encryption must be disable, require or verify");
    }
  } else if (base::TrimSpace(c.file).empty()) {
    error("file", "database file is required");
  } else if (auto file = HistoryFile(c.file, ""); !file) {
    error("file", file.error().Message());
  }
  if (c.batchSize > 5000) error("batchSize", "rows per transaction must be 1-5000");
  if (c.retentionDays < 0) error("retentionDays", "retention must not be negative");
  return out;
}

base::Result<std::string> HistoryFile(std::string_view file, std::string_view dataDir) {
  std::string text(file);
  for (char& ch : text) {
    if (ch == '\\') ch = '/';
  }
  std::filesystem::path path(text);
  std::filesystem::path inside;  // the part below the data directory, when the file lies in it
  if (path.is_relative()) {
    inside = path.lexically_normal();
    if (inside.empty() || *inside.begin() == ".." || inside == ".") {
      return base::Failf("database file {} must stay inside the gateway data directory",
                         base::Quote(file));
    }
    if (!dataDir.empty()) path = std::filesystem::path(dataDir) / text;
  } else if (!dataDir.empty()) {
    auto rel = path.lexically_normal().lexically_relative(
        std::filesystem::path(dataDir).lexically_normal());
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") inside = rel;
  }
  if (OwnFile(inside)) {
    return base::Failf("database file {} is one of the gateway's own files; choose another name",
                       base::Quote(file));
  }
  std::string out = path.string();
  for (char& ch : out) {
    if (ch == '\\') ch = '/';
  }
  return out;
}

adapter::Descriptor MakeDescriptor() {
  auto field = [](std::string key, std::string label, std::string type, base::Json def,
                  std::string group, std::string showIf, std::string help,
                  std::vector<std::string> options = {}) {
    adapter::Field f{.key = std::move(key),
                     .label = std::move(label),
                     .type = std::move(type),
                     .options = std::move(options),
                     .help = std::move(help),
                     .group = std::move(group),
                     .showIf = std::move(showIf)};
    if (!def.is_null()) f.defaultValue = std::move(def);
    return f;
  };
  const std::string server = "dialect!=sqlite";
  return {
      .name = std::string(kKind),
      .title = "SQL Database",
      .version = "1.0.0",
      .description =
          "Inserts tag values as rows (time, device, tag, value, quality, unit) into "
          "SQLite, PostgreSQL, MySQL / MariaDB or SQL Server.",
      .capabilities = {.connect = true, .publish = true},
      .configSchema =
          {
              field("dialect", "Database", "select", "sqlite", "Connection", "", "",
                    {"sqlite", "postgres", "mysql", "sqlserver"}),
              field("file", "Database file", "string", "history.db", "Connection", "dialect=sqlite",
                    "A relative path is placed in the gateway data directory"),
              field("host", "Host", "string", "localhost", "Connection", server, ""),
              field("port", "Port", "number", 0, "Connection", server,
                    "0 = default port (5432, 3306, 1433)"),
              field("database", "Database name", "string", nullptr, "Connection", server, ""),
              field("username", "Username", "string", nullptr, "Connection", server, ""),
              field("password", "Password", "secret", nullptr, "Connection", server, ""),
              field("tls", "Encryption", "select", "disable", "Connection", server,
                    "require = encrypted without certificate check, verify = encrypted and the "
                    "server certificate is checked",
                    {"disable", "require", "verify"}),
              field("table", "Table", "string", "tarveloquin_values", "Table", "", ""),
              field("createTable", "Create the table when it is missing", "boolean", true, "Table",
                    "", ""),
              field("retentionDays", "Delete rows older than (days)", "number", 0, "Table", "",
                    "0 keeps everything"),
              field("batchSize", "Rows per transaction", "number", 100, "Delivery", "", ""),
              field("batchWaitMs", "Batch wait (ms)", "number", 1000, "Delivery", "",
                    "Write a partial batch after this long"),
              field("timeoutMs", "Timeout (ms)", "number", 10000, "Delivery", "", ""),
          },
      .model = std::string(adapter::kModelMessage),
  };
}

}  // namespace tarveloquin::protocols::sql
