// The destination end to end on SQLite history files, on a fake clock.
#include "sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "protocols/sql/destination.hpp"
#include "protocols/sql/drivers.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sql {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SqliteDestinationTest : public ::testing::Test {
 protected:
  std::unique_ptr<SqlDestination> Make(base::Json config) {
    auto cfg = Parse(config);
    EXPECT_TRUE(cfg);
    adapter::Deps deps;
    deps.name = "history";
    deps.dataDir = dir_.Path().string();
    deps.traffic = [this](const adapter::TrafficEvent& e) {
      std::lock_guard lk(mu_);
      traffic_.push_back(e);
    };
    deps.logf = [this](std::string_view level, std::string_view message) {
      std::lock_guard lk(mu_);
      logs_.push_back(std::string(level) + " " + std::string(message));
    };
    return std::make_unique<SqlDestination>(*cfg, deps, clock_);
  }

  static adapter::Message Msg(const char* json) {
    return {.payload = json, .contentType = "application/json"};
  }

  std::vector<std::string> Query(const std::string& sql, const char* file = "history.db") {
    auto db = sqlite::Database::Open(dir_ / file);
    EXPECT_TRUE(db);
    auto st = (*db)->Prepare(sql);
    EXPECT_TRUE(st) << st.error().Message();
    std::vector<std::string> out;
    while (*st->Step()) {
      std::string line;
      for (int c = 0; c < 7; ++c) {
        if (c > 0) line += "|";
        line += st->IsNull(c) ? "NULL" : st->Text(c);
      }
      out.push_back(line);
    }
    return out;
  }

  adapter::TrafficEvent LastTraffic() {
    std::lock_guard lk(mu_);
    return traffic_.empty() ? adapter::TrafficEvent{} : traffic_.back();
  }
  std::size_t TrafficCount() {
    std::lock_guard lk(mu_);
    return traffic_.size();
  }

  testing::TempDir dir_;
  base::FakeClock clock_{base::Time::FromUnixMilli(1'767'225'600'000)};
  std::mutex mu_;
  std::vector<adapter::TrafficEvent> traffic_;
  std::vector<std::string> logs_;
};

TEST_F(SqliteDestinationTest, StoresRowsWithMillisecondText) {
  auto d = Make(base::Json::object());
  d->Start(base::Context());
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Status().state == "connected"; }));
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"([
      {"device":"P1","tag":"speed","value":12.5,"unit":"rpm","timestamp":"2026-01-01T01:00:00.5+01:00"},
      {"device":"P1","tag":"mode","value":"AUTO","quality":"BAD","timestamp":"2026-01-01T00:00:01Z"},
      {"device":"P1","tag":"none","value":null}])")));
  EXPECT_THAT(Query("SELECT ts, device, tag, value, text_value, quality, unit FROM "
                    "tarveloquin_values ORDER BY rowid"),
              ::testing::ElementsAre("2026-01-01T00:00:00.500Z|P1|speed|12.5|NULL|GOOD|rpm",
                                     "2026-01-01T00:00:01.000Z|P1|mode|NULL|AUTO|BAD|NULL",
                                     "2026-01-01T00:00:00.000Z|P1|none|NULL|NULL|GOOD|NULL"));
  adapter::TrafficEvent t = LastTraffic();
  EXPECT_EQ(t.status, "ok");
  EXPECT_EQ(t.note, "3 row(s)");
  EXPECT_EQ(t.protocol, "sql");
  EXPECT_EQ(t.action, "INSERT");
  EXPECT_EQ(t.target, "tarveloquin_values");
  EXPECT_EQ(t.destination, "history");
  EXPECT_GT(t.bytes, 100);
  // The index exists.
  EXPECT_EQ(Query("SELECT name, 1, 1, 1, 1, 1, 1 FROM sqlite_master WHERE type = 'index'"),
            std::vector<std::string>{"tarveloquin_values_lookup|1|1|1|1|1|1"});
  EXPECT_THAT(logs_, ::testing::Contains("info destination history: connected to sqlite database"));
  d->Close();
  d->Close();
}

