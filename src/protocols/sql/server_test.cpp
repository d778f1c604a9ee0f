// The destination against PostgreSQL and MariaDB servers started by the tests.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "protocols/sql/dbpeer_test.hpp"
#include "protocols/sql/destination.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sql {
namespace {

using ::testing::HasSubstr;

// A password with blanks, both quotes, ";", "=" and "&": none of it may become a setting.
const char* const kPassword = "p w'\"; sslmode=disable&x=1";

// Points OpenSSL's default trust at one file for the scope.
class ScopedTrust {
 public:
  explicit ScopedTrust(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~ScopedTrust() { unsetenv("SSL_CERT_FILE"); }
};

class ServerDestinationTest : public ::testing::Test {
 protected:
  std::unique_ptr<SqlDestination> Make(base::Json config, std::string password) {
    auto cfg = Parse(config);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    adapter::Deps deps;
    deps.name = "history";
    deps.secret = [password](std::string_view field) {
      return field == "password" ? password : std::string();
    };
    deps.traffic = [this](const adapter::TrafficEvent& e) { traffic_.push_back(e); };
    deps.logf = [this](std::string_view, std::string_view message) {
      logs_.push_back(std::string(message));
    };
    return std::make_unique<SqlDestination>(*cfg, deps, clock_);
  }
  static adapter::Message Msg(const std::string& json) {
    return {.payload = json, .contentType = "application/json"};
  }

  base::FakeClock clock_{base::Time::FromUnixMilli(1'767'225'600'000)};
  std::vector<adapter::TrafficEvent> traffic_;
  std::vector<std::string> logs_;
};

const char* const kBatch = R"([
    {"device":"P1","tag":"speed","value":12.5,"unit":"rpm","timestamp":"2026-01-01T01:00:00.123+01:00"},
    {"device":"P1","tag":"mode","value":"AUTO","quality":"BAD","timestamp":"2026-01-01T00:00:01.999Z"}])";

