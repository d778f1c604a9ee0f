#include "api/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/query.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::chrono_literals;
using fixture::Answer;
using fixture::ApiFixture;

device::Status Dev(std::string id, std::string state) {
  device::Status d;
  d.deviceId = std::move(id);
  d.state = std::move(state);
  return d;
}

engine::DestinationStatus DestStatus(std::string name, std::string state,
                                     std::int64_t buffered = -1) {
  engine::DestinationStatus d;
  d.id = name;
  d.name = std::move(name);
  d.status.state = std::move(state);
  if (buffered >= 0) {
    d.stats.buffering = true;
    d.stats.buffer.records = buffered;
  }
  return d;
}

// A running engine with two connected devices, one connected destination and every tag good.
engine::Status Running(std::int64_t version = 5, std::int64_t uptime = 3725) {
  engine::Status s;
  s.state = std::string(engine::kStateRunning);
  s.version = version;
  s.projectName = "Plant";
  s.uptimeSec = uptime;
  s.devices = {Dev("d1", "connected"), Dev("d2", "connected")};
  s.destinations = {DestStatus("Broker", "connected")};
  s.activeTags = 4;
  s.quality = {{"GOOD", 4}};
  return s;
}

health::Resources Disk(double usedPercent, double freeMb = 500, double totalMb = 1000) {
  health::Resources r;
  r.diskUsedPercent = usedPercent;
  r.diskFreeMb = freeMb;
  r.diskTotalMb = totalMb;
  r.uptimeSec = 77;
  return r;
}

std::shared_ptr<const project::Project> Devices() {
  auto p = std::make_shared<project::Project>();
  for (auto [id, name] : {std::pair{"d1", "Boiler"}, {"d2", "Pump"}, {"d3", "Fan"}}) {
    project::Device d;
    d.id = id;
    d.name = name;
    p->devices.push_back(d);
  }
  return p;
}

std::vector<std::string> Checks(const Health& h) {
  std::vector<std::string> out;
  for (const HealthCheck& c : h.checks) out.push_back(c.name + " " + c.status + ": " + c.detail);
  return out;
}

const std::vector<std::string> kRunningOk = {
    "runtime ok: running version 5 for 1h2m5s",  "devices ok: 2 of 2 devices connected",
    "destinations ok: 1 destinations connected", "buffers ok: no buffered data",
    "tags ok: 4 of 4 tags have a usable value",  "alarms ok: no active alarms",
    "disk ok: 50.0% used, 500 MB free",
};