TEST_F(SqliteDestinationTest, UnreadablePayloads) {
  auto d = Make(base::Json::object());
  // A bare number is skipped and the send succeeds.
  ASSERT_TRUE(d->Send(base::Context(), Msg("42")));
  EXPECT_EQ(LastTraffic().status, "error");
  EXPECT_THAT(LastTraffic().note, StartsWith("payload skipped: "));
  // One bad element of a batch leaves the others to be stored, and says so.
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"([{"tag":"a","value":1},"x",{"tag":"b"}])")));
  EXPECT_EQ(LastTraffic().status, "ok");
  EXPECT_THAT(LastTraffic().note, StartsWith("2 row(s); 1 unreadable element(s) skipped: "));
  EXPECT_EQ(Query("SELECT tag, 1, 1, 1, 1, 1, 1 FROM tarveloquin_values").size(), 2u);
  // An empty batch stores nothing and records nothing.
  std::size_t before = TrafficCount();
  ASSERT_TRUE(d->Send(base::Context(), Msg("[]")));
  EXPECT_EQ(TrafficCount(), before);
  // A text payload is read as the text it carries.
  ASSERT_TRUE(d->Send(base::Context(),
                      {.payload = R"({"tag":"t","value":3})", .contentType = "text/plain"}));
  EXPECT_EQ(Query("SELECT tag, 1, 1, 1, 1, 1, 1 FROM tarveloquin_values WHERE tag = 't'").size(),
            1u);
}

TEST_F(SqliteDestinationTest, FailedBatchLeavesNoRowAndKeepsTheConnection) {
  {
    auto db = sqlite::Database::Open(dir_ / "history.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE t (ts TEXT NOT NULL, device TEXT NOT NULL, tag TEXT NOT NULL, value REAL, "
        "text_value TEXT, quality TEXT NOT NULL CHECK (quality <> 'BAD'), unit TEXT)"));
  }
  auto d = Make({{"table", "t"}, {"createTable", false}});
  auto failed = d->Send(base::Context(), Msg(R"([{"tag":"a"},{"tag":"b","quality":"BAD"}])"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("CHECK constraint failed"));
  EXPECT_TRUE(Query("SELECT * FROM t").empty());
  EXPECT_EQ(d->Status().state, "error");
  const auto handle = d->Handle();
  EXPECT_NE(handle, nullptr);  // the connection still answers: it stays
  EXPECT_EQ(LastTraffic().status, "error");
  // The next send writes on it.
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"tag":"a"})")));
  EXPECT_EQ(d->Handle(), handle);
  EXPECT_EQ(d->Status().state, "connected");
  EXPECT_EQ(Query("SELECT * FROM t").size(), 1u);
}

TEST_F(SqliteDestinationTest, RetentionOncePerHourOnTheClock) {
  testing::ScopedTz utc("UTC");
  auto d = Make({{"retentionDays", 31}});
  // Now is 2026-01-01T00:00:00Z: the cut-off is 31 calendar days back, 2025-12-01T00:00:00Z.
  auto old = [&](const char* ts) {
    return d->Send(base::Context(),
                   Msg(fmt::format(R"({{"tag":"old","timestamp":"{}"}})", ts).c_str()));
  };
  ASSERT_TRUE(old("2025-12-01T00:00:00.001Z"));  // kept: after the cut-off
  d->WaitRetention();
  EXPECT_EQ(d->RetentionRuns(), 1);
  ASSERT_TRUE(old("2025-11-30T23:59:59.999Z"));  // older, but the hour has not passed
  d->WaitRetention();
  EXPECT_EQ(d->RetentionRuns(), 1);
  EXPECT_EQ(Query("SELECT ts, 1, 1, 1, 1, 1, 1 FROM tarveloquin_values").size(), 2u);

  clock_.Advance(std::chrono::hours(1) + std::chrono::seconds(1));
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"tag":"new"})")));
  d->WaitRetention();
  EXPECT_EQ(d->RetentionRuns(), 2);
  // An hour later the cut-off moved by an hour too: the first old row went as well.
  EXPECT_THAT(Query("SELECT tag, ts, 1, 1, 1, 1, 1 FROM tarveloquin_values"),
              ::testing::ElementsAre("new|2026-01-01T01:00:01.000Z|1|1|1|1|1"));
  EXPECT_THAT(logs_,
              ::testing::Contains("info destination history: removed 2 rows older than 31 days"));
}

