// The live data routes over real sockets, with an engine running a project of a fake protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/api_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;

std::vector<std::string> Statuses(const Answer& writes) {
  std::vector<std::string> out;
  for (const auto& w : base::Json(writes.Json()["writes"])) {
    out.push_back(w["tagId"].get<std::string>() + ":" + w["status"].get<std::string>());
  }
  return out;
}

TEST(LiveRoutes, WritesAnswerByOutcomeAndAreAllListed) {
  ApiFixture api({.engine = true, .systemClock = true});
  // Idle: refused, and the writers are null.
  Answer a = api.Send("POST", "/api/tags/t1/write", R"({"value":5})");
  EXPECT_EQ(a.status, 403) << a.body;
  a = api.Send("GET", "/api/writes");
  EXPECT_TRUE(a.Json()["writers"].is_null()) << a.body;

  ASSERT_TRUE(api.Engine().Start(fixture::PlantProject(), 1));
  struct Case {
    std::string tag, body;
    int status;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"t1", R"({"Value":5})", 200, ""},
      {"ro", R"({"value":5})", 403, "write refused: "},
      {"t1", R"({"value":"five"})", 403, "write refused: bad value: "},
      {"slow", R"({"value":5})", 502, "api-fake: no answer within 1000 ms"},
      {"nope", R"({"value":5})", 403, "write refused: "},
      {"t1", "5", 400,
       "body must be {\"value\": ...}: request body is not valid JSON: cannot read number into "
       "an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.body);
    a = api.Send("POST", "/api/tags/" + c.tag + "/write", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.Json()["status"], "ok");
      EXPECT_EQ(a.Json()["source"], "api");
      EXPECT_EQ(a.Json()["user"], "local");
      EXPECT_EQ(a.Json()["value"], 5);
    } else {
      EXPECT_TRUE(a.Error().starts_with(c.error)) << a.Error();
    }
  }

  a = api.Send("GET", "/api/writes");
  EXPECT_EQ(a.Json()["writers"], base::Json::array({"api-fake"}));
  // The body that did not read never reached the engine.
  EXPECT_EQ(Statuses(a), (std::vector<std::string>{"t1:refused", "t1:ok", "ro:refused",
                                                   "t1:refused", "slow:failed", "nope:refused"}));
  EXPECT_TRUE(api.Audit().empty());
}

// A value written through the API to a number tag must be a number in full, whole for an integer
// tag (as text or as number): "12abc" is refused for an int16, a float32 and a bool tag alike, and
// a time for a float64, before anything is encoded or sent. Texts that are numbers are written.
TEST(LiveRoutes, AWrittenTextMustBeTheNumberItSays) {
  ApiFixture api({.engine = true, .systemClock = true});
  project::Project p = fixture::PlantProject();
  for (const auto& [id, type] :
       {std::pair{"i16", "int16"}, std::pair{"f64", "float64"}, std::pair{"b", "bool"}}) {
    p.tags.push_back(fixture::PlantTag(id));
    p.tags.back().dataType = type;
  }
  ASSERT_TRUE(api.Engine().Start(p, 1));
  struct Case {
    std::string tag, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"i16", R"({"value":"12abc"})", 403,
       "write refused: bad value: \"12abc\" is not a number for int16 tag tag-i16"},
      {"i16", R"({"value":"12.5"})", 403,
       "write refused: bad value: \"12.5\" is not a whole number for int16 tag tag-i16"},
      // A number is held to the same rule, in the same words.
      {"i16", R"({"value":12.5})", 403,
       "write refused: bad value: 12.5 is not a whole number for int16 tag tag-i16"},
      {"i16", R"({"value":-0.4})", 403,
       "write refused: bad value: -0.4 is not a whole number for int16 tag tag-i16"},
      {"i16", R"({"value":12.0})", 200, ""},
      {"t1", R"({"value":12.5})", 200, ""},
      {"t1", R"({"value":"12abc"})", 403,
       "write refused: bad value: \"12abc\" is not a number for float32 tag tag-t1"},
      {"f64", R"({"value":"2026-01-01T00:00:00Z"})", 403,
       "write refused: bad value: \"2026-01-01T00:00:00Z\" is not a number for float64 tag "
       "tag-f64"},
      {"b", R"({"value":"12abc"})", 403,
       "write refused: bad value: tag tag-b: needs true or false, got 12abc"},
      {"i16", R"({"value":" -12 "})", 200, ""},
      {"t1", R"({"value":"12.5"})", 200, ""},
      {"f64", R"({"value":"1e3"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.body);
    Answer a = api.Send("POST", "/api/tags/" + c.tag + "/write", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.Error(), c.error);
    }
  }
  // The refused writes encoded nothing; the others their number.
  const base::Json writes = api.Send("GET", "/api/writes").Json()["writes"];
  ASSERT_EQ(writes.size(), cases.size());
  for (const base::Json& w : writes) {
    SCOPED_TRACE(w.dump());
    EXPECT_EQ(w.contains("raw"), w["status"] == "ok");
  }
}