// Every check's rule, and how the checks combine into the overall status.
TEST(HealthRulesTest, Table) {
  struct Case {
    std::string name;
    std::function<void(HealthInputs&)> set;
    std::string status;
    std::vector<std::string> checks;  // empty: as kRunningOk with `changed` applied
    std::map<std::size_t, std::string> changed;
  };
  auto stopped = [](HealthInputs& in) { in.engine = engine::Status{}; };
  const std::vector<Case> cases = {
      {"fresh and idle",
       stopped,
       "idle",
       {"runtime ok: nothing is deployed", "disk ok: 50.0% used, 500 MB free"},
       {}},
      {"stopped with a deployment",
       [&](HealthInputs& in) {
         stopped(in);
         in.active = store::Deployment{.version = 3};
       },
       "down",
       {"runtime down: version 3 is deployed but the runtime is stopped",
        "disk ok: 50.0% used, 500 MB free"},
       {}},
      {"all well", [](HealthInputs&) {}, "ok", {}, {}},
      {"one of three devices connecting, a disabled one not counted",
       [](HealthInputs& in) {
         in.engine.devices = {Dev("d1", "connected"), Dev("d2", "connecting"),
                              Dev("d3", "connected"), Dev("d9", "disabled")};
       },
       "degraded",
       {},
       {{1, "devices degraded: 1 of 3 devices offline (Pump)"}}},
      {"every device offline; one the project does not know has no name",
       [](HealthInputs& in) {
         in.engine.devices = {Dev("d1", "error"), Dev("d3", "disconnected"), Dev("dx", "error")};
       },
       "down",
       {},
       {{1, "devices down: no device answers (Boiler, Fan, )"}}},
      {"nothing enabled and no destination",
       [](HealthInputs& in) {
         in.engine.devices = {Dev("d1", "disabled")};
         in.engine.destinations.clear();
       },
       "ok",
       {},
       {{1, "devices ok: no devices are enabled"},
        {2, "destinations ok: 0 destinations connected"}}},
      {"a destination down and one buffering; a switched-off one not counted",
       [](HealthInputs& in) {
         in.engine.destinations = {DestStatus("Broker", "connected", 12),
                                   DestStatus("Off", "disabled"), DestStatus("Historian", "error"),
                                   DestStatus("Web", "connecting")};
       },
       "degraded",
       {},
       {{2, "destinations degraded: 2 of 3 destinations not connected (Historian, Web)"},
        {3, "buffers degraded: store and forward is holding data for Broker (12)"}}},
      {"a destination that lost messages lately, and one that lost them long ago",
       [](HealthInputs& in) {
         engine::DestinationStatus lately = DestStatus("Broker", "connected");
         lately.stats.dropped = 47;
         lately.stats.lastDropAt = in.now.Add(-base::Duration(base::minutes(9)));
         lately.stats.dropReason = "the memory queue is full and store-and-forward is off";
         engine::DestinationStatus past = DestStatus("Web", "connected");
         past.stats.dropped = 1;
         past.stats.lastDropAt = in.now.Add(-base::Duration(base::minutes(11)));
         past.stats.dropReason = "sending failed and store-and-forward is off";
         engine::DestinationStatus down = DestStatus("Historian", "error");
         down.stats.dropped = 1;
         down.stats.lastDropAt = in.now;
         down.stats.dropReason = "sending failed and store-and-forward is off";
         in.engine.destinations = {lately, past, down};
       },
       "degraded",
       {},
       {{2,
         "destinations degraded: 1 of 3 destinations not connected (Historian); Broker dropped 47 "
         "messages (the memory queue is full and store-and-forward is off); Historian dropped 1 "
         "message (sending failed and store-and-forward is off)"}}},
      {"a full buffer outranks the buffering list",
       [](HealthInputs& in) {
         in.engine.destinations = {DestStatus("Broker", "connected", 5)};
         in.engine.alarms = {"Destination A: store and forward buffer is full", "clock drift",
                             "Destination B: store and forward buffer is full"};
       },
       "degraded",
       {},
       {{3,
         "buffers degraded: Destination A: store and forward buffer is full; Destination B: store "
         "and forward buffer is full"}}},
      {"ten tags, none polled yet",
       [](HealthInputs& in) {
         in.engine.activeTags = 10;
         in.engine.quality.clear();
       },
       "degraded",
       {},
       {{4, "tags degraded: 0 of 10 tags have a usable value"}}},
      {"seven good and one uncertain of ten",
       [](HealthInputs& in) {
         in.engine.activeTags = 10;
         in.engine.quality = {{"GOOD", 7}, {"UNCERTAIN", 1}, {"BAD", 2}};
       },
       "degraded",
       {},
       {{4, "tags degraded: 8 of 10 tags have a usable value"}}},
      {"the tags without a usable value are named",
       [](HealthInputs& in) {
         in.engine.activeTags = 10;
         in.engine.quality = {{"GOOD", 7}, {"UNCERTAIN", 1}, {"BAD", 1}};
         in.unusableTags = {"Boiler.Flow", "Level"};
       },
       "degraded",
       {},
       {{4, "tags degraded: 8 of 10 tags have a usable value (Boiler.Flow, Level)"}}},
      {"ten are named at most, then how many more",
       [](HealthInputs& in) {
         in.engine.activeTags = 12;
         in.engine.quality.clear();
         in.unusableTags.clear();
         for (int i = 1; i <= 12; ++i) in.unusableTags.push_back("T" + std::to_string(i));
       },
       "degraded",
       {},
       {{4,
         "tags degraded: 0 of 12 tags have a usable value (T1, T2, T3, T4, T5, T6, T7, T8, T9, "
         "T10 and 2 more)"}}},
      {"no tags at all",
       [](HealthInputs& in) {
         in.engine.activeTags = 0;
         in.engine.quality.clear();
       },
       "ok",
       {},
       {{4, "tags ok: 0 of 0 tags have a usable value"}}},
      {"alarms unacknowledged only",
       [](HealthInputs& in) { in.engine.unackedAlarms = 3; },
       "degraded",
       {},
       {{5, "alarms degraded: 0 active, 3 unacknowledged"}}},
      {"disk just below the degraded mark",
       [](HealthInputs& in) { in.sample = Disk(89.9, 100.4); },
       "ok",
       {},
       {{6, "disk ok: 89.9% used, 100 MB free"}}},
      {"disk at the degraded mark",
       [](HealthInputs& in) { in.sample = Disk(90.0, 100.6); },
       "degraded",
       {},
       {{6, "disk degraded: 90.0% used, 101 MB free"}}},
      {"full disk while idle",
       [&](HealthInputs& in) {
         stopped(in);
         in.sample = Disk(97.0, 30);
       },
       "down",
       {"runtime ok: nothing is deployed", "disk down: 97.0% used, 30 MB free"},
       {}},
      {"a degraded disk outranks idle",
       [&](HealthInputs& in) {
         stopped(in);
         in.sample = Disk(92.0, 80);
       },
       "degraded",
       {"runtime ok: nothing is deployed", "disk degraded: 92.0% used, 80 MB free"},
       {}},
      {"volume of unknown size",
       [](HealthInputs& in) { in.sample = Disk(99.0, 0, 0); },
       "ok",
       {},
       {{6, "disk ok: 99.0% used, 0 MB free"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthInputs in;
    in.engine = Running();
    in.sample = Disk(50);
    in.project = Devices();
    in.now = base::Time::FromUnix(1'767'225'600, 0, base::Time::Zone::kLocal);
    in.version = "1.2.3";
    c.set(in);
    Health h = EvaluateHealth(in);
    EXPECT_EQ(h.status, c.status);
    std::vector<std::string> want = c.checks;
    if (want.empty()) {
      want = kRunningOk;
      for (const auto& [i, text] : c.changed) want[i] = text;
    }
    EXPECT_EQ(Checks(h), want);
  }
}

TEST(HealthRulesTest, RunUptimeText) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"}, {45, "45s"}, {125, "2m5s"}, {3607, "1h0m7s"}, {176580, "49h3m0s"}};
  for (const auto& [sec, text] : cases) {
    HealthInputs in;
    in.engine = Running(5, sec);
    EXPECT_EQ(EvaluateHealth(in).checks.front().detail, "running version 5 for " + text);
  }
}

TEST(HealthRulesTest, DocumentForm) {
  HealthInputs in;
  in.engine = Running(7);
  in.sample = Disk(50);
  in.now = base::Time::FromUnix(1'767'225'600, 0, base::Time::Zone::kLocal);
  in.version = "1.2.3";
  base::Json j = ToJson(EvaluateHealth(in));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "time", "version", "uptimeSec", "deployment",
                                            "project", "checks"}));
  EXPECT_EQ(j["time"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(j["deployment"], 7);
  EXPECT_EQ(j["project"], "Plant");
  EXPECT_EQ(j["uptimeSec"], 77);
  EXPECT_EQ(j["checks"][0], (base::Json{{"name", "runtime"},
                                        {"status", "ok"},
                                        {"detail", "running version 7 for 1h2m5s"}}));
}

TEST(QueryTest, FirstValueDecoded) {
  EXPECT_EQ(QueryValue("strict=1", "strict").value_or(""), "1");
  EXPECT_EQ(QueryValue("a=b&strict=&strict=1", "strict").value_or(""), "");
  EXPECT_EQ(QueryValue("x=a+b%21&strict", "x").value_or(""), "a b!");
  EXPECT_EQ(QueryValue("stricter=1", "strict").value_or(""), "");
  EXPECT_EQ(QueryValue("%73trict=yes", "strict").value_or(""), "yes");
}

// The liveness answer: 200 while down unless strict asks for 503; no sign-in even in remote mode.
TEST(HealthRoutesTest, HealthzWithAndWithoutStrict) {
  ApiFixture f({.engine = true});
  Answer idle = f.Send("GET", "/healthz?strict=1");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, R"({"status":"idle","uptimeSec":0,"version":"1.2.3"})"
                       "\n");

  ASSERT_TRUE(f.Db().Deploy(fixture::CountedProject("Plant"), "local", ""));
  f.Clock().Advance(3s);
  const std::vector<std::pair<std::string, int>> cases = {{"/healthz", 200},
                                                          {"/healthz?strict=1", 503},
                                                          {"/healthz?strict=", 200},
                                                          {"/healthz?strict=no", 503}};
  for (const auto& [path, status] : cases) {
    Answer a = f.Send("GET", path);
    EXPECT_EQ(a.status, status) << path;
    EXPECT_EQ(a.body, R"({"status":"down","uptimeSec":3,"version":"1.2.3"})"
                      "\n")
        << path;
  }

  Answer full = f.Send("GET", "/api/health");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.Json()["checks"][0]["detail"], "version 1 is deployed but the runtime is stopped");

  ApiFixture remote({.api = {.remote = true}, .engine = true});
  EXPECT_EQ(remote.Send("GET", "/healthz?strict=1").status, 200);
  EXPECT_EQ(remote.Send("GET", "/api/health").status, 401);
}

// The document follows the engine: a running deployment is "ok" with the run-time checks.
TEST(HealthRoutesTest, RunningEngine) {
  ApiFixture f({.engine = true});
  auto deployed = f.Db().Deploy(fixture::CountedProject("Plant"), "local", "");
  ASSERT_TRUE(deployed);
  ASSERT_EQ(f.Send("POST", "/api/runtime/start").status, 200);
  f.Probe().available = 50'000'000;  // 95 % used

  base::Json j = f.Send("GET", "/api/health").Json();
  EXPECT_EQ(j["status"], "degraded");
  EXPECT_EQ(j["deployment"], deployed->version);
  EXPECT_EQ(j["project"], "Plant");
  std::vector<std::string> names;
  for (const auto& c : j["checks"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"runtime", "devices", "destinations", "buffers",
                                             "tags", "alarms", "disk"}));
  EXPECT_EQ(j["checks"][6]["detail"], "95.0% used, 50 MB free");
}