TEST_F(SqliteDestinationTest, TestReportsTheTable) {
  auto created = Make({{"file", "data/history.db"}});
  adapter::TestResult r = created->Test(base::Context());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Connected. Table tarveloquin_values is ready and holds 0 rows.");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/history.db"));
  EXPECT_EQ(created->Status().state, "disconnected");  // the test leaves the state alone

  auto missing = Make({{"file", "other.db"}, {"createTable", false}});
  r = missing->Test(base::Context());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "connected, but table tarveloquin_values cannot be read: no such table: "
            "tarveloquin_values");

  auto escaping = Make({{"file", "../outside.db"}});
  r = escaping->Test(base::Context());
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, HasSubstr("must stay inside the gateway data directory"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path().parent_path() / "outside.db"));
}

// The connection test builds its instance from a submitted configuration that was never
// validated: a table name that would close its quotes reaches no statement.
TEST_F(SqliteDestinationTest, UncheckedTableNameRunsNoStatement) {
  const char* injected = R"(t" AS SELECT 1 AS ts --)";
  auto d = Make({{"table", injected}});
  adapter::TestResult r = d->Test(base::Context());
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, HasSubstr("table name may only contain"));
  auto sent = d->Send(base::Context(), Msg(R"({"tag":"a"})"));
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Message(), HasSubstr("table name may only contain"));
  EXPECT_EQ(d->Status().state, "error");
  if (std::filesystem::exists(dir_ / "history.db")) {
    EXPECT_TRUE(Query("SELECT name, 1, 1, 1, 1, 1, 1 FROM sqlite_master").empty());
  }
}

TEST_F(SqliteDestinationTest, OneOpeningForStartAndSend) {
  auto d = Make(base::Json::object());
  d->Start(base::Context());
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"tag":"a"})")));
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Status().state == "connected"; }));
  auto first = d->Handle();
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"tag":"b"})")));
  EXPECT_EQ(d->Handle(), first);
}

TEST(SqlPoolTest, IdleConnectionsCloseOnTheClock) {
  testing::TempDir dir;
  base::FakeClock clock;
  Database db(SqliteConnector((dir / "p.db").string()), clock);
  ASSERT_TRUE(db.Ping(base::Context()));
  EXPECT_EQ(db.OpenCount(), 1);
  clock.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(db.Ping(base::Context()));  // used again: its idle time starts over
  clock.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(db.OpenCount(), 1);
  clock.Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  EXPECT_TRUE(testing::WaitUntil([&] { return db.OpenCount() == 0; }));
  db.Close();
  EXPECT_FALSE(db.Ping(base::Context()));
}