TEST(LiveRoutes, NonFiniteValuesReadAsNull) {
  ApiFixture api({.engine = true, .systemClock = true});
  EXPECT_EQ(api.Send("GET", "/api/live").body, "[]\n");
  ASSERT_TRUE(api.Engine().Start(fixture::PlantProject(), 1));
  api.Engine().Tags().Update(fixture::PlantReading("nan", std::nan("")));
  api.Engine().Tags().Update(fixture::PlantReading("t2", std::numeric_limits<double>::infinity()));
  api.Engine().Tags().Update(fixture::PlantReading("t1", 3.5));

  Answer a = api.Send("GET", "/api/live");
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.Json().is_array()) << a.body;
  std::map<std::string, base::Json> values;
  for (const auto& v : a.Json()) values[v["tagId"]] = v;
  ASSERT_TRUE(values.contains("nan")) << a.body;
  EXPECT_TRUE(values["nan"]["value"].is_null());
  EXPECT_EQ(values["nan"]["quality"], "GOOD");
  EXPECT_TRUE(values["t2"]["value"].is_null());
  EXPECT_EQ(values["t1"]["value"], 3.5);
}

// 64-bit integers are answered with every digit, not as the nearest double.
TEST(LiveRoutes, SixtyFourBitIntegersKeepEveryDigit) {
  ApiFixture api({.engine = true, .systemClock = true});
  ASSERT_TRUE(api.Engine().Start(fixture::PlantProject(), 1));
  tags::Value top = fixture::PlantReading("t1", 0);
  top.value = std::numeric_limits<std::uint64_t>::max();
  api.Engine().Tags().Update(top);
  tags::Value bottom = fixture::PlantReading("t2", 0);
  bottom.value = std::numeric_limits<std::int64_t>::min();
  api.Engine().Tags().Update(bottom);

  Answer a = api.Send("GET", "/api/live");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("value":18446744073709551615,)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("value":-9223372036854775808,)"), std::string::npos) << a.body;
}

