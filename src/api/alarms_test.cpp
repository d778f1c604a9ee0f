// The alarm routes over real sockets, with an engine running a project with two alarm rules.
#include <gtest/gtest.h>

#include "api/engine_api_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using testing::EngineAnswer;
using testing::EngineApi;
using testing::FakePlant;

class AlarmRoutes : public ::testing::Test {
 protected:
  AlarmRoutes() : api_({.api = RemoteOptions()}) {}

  static Options RemoteOptions() {
    Options o;
    o.remote = true;
    return o;
  }

  // Starts the project and drives both alarms over their limit.
  void Raise() {
    ASSERT_TRUE(api_.Engine().Start(FakePlant::Project(), 1));
    api_.Engine().Ingest(FakePlant::Tag("t1"), FakePlant::Reading("t1", 50));
    api_.Engine().Ingest(FakePlant::Tag("t2"), FakePlant::Reading("t2", 50));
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

  FakePlant plant_;
  EngineApi api_;
};

TEST_F(AlarmRoutes, StatesAndAcknowledgement) {
  Raise();
  EngineAnswer a = api_.SendAs("viewer", "GET", "/api/alarms");
  ASSERT_EQ(a.status, 200) << a.body;
  // Critical first.
  EXPECT_EQ(Ids(a.json["states"], "alarmId"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(Ids(a.json["events"], "event"), (std::vector<std::string>{"raised", "raised"}));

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
    EXPECT_EQ(a.json, (base::Json{{"acknowledged", s.acknowledged}}));
  }
  EXPECT_EQ(api_.Audit(), (std::vector<std::string>{"u-operator:alarm-ack:1 alarm(s)",
                                                    "u-operator:alarm-ack:1 alarm(s)"}));
  a = api_.SendAs("viewer", "GET", "/api/alarms");
  EXPECT_EQ(a.json["states"][0]["ackedBy"], "u-operator");
  EXPECT_EQ(Ids(a.json["events"], "event"),
            (std::vector<std::string>{"acknowledged", "acknowledged", "raised", "raised"}));
}

TEST_F(AlarmRoutes, AnEmptyOrUnreadableBodyAcknowledgesEveryAlarm) {
  Raise();
  for (const std::string body : {"", "{}", R"({"id":""})", "not json"}) {
    SCOPED_TRACE(body);
    api_.Engine().Stop();
    Raise();
    EngineAnswer a = api_.SendAs("operator", "POST", "/api/alarms/ack", body);
    EXPECT_EQ(a.json, (base::Json{{"acknowledged", 2}})) << a.body;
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
    EngineAnswer a = api_.SendAs("viewer", "GET", "/api/alarms" + c.query);
    ASSERT_EQ(a.json["events"].size(), c.events);
    EXPECT_EQ(a.json["events"][0]["name"], "old 249");  // newest first
    EXPECT_EQ(a.json["states"], base::Json::array());   // no project runs
  }
  // No project: nothing to acknowledge, and no audit.
  EXPECT_EQ(api_.SendAs("operator", "POST", "/api/alarms/ack", "").json["acknowledged"], 0);

  Raise();
  EXPECT_EQ(api_.SendAs("operator", "DELETE", "/api/alarms/history").status, 403);
  EngineAnswer a = api_.SendAs("admin", "DELETE", "/api/alarms/history");
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  a = api_.SendAs("viewer", "GET", "/api/alarms");
  EXPECT_EQ(a.json["events"], base::Json::array());
  EXPECT_EQ(a.json["states"].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(history.Path()));
  EXPECT_EQ(api_.Audit(), std::vector<std::string>{"u-admin:alarm-history-clear:"});
}

}  // namespace
}  // namespace tarveloquin::api
