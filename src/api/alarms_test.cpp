// The alarm routes over real sockets, with an engine running a project with two alarm rules.
#include <gtest/gtest.h>

#include "api/api_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;

class AlarmRoutes : public ::testing::Test {
 protected:
  AlarmRoutes() : api_({.api = {.remote = true}, .engine = true, .systemClock = true}) {}

  // Starts the project and drives both alarms over their limit.
  void Raise() {
    ASSERT_TRUE(api_.Engine().Start(fixture::PlantProject(), 1));
    api_.Engine().Ingest(fixture::PlantTag("t1"), fixture::PlantReading("t1", 50));
    api_.Engine().Ingest(fixture::PlantTag("t2"), fixture::PlantReading("t2", 50));
    ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
      auto states = api_.Engine().AlarmStates();
      return states.size() == 2 && states[0].active && states[1].active;
    }));
  }

  std::vector<std::string> Ids(const base::Json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[key]);
    return out;
  }

  ApiFixture api_;
};

TEST_F(AlarmRoutes, StatesAndAcknowledgement) {
  Raise();
  Answer a = api_.SendAs("viewer", "GET", "/api/alarms");
  ASSERT_EQ(a.status, 200) << a.body;
  // Critical first.
  EXPECT_EQ(Ids(a.Json()["states"], "alarmId"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(Ids(a.Json()["events"], "event"), (std::vector<std::string>{"raised", "raised"}));

  struct Step {
    std::string body;
    int acknowledged;
  };
  const std::vector<Step> steps = {
      {R"({"ID":"a1"})", 1},  // key case ignored
      {R"({"id":"a1"})", 0},  // already acknowledged
      {R"({"id":"zz"})", 0},  // unknown
      {"", 1},                // an empty body: every alarm, here a2
      {"{}", 0},
      {R"({"id":""})", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    a = api_.SendAs("operator", "POST", "/api/alarms/ack", s.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json(), (base::Json{{"acknowledged", s.acknowledged}}));
  }
  EXPECT_EQ(api_.Audit(), (std::vector<std::string>{"u-operator:alarm-ack:1 alarm(s)",
                                                    "u-operator:alarm-ack:1 alarm(s)"}));
  a = api_.SendAs("viewer", "GET", "/api/alarms");
  EXPECT_EQ(a.Json()["states"][0]["ackedBy"], "u-operator");
  EXPECT_EQ(Ids(a.Json()["events"], "event"),
            (std::vector<std::string>{"acknowledged", "acknowledged", "raised", "raised"}));
}

TEST_F(AlarmRoutes, AnEmptyOrUnreadableBodyAcknowledgesEveryAlarm) {
  Raise();
  for (const std::string body : {"", "{}", R"({"id":""})", "not json"}) {
    SCOPED_TRACE(body);
    api_.Engine().Stop();
    Raise();
    Answer a = api_.SendAs("operator", "POST", "/api/alarms/ack", body);
    EXPECT_EQ(a.Json(), (base::Json{{"acknowledged", 2}})) << a.body;
  }
  EXPECT_EQ(api_.Audit().size(), 4u);
  EXPECT_EQ(api_.Audit().back(), "u-operator:alarm-ack:2 alarm(s)");
}

TEST_F(AlarmRoutes, HistoryLimitAndClear) {
  engine::AlarmHistory& history = api_.Engine().AlarmHistory();
  for (int i = 0; i < 250; i++) {
    history.Add({.alarmId = "h", .name = "old " + std::to_string(i), .event = "raised"});
  }
  struct Case {
    std::string query;
    std::size_t events;
  };
  const std::vector<Case> cases = {{"", 200},           {"?limit=0", 200}, {"?limit=-5", 200},
                                   {"?limit=abc", 200}, {"?limit=5", 5},   {"?limit=1000", 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = api_.SendAs("viewer", "GET", "/api/alarms" + c.query);
    ASSERT_EQ(a.Json()["events"].size(), c.events);
    EXPECT_EQ(a.Json()["events"][0]["name"], "old 249");  // newest first
    EXPECT_EQ(a.Json()["states"], base::Json::array());   // no project runs
  }
  // No project: nothing to acknowledge, and no audit.
  EXPECT_EQ(api_.SendAs("operator", "POST", "/api/alarms/ack", "").Json()["acknowledged"], 0);

  Raise();
  EXPECT_EQ(api_.SendAs("operator", "DELETE", "/api/alarms/history").status, 403);
  Answer a = api_.SendAs("admin", "DELETE", "/api/alarms/history");
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  a = api_.SendAs("viewer", "GET", "/api/alarms");
  EXPECT_EQ(a.Json()["events"], base::Json::array());
  EXPECT_EQ(a.Json()["states"].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(history.Path()));
  EXPECT_EQ(api_.Audit(), std::vector<std::string>{"u-admin:alarm-history-clear:"});
}

}  // namespace
}  // namespace tarveloquin::api