TEST(LiveRoutes, TrendParameters) {
  ApiFixture api({.engine = true, .systemClock = true});
  engine::Trends& trends = api.Engine().Trends();
  std::int64_t now = base::SystemClock().Now().UnixMilli();
  // "a": 300 points one a second up to 5.5 s ago; "b": one point 2 minutes ago.
  std::vector<std::int64_t> times;
  for (int i = 0; i < 300; i++) {
    times.push_back(now - 5500 - 1000LL * (299 - i));
    trends.Record("a", base::Time::FromUnixMilli(times.back()), i);
  }
  // The points of "a" in the minute before the server's own now.
  auto lastMinute = [&](std::int64_t serverNow) {
    return std::count_if(times.begin(), times.end(),
                         [&](std::int64_t t) { return t >= serverNow - 60000 && t <= serverNow; });
  };
  constexpr std::int64_t kLastMinute = -1;
  trends.Record("b", base::Time::FromUnixMilli(now - 120000), 1);
  // "c": 5000 points ten milliseconds apart, more than the highest maxPoints.
  for (int i = 0; i < 5000; i++) {
    trends.Record("c", base::Time::FromUnixMilli(now - 5500 - 10LL * (4999 - i)), i);
  }
  const std::string all = "&from=" + std::to_string(now - 400000) + "&to=" + std::to_string(now);
  std::string twenty, fourEmpty = ",,,,";
  for (int i = 0; i < 20; i++) twenty += (i ? ",a" : "a");
  for (int i = 0; i < 16; i++) fourEmpty += (i ? ",a" : "a");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::vector<std::int64_t> counts;
    std::size_t maxPoints;  // of the first series
  };
  const std::vector<Case> cases = {
      // The last minute by default; empty positions are skipped.
      {"ids=a,,b", {"a", "b"}, {kLastMinute, 0}, 100},
      {"ids=a,,b&from=0&to=0", {"a", "b"}, {kLastMinute, 0}, 100},
      {"ids=b" + all, {"b"}, {1}, 100},
      {"ids=a&maxPoints=50" + all, {"a"}, {300}, 100},
      {"ids=a&maxPoints=abc" + all, {"a"}, {300}, 100},
      {"ids=a&maxPoints=10000" + all, {"a"}, {300}, 300},
      {"ids=a&maxPoints=99999999999999999999" + all, {"a"}, {300}, 100},
      {"ids=c&maxPoints=10000" + all, {"c"}, {5000}, 4000},
      // A negative "from" is used as it is; a "to" beyond the 64-bit range is its limit.
      {"ids=a&from=-5&to=" + std::to_string(now), {"a"}, {300}, 100},
      {"ids=a&to=99999999999999999999", {"a"}, {0}, 0},
      {"ids=a&to=-99999999999999999999", {"a"}, {0}, 0},
      {"ids=a&from=" + std::to_string(now) + "&to=" + std::to_string(now - 1000), {"a"}, {0}, 0},
      {"ids=" + twenty + all, std::vector<std::string>(16, "a"), std::vector<std::int64_t>(16, 300),
       100},
      {"ids=" + fourEmpty + all, std::vector<std::string>(12, "a"),
       std::vector<std::int64_t>(12, 300), 100},
      {"ids=", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = api.Send("GET", "/api/trends?" + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_GE(a.Json()["now"].get<std::int64_t>(), now);
    const base::Json series = a.Json()["series"];
    ASSERT_TRUE(series.is_array());
    ASSERT_EQ(series.size(), c.ids.size()) << a.body.substr(0, 300);
    for (std::size_t i = 0; i < c.ids.size(); i++) {
      EXPECT_EQ(series[i]["tagId"], c.ids[i]);
      std::int64_t want = c.counts[i];
      if (want == kLastMinute) {
        want = lastMinute(a.Json()["now"]);
        EXPECT_GE(want, 50);
      }
      EXPECT_EQ(series[i]["count"], want);
      if (c.counts[i] == 0) {
        EXPECT_TRUE(series[i]["min"].is_null());
      }
    }
    if (!c.ids.empty()) {
      EXPECT_LE(series[0]["points"].size(), c.maxPoints);
      if (c.maxPoints == 300) {
        EXPECT_EQ(series[0]["points"].size(), 300u);
      }
    }
  }
}

TEST(LiveRoutes, TrafficSwitchAndClear) {
  ApiFixture api({.engine = true, .systemClock = true});
  engine::Engine& e = api.Engine();
  auto addBoth = [&](const std::string& note) {
    e.ModbusTraffic().Add({.id = 1, .link = "127.0.0.1:502", .direction = "tx", .note = note});
    e.NorthTraffic().Add({.protocol = "mqtt", .action = "publish", .note = note});
  };
  addBoth("first");
  e.Writes().Add({.id = 9, .tagId = "t1", .status = "ok"});

  for (const std::string body : {"{}", "not json", R"({"enabled":"yes"})"}) {
    SCOPED_TRACE(body);
    Answer a = api.Send("POST", "/api/traffic", body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"enabled\":true}\n");
  }
  EXPECT_EQ(api.Send("POST", "/api/traffic", R"({"Enabled":false})").body, "{\"enabled\":false}\n");
  addBoth("not kept");
  Answer a = api.Send("GET", "/api/traffic");
  EXPECT_EQ(a.Json()["enabled"], false);
  ASSERT_EQ(a.Json()["modbus"].size(), 1u) << a.body;
  EXPECT_EQ(a.Json()["modbus"][0]["note"], "first");
  ASSERT_EQ(a.Json()["north"].size(), 1u) << a.body;
  EXPECT_EQ(a.Json()["north"][0]["note"], "first");

  EXPECT_EQ(api.Send("POST", "/api/traffic", R"({"clear":true})").body, "{\"enabled\":false}\n");
  a = api.Send("GET", "/api/traffic");
  EXPECT_EQ(a.body, "{\"enabled\":false,\"modbus\":[],\"north\":[]}\n");
  EXPECT_EQ(api.Send("GET", "/api/writes").Json()["writes"].size(), 1u);

  // The next start sets the switch from the project's setting again.
  ASSERT_TRUE(e.Start(fixture::PlantProject(), 1));
  EXPECT_EQ(api.Send("GET", "/api/traffic").Json()["enabled"], true);
}

TEST(LiveRoutes, LogsByLevelNewestFirst) {
  ApiFixture api({.engine = true, .systemClock = true});
  api.Log().SetLevel("debug");
  for (const char* level : {"debug", "info", "warning", "error"}) {
    api.Log().Log(level, std::string("entry ") + level);
  }
  auto messages = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& e : api.Send("GET", "/api/logs" + query).Json()) {
      std::string m = e["message"];
      if (m.starts_with("entry ")) out.push_back(m);
    }
    return out;
  };
  const std::vector<std::string> all = {"entry error", "entry warning", "entry info",
                                        "entry debug"};
  EXPECT_EQ(messages(""), all);
  EXPECT_EQ(messages("?level=verbose"), all);
  EXPECT_EQ(messages("?level=WARNING"), (std::vector<std::string>{"entry error", "entry warning"}));
  EXPECT_EQ(messages("?level=error&level=debug"), std::vector<std::string>{"entry error"});

  // At most the newest 1000 of the ring.
  for (int i = 0; i < 1200; i++) api.Log().Log("info", "bulk " + std::to_string(i));
  Answer a = api.Send("GET", "/api/logs");
  ASSERT_EQ(a.Json().size(), 1000u);
  EXPECT_EQ(a.Json().front()["message"], "bulk 1199");
}