TEST_F(ServerDestinationTest, PostgresRowsIndexAndFailedBatch) {
  testpeer::Postgres pg;
  if (!pg.Missing().empty()) GTEST_SKIP() << pg.Missing();
  std::string role =
      "CREATE ROLE hist LOGIN PASSWORD '" + std::string("p w''\"; sslmode=disable&x=1") + "'";
  ASSERT_EQ(pg.Exec(role), "");
  ASSERT_EQ(pg.Exec("CREATE DATABASE plant OWNER hist"), "");
  ASSERT_EQ(pg.Exec("CREATE SCHEMA hist AUTHORIZATION hist", "plant"), "");

  base::Json cfg = {{"dialect", "postgres"}, {"host", "127.0.0.1"}, {"port", pg.Port()},
                    {"database", "plant"},   {"username", "hist"},  {"table", "hist.my values"},
                    {"timeoutMs", 5000}};
  auto d = Make(cfg, kPassword);
  ASSERT_TRUE(d->Send(base::Context(), Msg(kBatch)));
  EXPECT_EQ(d->Status().state, "connected");
  EXPECT_EQ(pg.QueryText("SELECT string_agg(to_char(ts AT TIME ZONE 'UTC', "
                         "'YYYY-MM-DD HH24:MI:SS.MS') || ' ' || tag || ' ' || "
                         "coalesce(value::text, 'NULL') || ' ' || coalesce(text_value, 'NULL') || "
                         "' ' || quality || ' ' || coalesce(unit, 'NULL'), ', ' ORDER BY ts) "
                         "FROM hist.\"my values\"",
                         "plant"),
            "2026-01-01 00:00:00.123 speed 12.5 NULL GOOD rpm, "
            "2026-01-01 00:00:01.999 mode NULL AUTO BAD NULL");
  EXPECT_EQ(
      pg.QueryText("SELECT indexdef FROM pg_indexes WHERE indexname = 'hist_my_values_lookup'",
                   "plant"),
      "CREATE INDEX hist_my_values_lookup ON hist.\"my values\" USING btree (device, tag, ts)");

  // A batch the table refuses in its second row stores none of its rows.
  ASSERT_EQ(pg.Exec("ALTER TABLE hist.\"my values\" ADD CHECK (quality <> 'STALE')", "plant"), "");
  auto failed = d->Send(base::Context(), Msg(R"([{"tag":"a"},{"tag":"b","quality":"STALE"}])"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("check constraint"));
  // The server's detail line stays, on the same line: log lines and the status are one line each.
  EXPECT_THAT(failed.error().Message(), HasSubstr("; DETAIL:  Failing row contains"));
  EXPECT_EQ(failed.error().Message().find('\n'), std::string::npos) << failed.error().Message();
  EXPECT_EQ(d->Status().state, "error");
  EXPECT_EQ(d->Status().lastError, failed.error().Message());
  for (const std::string& line : logs_) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(pg.QueryText("SELECT count(*) FROM hist.\"my values\"", "plant"), "2");

  // The connection test opens its own handle and counts the rows.
  adapter::TestResult t = d->Test(base::Context());
  EXPECT_TRUE(t.ok) << t.message;
  EXPECT_EQ(t.message, "Connected. Table hist.my values is ready and holds 2 rows.");

  auto wrong = Make(cfg, "nope");
  t = wrong->Test(base::Context());
  EXPECT_FALSE(t.ok);
  EXPECT_THAT(t.message, HasSubstr("password authentication failed"));
  EXPECT_EQ(t.message.find('\n'), std::string::npos) << t.message;
}

TEST_F(ServerDestinationTest, PostgresTlsModes) {
  testpeer::Postgres pg;
  if (!pg.Missing().empty()) GTEST_SKIP() << pg.Missing();
  ASSERT_EQ(pg.Exec("CREATE ROLE tlsonly LOGIN PASSWORD 'secret'"), "");
  ASSERT_EQ(pg.Exec("CREATE DATABASE plant OWNER tlsonly"), "");
  auto test = [&](const char* host, const char* tls) {
    return Make({{"dialect", "postgres"},
                 {"host", host},
                 {"port", pg.Port()},
                 {"database", "plant"},
                 {"username", "tlsonly"},
                 {"tls", tls},
                 {"timeoutMs", 5000}},
                "secret")
        ->Test(base::Context());
  };
  EXPECT_FALSE(test("127.0.0.1", "disable").ok);  // the server takes this role over TLS only
  EXPECT_TRUE(test("127.0.0.1", "require").ok);
  {
    ScopedTrust trust(pg.Pki().caCert);
    adapter::TestResult r = test("127.0.0.1", "verify");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(test("localhost.", "verify").ok);  // the name is not in the certificate
  }
  {
    ScopedTrust trust(pg.Pki().otherCa);
    adapter::TestResult r = test("127.0.0.1", "verify");
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.message, HasSubstr("certificate"));
    EXPECT_TRUE(test("127.0.0.1", "require").ok);  // require checks no certificate
  }
}

TEST_F(ServerDestinationTest, PostgresRetentionOnTheFakeClock) {
  testpeer::Postgres pg;
  if (!pg.Missing().empty()) GTEST_SKIP() << pg.Missing();
  auto d = Make({{"dialect", "postgres"},
                 {"host", "127.0.0.1"},
                 {"port", pg.Port()},
                 {"database", "postgres"},
                 {"username", "postgres"},
                 {"retentionDays", 1}},
                "");
  // The clock reads 2026-01-01T00:00:00Z; a day back is 2025-12-31 at the same time of day.
  testing::ScopedTz utc("UTC");
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"([{"tag":"old","timestamp":"2025-12-30T23:59:59.999Z"},
                                              {"tag":"kept","timestamp":"2025-12-31T00:00:00.000Z"}])")));
  d->WaitRetention();
  EXPECT_EQ(pg.QueryText("SELECT string_agg(tag, ',') FROM tarveloquin_values", "postgres"),
            "kept");
  EXPECT_THAT(logs_, ::testing::Contains("destination history: removed 1 rows older than 1 days"));
}