// The "tags" check names the running project's tags that have no usable value, by device and
// tag name, and stops naming a tag once it has one.
TEST(HealthRoutesTest, NamesTheTagsWithoutAUsableValue) {
  ApiFixture f({.engine = true});
  ASSERT_TRUE(f.Db().Deploy(fixture::CountedProject("Plant", 3), "local", ""));
  ASSERT_EQ(f.Send("POST", "/api/runtime/start").status, 200);
  auto tagsDetail = [&] { return f.Send("GET", "/api/health").Json()["checks"][4]["detail"]; };
  EXPECT_EQ(tagsDetail(), "0 of 3 tags have a usable value (Dev1.Tag1, Dev2.Tag2, Dev3.Tag3)");

  project::Tag t2 = fixture::CountedProject("Plant", 3).tags[1];
  f.Engine().Ingest(t2, fixture::PlantReading("t2", 1));
  tags::Value bad;
  bad.tagId = "t3";
  bad.quality = tags::Quality(tags::kBad);
  bad.error = "modbus exception 02 Illegal Data Address";
  f.Engine().Ingest(fixture::CountedProject("Plant", 3).tags[2], bad);
  EXPECT_EQ(tagsDetail(), "1 of 3 tags have a usable value (Dev1.Tag1, Dev3.Tag3)");
}

}  // namespace
}  // namespace tarveloquin::api