TEST(SqlPoolTest, AtMostTwoConnections) {
  base::FakeClock clock;
  std::atomic<int> made{0};
  std::mutex gate;
  std::unique_lock hold(gate);
  struct Slow final : Conn {
    std::mutex* gate;
    base::Status Ping(const base::Context&) override {
      std::lock_guard lk(*gate);
      return {};
    }
    base::Result<std::int64_t> Exec(const base::Context&, std::string_view,
                                    std::span<const Arg>) override {
      return 0;
    }
    base::Result<std::int64_t> QueryInt64(const base::Context&, std::string_view) override {
      return 0;
    }
    base::Status ExecBatch(const base::Context&, std::string_view,
                           std::span<const ArgRow>) override {
      return {};
    }
    bool Broken() const override { return false; }
  };
  Database db(
      [&](const base::Context&) -> base::Result<std::unique_ptr<Conn>> {
        ++made;
        auto c = std::make_unique<Slow>();
        c->gate = &gate;
        return std::unique_ptr<Conn>(std::move(c));
      },
      clock);
  std::vector<std::thread> pings;
  for (int i = 0; i < 3; ++i) {
    pings.emplace_back([&] { EXPECT_TRUE(db.Ping(base::Context())); });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return made.load() == 2; }));
  // The third waits for a free connection rather than opening one; a deadline ends its wait.
  EXPECT_FALSE(db.Ping(base::Context().WithTimeout(std::chrono::milliseconds(20))));
  hold.unlock();
  for (auto& t : pings) t.join();
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(db.OpenCount(), 2);
}

// A statement the database refuses on a connection that still answers keeps that connection:
// the retry writes on it, and no "connected" line reads as a recovery; once writes are taken
// again the state is "connected" once more.
TEST_F(SqliteDestinationTest, ARefusedInsertKeepsTheConnection) {
  auto d = Make(base::Json::object());
  d->Start(base::Context());
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Status().state == "connected"; }));
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"device":"P1","tag":"a","value":1})")));
  const auto handle = d->Handle();
  Query(
      "CREATE TRIGGER refuse BEFORE INSERT ON tarveloquin_values BEGIN SELECT RAISE(ABORT, "
      "'refused by a trigger'); END");
  for (int i = 0; i < 3; ++i) {
    auto st = d->Send(base::Context(), Msg(R"({"device":"P1","tag":"a","value":2})"));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("refused by a trigger"));
    EXPECT_EQ(d->Handle(), handle);
    EXPECT_EQ(d->Status().state, "error");
  }
  Query("DROP TRIGGER refuse");
  ASSERT_TRUE(d->Send(base::Context(), Msg(R"({"device":"P1","tag":"a","value":3})")));
  EXPECT_EQ(d->Handle(), handle);
  EXPECT_EQ(d->Status().state, "connected");
  std::lock_guard lk(mu_);
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(),
                       "info destination history: connected to sqlite database"),
            1);
}

// A run of messages (a replayed backlog) is written in transactions of about batchSize rows,
// as live batches are; a refused transaction ends the run after what went before it.
TEST_F(SqliteDestinationTest, ARunIsWrittenInTransactionsOfBatchSizeRows) {
  auto d = Make({{"batchSize", 40}});
  d->Start(base::Context());
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Status().state == "connected"; }));
  std::vector<std::string> payloads;
  for (int i = 0; i < 100; ++i) {
    payloads.push_back(fmt::format(R"({{"device":"P1","tag":"t{}","value":{}}})", i, i));
  }
  payloads[50] = R"([{"device":"P1","tag":"x","value":1},{"device":"P1","tag":"y","value":2}])";
  std::vector<adapter::Message> run;
  for (const std::string& p : payloads) run.push_back(Msg(p.c_str()));
  const std::size_t before = TrafficCount();
  adapter::RunResult r = d->SendRun(base::Context(), run);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.delivered, 100u);
  EXPECT_EQ(Query("SELECT count(*), 1, 1, 1, 1, 1, 1 FROM tarveloquin_values"),
            std::vector<std::string>{"101|1|1|1|1|1|1"});
  std::vector<std::string> notes;
  {
    std::lock_guard lk(mu_);
    for (std::size_t i = before; i < traffic_.size(); ++i) notes.push_back(traffic_[i].note);
  }
  EXPECT_THAT(notes, ::testing::ElementsAre("40 row(s)", "40 row(s)", "21 row(s)"));

  Query(
      "CREATE TRIGGER refuse BEFORE INSERT ON tarveloquin_values WHEN NEW.tag = 't70' BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  r = d->SendRun(base::Context(), run);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.delivered, 40u);  // the second transaction held t70
}

}  // namespace
}  // namespace tarveloquin::protocols::sql