TEST(LiveRoutes, RolesOfTheLiveAndAlarmRoutes) {
  Options remote;
  remote.remote = true;
  ApiFixture api({.api = remote, .engine = true, .systemClock = true});
  struct Case {
    std::string role, method, path;
    int status;
  };
  const std::vector<Case> cases = {
      {"viewer", "GET", "/api/live", 200},
      {"viewer", "GET", "/api/writes", 200},
      {"viewer", "GET", "/api/trends", 200},
      {"viewer", "GET", "/api/traffic", 200},
      {"viewer", "GET", "/api/logs", 200},
      {"viewer", "GET", "/api/alarms", 200},
      {"viewer", "POST", "/api/tags/t1/write", 403},
      {"viewer", "POST", "/api/traffic", 403},
      {"viewer", "POST", "/api/alarms/ack", 403},
      {"operator", "POST", "/api/traffic", 200},
      {"operator", "POST", "/api/alarms/ack", 200},
      {"operator", "DELETE", "/api/alarms/history", 403},
      {"admin", "DELETE", "/api/alarms/history", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.method + " " + c.path);
    Answer a = api.SendAs(c.role, c.method, c.path, "{}");
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.Error(), "your role does not allow this action");
    }
  }
}

}  // namespace
}  // namespace tarveloquin::api