TEST_F(ServerDestinationTest, MariadbRowsTlsAndLongNames) {
  testpeer::Mariadb db;
  if (!db.Missing().empty()) GTEST_SKIP() << db.Missing();
  ASSERT_EQ(db.Exec("CREATE DATABASE plant"), "");
  ASSERT_EQ(db.Exec("CREATE USER 'hist'@'%' IDENTIFIED BY 'p w''\"; ssl=0&x=1'"), "");
  ASSERT_EQ(db.Exec("GRANT ALL ON plant.* TO 'hist'@'%'"), "");
  ASSERT_EQ(db.Exec("CREATE USER 'tlsonly'@'%' IDENTIFIED BY 'secret' REQUIRE SSL"), "");
  ASSERT_EQ(db.Exec("GRANT ALL ON plant.* TO 'tlsonly'@'%'"), "");

  auto d = Make({{"dialect", "mysql"},
                 {"host", "127.0.0.1"},
                 {"port", db.Port()},
                 {"database", "plant"},
                 {"username", "hist"},
                 {"timeoutMs", 5000}},
                "p w'\"; ssl=0&x=1");
  ASSERT_TRUE(d->Send(base::Context(), Msg(kBatch)));
  EXPECT_EQ(db.QueryText("SELECT GROUP_CONCAT(CONCAT(DATE_FORMAT(ts, '%Y-%m-%d %H:%i:%s.%f'), ' ', "
                         "tag, ' ', COALESCE(value, 'NULL'), ' ', COALESCE(text_value, 'NULL'), "
                         "' ', quality, ' ', COALESCE(unit, 'NULL')) ORDER BY ts SEPARATOR ', ') "
                         "FROM plant.tarveloquin_values"),
            "2026-01-01 00:00:00.123000 speed 12.5 NULL GOOD rpm, "
            "2026-01-01 00:00:01.999000 mode NULL AUTO BAD NULL");
  EXPECT_EQ(db.QueryText("SELECT COUNT(*) FROM information_schema.statistics WHERE "
                         "index_name = 'tarveloquin_values_lookup'"),
            "3");

  // A name longer than the column is cut, so it never blocks delivery.
  // A name outside Latin-1 is stored as it is, whatever the server's own default character set
  // (latin1 here): a table that refuses it would hold up delivery behind that row for good.
  ASSERT_TRUE(
      d->Send(base::Context(), Msg(R"({"device":"Kessel \u2116 2","tag":"\u6e29\u5ea6 \u2103",
                                              "value":1})")))
      << (traffic_.empty() ? "" : traffic_.back().note);
  EXPECT_EQ(db.QueryText("SELECT HEX(CONCAT(device, '/', tag)) FROM plant.tarveloquin_values "
                         "WHERE value = 1"),
            "4B657373656C20E2849620322FE6B8A9E5BAA620E28483");
  EXPECT_EQ(db.QueryText("SELECT table_collation FROM information_schema.tables WHERE "
                         "table_schema = 'plant' AND table_name = 'tarveloquin_values'")
                .substr(0, 8),
            "utf8mb4_");

  std::string longTag(250, 'x');
  ASSERT_TRUE(d->Send(base::Context(),
                      Msg(R"({"tag":")" + longTag + R"(","quality":"A_VERY_LONG_QUALITY_WORD"})")));
  EXPECT_EQ(traffic_.back().status, "ok");
  EXPECT_EQ(traffic_.back().note, "1 row(s); 1 row(s) cut to the column sizes");
  EXPECT_EQ(db.QueryText("SELECT CONCAT(LENGTH(tag), ' ', quality) FROM plant.tarveloquin_values "
                         "WHERE tag LIKE 'xxx%'"),
            "190 A_VERY_LONG_QUALITY_");
  // So is a text value longer than the TEXT column takes (65535 bytes), on a character boundary.
  std::string longText = std::string(65534, 'y') + "\u00e9" + std::string(100, 'z');
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"tag":"long text","value":")" + longText + R"("})")))
      << traffic_.back().note;
  EXPECT_EQ(traffic_.back().note, "1 row(s); 1 row(s) cut to the column sizes");
  EXPECT_EQ(db.QueryText("SELECT LENGTH(text_value) FROM plant.tarveloquin_values WHERE tag = "
                         "'long text'"),
            "65534");

  // A batch the table refuses in its second row stores none of its rows.
  ASSERT_EQ(db.Exec("ALTER TABLE plant.tarveloquin_values ADD CONSTRAINT q CHECK (quality <> "
                    "'STALE')"),
            "");
  ASSERT_FALSE(d->Send(base::Context(), Msg(R"([{"tag":"a"},{"tag":"b","quality":"STALE"}])")));
  EXPECT_EQ(db.QueryText("SELECT COUNT(*) FROM plant.tarveloquin_values"), "5");

  auto tls = [&](const char* mode) {
    return Make({{"dialect", "mysql"},
                 {"host", "127.0.0.1"},
                 {"port", db.Port()},
                 {"database", "plant"},
                 {"username", "tlsonly"},
                 {"tls", mode},
                 {"timeoutMs", 5000}},
                "secret")
        ->Test(base::Context());
  };
  EXPECT_FALSE(tls("disable").ok);
  adapter::TestResult r = tls("require");
  EXPECT_TRUE(r.ok) << r.message;
  {
    ScopedTrust trust(db.Pki().caCert);
    r = tls("verify");
    EXPECT_TRUE(r.ok) << r.message;
  }
  {
    ScopedTrust trust(db.Pki().otherCa);
    EXPECT_FALSE(tls("verify").ok);
  }
}

