#include "protocols/sql/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarveloquin::protocols::sql {
namespace {

using ::testing::ElementsAre;

TEST(SqlConfigTest, DefaultsAndFloors) {
  auto c = Parse(
      base::Json::parse(R"({"dialect":"postgres","batchSize":0,"batchWaitMs":-5,"timeoutMs":0})"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->port, 5432);
  EXPECT_EQ(c->batchSize, 1);
  EXPECT_EQ(c->batchWaitMs, 1000);
  EXPECT_EQ(c->timeoutMs, 10000);
  EXPECT_EQ(c->table, "tarveloquin_values");
  EXPECT_TRUE(c->createTable);

  struct Case {
    const char* dialect;
    std::int64_t port;
  };
  for (Case k : {Case{"mysql", 3306}, Case{"sqlserver", 1433}, Case{"sqlite", 0}}) {
    auto p = Parse(base::Json{{"dialect", k.dialect}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, k.port) << k.dialect;
  }
  EXPECT_EQ(Parse(base::Json())->dialect, "sqlite");
}

struct ValidateCase {
  const char* name;
  const char* config;
  std::vector<std::string> findings;  // "level field: message"
};

std::vector<std::string> Findings(const char* config) {
  std::vector<std::string> out;
  for (const adapter::Issue& i : Validate(base::Json::parse(config))) {
    EXPECT_EQ(i.scope, "destination");
    EXPECT_TRUE(i.id.empty() && i.name.empty());
    out.push_back(i.level + " " + i.field + ": " + i.message);
  }
  return out;
}

const std::string kTableRule =
    "error table: table name may only contain letters, digits, _, - and spaces, start with a "
    "letter or _, and not end with a space (optionally schema.table)";
const std::string kClearText =
    "warning tls: the connection is not encrypted; the password and values travel in clear text";

TEST(SqlConfigTest, Validate) {
  const std::vector<ValidateCase> cases = {
      {"sqlite defaults", "{}", {}},
      {"port ignored for sqlite", R"({"port":70000})", {}},
      {"wrong member type",
       R"({"port":"x"})",
       {"error config: configuration is not valid JSON: field \"port\" must be a number"}},
      {"not an object",
       "[1]",
       {"error config: configuration is not valid JSON: the configuration must be an object, not "
        "array"}},
      {"unknown dialect alone",
       R"({"dialect":"oracle","table":"9x"})",
       {"error dialect: database must be sqlite, postgres, mysql or sqlserver"}},
      {"dialect with capital",
       R"({"dialect":"SQLite"})",
       {"error dialect: database must be sqlite, postgres, mysql or sqlserver"}},
      {"table starting with a digit", R"({"table":"1abc"})", {kTableRule}},
      {"table ending in a space", R"({"table":"abc "})", {kTableRule}},
      {"two dots", R"({"table":"a.b.c"})", {kTableRule}},
      {"quote in table", R"({"table":"a\"b"})", {kTableRule}},
      {"64 characters",
       R"({"table":"a123456789012345678901234567890123456789012345678901234567890123"})",
       {kTableRule}},
      {"schema and name, blank and dash", R"({"table":"history.my table-1"})", {}},
      {"server needs host and database",
       R"({"dialect":"postgres","host":" ","database":"","port":70000})",
       {"error host: host is required", "error database: database name is required",
        "error port: port must be 1-65535", kClearText}},
      {"loopback without encryption", R"({"dialect":"mysql","host":"::1","database":"d"})", {}},
      {"remote without encryption",
       R"({"dialect":"mysql","host":"db.plant","database":"d"})",
       {kClearText}},
      {"tls with a capital",
       R"({"dialect":"sqlserver","host":"127.0.0.1","database":"d","tls":"Require"})",
       {"error tls: encryption must be disable, require or verify"}},
      {"blank file", R"({"file":" "})", {"error file: database file is required"}},
      {"file leaving the data directory",
       R"({"file":"../x.db"})",
       {"error file: database file \"../x.db\" must stay inside the gateway data directory"}},
      {"the runtime's own file",
       R"({"file":"./gateway.db"})",
       {"error file: database file \"./gateway.db\" is one of the gateway's own files; choose "
        "another name"}},
      {"absolute file", R"({"file":"/srv/history.db"})", {}},
      {"limits",
       R"({"batchSize":5001,"retentionDays":-1})",
       {"error batchSize: rows per transaction must be 1-5000",
        "error retentionDays: retention must not be negative"}},
  };
  for (const ValidateCase& c : cases) {
    auto got = Findings(c.config);
    if (std::string(c.name) == "wrong member type") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_THAT(got[0], ::testing::StartsWith(c.findings[0])) << c.name;
      continue;
    }
    EXPECT_EQ(got, c.findings) << c.name;
  }
}

TEST(SqlConfigTest, HistoryFilePlacement) {
  EXPECT_EQ(*HistoryFile("data/history.db", "/var/gw"), "/var/gw/data/history.db");
  EXPECT_EQ(*HistoryFile("data\\history.db", "/var/gw"), "/var/gw/data/history.db");
  EXPECT_EQ(*HistoryFile("/srv/h.db", "/var/gw"), "/srv/h.db");
  EXPECT_EQ(*HistoryFile("h.db", ""), "h.db");
  EXPECT_FALSE(HistoryFile("a/../../h.db", "/var/gw"));
  EXPECT_FALSE(HistoryFile("/var/gw/secrets.enc", "/var/gw"));
  EXPECT_FALSE(HistoryFile("buffer/x/h.db", "/var/gw"));
  EXPECT_FALSE(HistoryFile("logs/gateway.log", "/var/gw"));
}

TEST(SqlConfigTest, DescriptorFormOrder) {
  adapter::Descriptor d = MakeDescriptor();
  std::vector<std::string> keys;
  for (const adapter::Field& f : d.configSchema) keys.push_back(f.key);
  EXPECT_THAT(keys, ElementsAre("dialect", "file", "host", "port", "database", "username",
                                "password", "tls", "table", "createTable", "retentionDays",
                                "batchSize", "batchWaitMs", "timeoutMs"));
  EXPECT_EQ(d.title, "SQL Database");
  EXPECT_TRUE(d.capabilities.connect && d.capabilities.publish);
  EXPECT_EQ(adapter::SecretKeys(d), std::vector<std::string>{"password"});
}

}  // namespace
}  // namespace tarveloquin::protocols::sql
