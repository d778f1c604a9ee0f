// The settings of an "sql" destination: reading them from the project, checking them, and the form
// the configuration UI shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/descriptor.hpp"
#include "adapter/records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tarveloquin::protocols::sql {

inline constexpr std::string_view kKind = "sql";

// The password is not part of it: it is the destination's credential "password".
struct Config {
  std::string dialect = "sqlite";
  std::string file = "history.db";
  std::string host = "localhost";
  std::int64_t port = 0;  // 0 becomes the dialect's default port when parsed (stays 0 for sqlite)
  std::string database;
  std::string username;
  std::string tls = "disable";
  std::string table = "tarveloquin_values";
  bool createTable = true;
  std::int64_t batchSize = 100;
  std::int64_t batchWaitMs = 1000;
  std::int64_t timeoutMs = 10000;
  std::int64_t retentionDays = 0;
};

// Defaults, then the configuration over them, then the port default and the lower bounds. A
// configuration that is absent (null) gives the defaults; one that is not an object, or a member
// of the wrong type, fails.
base::Result<Config> Parse(const base::Json& raw);

// The findings on a configuration, in the order the form shows them: Parse, then Check.
std::vector<adapter::Issue> Validate(const base::Json& raw);
// The findings on a configuration that reads.
std::vector<adapter::Issue> Check(const Config& c);

// True when `table` is one name, or a schema and a name joined by one ".", each 1 to 63 characters
// of ASCII letters, digits, "_", "-" and spaces, beginning with a letter or "_", not ending in a
// space. Nothing else may reach the statements: the quoting does not escape.
bool ValidTableName(std::string_view table);
// What a name that breaks the rule is told.
inline constexpr std::string_view kTableNameRule =
    "table name may only contain letters, digits, _, - and spaces, start with a letter or _, and "
    "not end with a space (optionally schema.table)";

// Where the SQLite history file lies: `file` joined to `dataDir` when relative and a data
// directory is given, every "\" turned into "/". Refuses a relative path that leaves the data
// directory, and the runtime's own files in it (the configuration database, the credential store,
// the log and buffer folders); an absolute path elsewhere is used as written.
base::Result<std::string> HistoryFile(std::string_view file, std::string_view dataDir);

adapter::Descriptor MakeDescriptor();

}  // namespace tarveloquin::protocols::sql