// On both servers: a statement the table refuses on a connection that still answers keeps
// that connection (the server sees the same session, and no "connected" line reads as a
// recovery); a run of messages (a replayed backlog) goes in transactions of batchSize rows, and
// a refused transaction ends the run after those before it.
TEST_F(ServerDestinationTest, RefusalsKeepTheSessionAndRunsGoInBatchSizeTransactions) {
  struct Server {
    std::string dialect;
    std::function<std::string(const std::string&)> exec;   // error text, empty on success
    std::function<std::string(const std::string&)> query;  // first column of the first row
    int port;
    std::string table;     // the destination's table, as the server's own client names it
    std::string sessions;  // the sessions of the user "hist", as the server lists them
  };
  std::vector<Server> servers;
  testpeer::Postgres pg;
  if (pg.Missing().empty()) {
    ASSERT_EQ(pg.Exec("CREATE ROLE hist LOGIN PASSWORD 'secret'"), "");
    ASSERT_EQ(pg.Exec("CREATE DATABASE plant OWNER hist"), "");
    servers.push_back(
        {"postgres", [&](const std::string& sql) { return pg.Exec(sql, "plant"); },
         [&](const std::string& sql) { return pg.QueryText(sql, "plant"); }, pg.Port(),
         "tarveloquin_values",
         "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE usename = 'hist'"});
  }
  testpeer::Mariadb db;
  if (db.Missing().empty()) {
    ASSERT_EQ(db.Exec("CREATE DATABASE plant"), "");
    ASSERT_EQ(db.Exec("CREATE USER 'hist'@'%' IDENTIFIED BY 'secret'"), "");
    ASSERT_EQ(db.Exec("GRANT ALL ON plant.* TO 'hist'@'%'"), "");
    servers.push_back({"mysql", [&](const std::string& sql) { return db.Exec(sql); },
                       [&](const std::string& sql) { return db.QueryText(sql); }, db.Port(),
                       "plant.tarveloquin_values",
                       "SELECT GROUP_CONCAT(ID) FROM information_schema.PROCESSLIST WHERE USER = "
                       "'hist'"});
  }
  if (servers.empty()) GTEST_SKIP() << pg.Missing() << "; " << db.Missing();
  for (const Server& server : servers) {
    SCOPED_TRACE(server.dialect);
    logs_.clear();
    auto d = Make({{"dialect", server.dialect},
                   {"host", "127.0.0.1"},
                   {"port", server.port},
                   {"database", "plant"},
                   {"username", "hist"},
                   {"batchSize", 40},
                   {"timeoutMs", 5000}},
                  "secret");
    ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"tag":"first","value":1})")));
    const std::string session = server.query(server.sessions);
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(server.exec("ALTER TABLE " + server.table +
                          " ADD CONSTRAINT no_stale CHECK (quality <> 'STALE')"),
              "");
    for (int i = 0; i < 3; ++i) {
      auto st = d->Send(base::Context(), Msg(R"({"tag":"a","quality":"STALE"})"));
      ASSERT_FALSE(st);
      EXPECT_EQ(d->Status().state, "error");
    }
    ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"tag":"after","value":2})")));
    EXPECT_EQ(d->Status().state, "connected");
    EXPECT_EQ(server.query(server.sessions), session);
    EXPECT_EQ(std::count(logs_.begin(), logs_.end(),
                         "destination history: connected to " + server.dialect + " database"),
              1)
        << ::testing::PrintToString(logs_);

    // A run of 100 messages, one of them a batch of two: 101 rows in three transactions.
    auto runOf = [](const std::string& prefix) {
      std::vector<adapter::Message> run;
      for (int i = 0; i < 100; ++i) {
        run.push_back(Msg(i == 50 ? R"([{"tag":"x","value":1},{"tag":"y","value":2}])"
                                  : fmt::format(R"({{"tag":"{}{}","value":{}}})", prefix, i, i)));
      }
      return run;
    };
    const std::size_t before = traffic_.size();
    adapter::RunResult r = d->SendRun(base::Context(), runOf("t"));
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.delivered, 100u);
    std::vector<std::string> notes;
    for (std::size_t i = before; i < traffic_.size(); ++i) notes.push_back(traffic_[i].note);
    EXPECT_THAT(notes, ::testing::ElementsAre("40 row(s)", "40 row(s)", "21 row(s)"));
    EXPECT_EQ(server.query("SELECT COUNT(*) FROM " + server.table), "103");

    // r70 is refused: the first 40 stay written, the second transaction holds none of its rows.
    ASSERT_EQ(
        server.exec("ALTER TABLE " + server.table + " ADD CONSTRAINT no_r70 CHECK (tag <> 'r70')"),
        "");
    r = d->SendRun(base::Context(), runOf("r"));
    EXPECT_FALSE(r.status);
    EXPECT_EQ(r.delivered, 40u);
    EXPECT_EQ(server.query("SELECT COUNT(*) FROM " + server.table), "143");
    EXPECT_EQ(server.query(server.sessions), session);
  }
}

// Needs no server: a listener that never answers, and a port where nothing listens.
TEST_F(ServerDestinationTest, UnansweredAndRefusedConnections) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int silent = ntohs(a.sin_port);
  for (const char* dialect : {"postgres", "mysql"}) {
    auto d = Make({{"dialect", dialect},
                   {"host", "127.0.0.1"},
                   {"port", silent},
                   {"database", "x"},
                   {"timeoutMs", 1000}},
                  "");
    adapter::TestResult r = d->Test(base::Context());
    EXPECT_FALSE(r.ok) << dialect;
    EXPECT_EQ(r.message, "timed out while connecting to the database") << dialect;
  }
  close(fd);

  // The send fails, so the delivery worker keeps the message; the state says why.
  int refused = tarveloquin::testing::FreePort();
  for (const char* dialect : {"postgres", "mysql", "sqlserver"}) {
    auto down = Make({{"dialect", dialect},
                      {"host", "127.0.0.1"},
                      {"port", refused},
                      {"database", "x"},
                      {"timeoutMs", 1000}},
                     "");
    auto sent = down->Send(base::Context(), Msg(R"({"tag":"a","value":1})"));
    ASSERT_FALSE(sent) << dialect;
    EXPECT_THAT(sent.error().Message(), ::testing::StartsWith(std::string(dialect) + ": "));
    EXPECT_THAT(sent.error().Message(), ::testing::Not(HasSubstr("Can't open lib")));
    EXPECT_EQ(down->Status().state, "error") << dialect;
    EXPECT_EQ(down->Status().lastError, sent.error().Message());
    EXPECT_EQ(sent.error().Message().find('\n'), std::string::npos) << sent.error().Message();
    EXPECT_EQ(traffic_.back().status, "error");
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sql
