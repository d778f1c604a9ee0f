#include "project/normalize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace tarveloquin::project {
namespace {

using base::Json;

// Expected values in the table below: JSON text, or one of these markers.
constexpr std::string_view kAbsent = "<absent>";  // the key is not written
constexpr std::string_view kUuid = "<uuid>";      // a generated identifier

struct Case {
  std::string name;
  std::string input;                                      // a project document
  std::vector<std::pair<std::string, std::string>> want;  // JSON pointer into the written result
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"empty document",
       "{}",
       {{"/format", R"("tarveloquin-gateway-project")"},
        {"/version", "1"},
        {"/id", std::string(kUuid)},
        {"/devices", "[]"},
        {"/tags", "[]"},
        {"/destinations", "[]"},
        {"/routes", "[]"},
        {"/alarms", "[]"},
        {"/converters", "null"},
        {"/localApi", std::string(kAbsent)},
        {"/settings", R"({"staleAfterIntervals":3,"trafficDiagnostics":false,"logLevel":"info"})"},
        {"/pollGroups/0/name", R"("Fast")"},
        {"/pollGroups/0/intervalMs", "500"},
        {"/pollGroups/0/id", std::string(kUuid)},
        {"/pollGroups/1/name", R"("Normal")"},
        {"/pollGroups/1/intervalMs", "1000"},
        {"/pollGroups/2/name", R"("Slow")"},
        {"/pollGroups/2/intervalMs", "10000"},
        {"/pollGroups/3", std::string(kAbsent)}}},
      {"project header kept",
       R"({"format":"other","version":-1,"id":"p1","name":"n",
           "settings":{"staleAfterIntervals":5,"logLevel":"debug","trafficDiagnostics":true},
           "devices":[],"converters":[]})",
       {{"/format", R"("other")"},
        {"/version", "-1"},
        {"/id", R"("p1")"},
        {"/devices", "[]"},
        {"/converters", "[]"},
        {"/settings",
         R"({"staleAfterIntervals":5,"trafficDiagnostics":true,"logLevel":"debug"})"}}},
      {"stale factor below 1",
       R"({"settings":{"staleAfterIntervals":-2}})",
       {{"/settings/staleAfterIntervals", "3"}}},
      {"own poll group kept",
       R"({"pollGroups":[{"id":"","name":"quick","intervalMs":250}]})",
       {{"/pollGroups", R"([{"id":"","name":"quick","intervalMs":250}])"}}},
      {"empty poll group list gets the defaults",
       R"({"pollGroups":[]})",
       {{"/pollGroups/2/name", R"("Slow")"}, {"/pollGroups/3", std::string(kAbsent)}}},
      {"local api listen",
       R"({"localApi":{"http":{"listen":" \t ","allowRead":true}}})",
       {{"/localApi/http",
         R"({"listen":"127.0.0.1:8090","requireToken":false,"allowRead":true,"writeDevices":null})"}}},
      {"local api listen kept",
       R"({"localApi":{"http":{"listen":"0.0.0.0:9000"}}})",
       {{"/localApi/http/listen", R"("0.0.0.0:9000")"}}},
      {"alarms",
       R"({"alarms":[{"name":"a"},{"id":"a2","severity":"critical","destinationIds":["d"]}]})",
       {{"/alarms/0/id", std::string(kUuid)},
        {"/alarms/0/severity", R"("warning")"},
        {"/alarms/0/destinationIds", "[]"},
        {"/alarms/0/enabled", "false"},
        {"/alarms/1/id", R"("a2")"},
        {"/alarms/1/severity", R"("critical")"},
        {"/alarms/1/destinationIds", R"(["d"])"}}},
      {"device limits",
       R"({"devices":[{"protocol":"siemens-s7","limits":{"timeoutMs":0,"retries":0,"maxGap":0,
           "minRequestIntervalMs":-5,"maxRequestsPerSecond":0,"reconnectIntervalMs":-1,
           "maxBackoffMs":0,"maxBlockSize":0}}]})",
       {{"/devices/0/id", std::string(kUuid)},
        {"/devices/0/enabled", "false"},
        {"/devices/0/port", std::string(kAbsent)},
        {"/devices/0/baud", std::string(kAbsent)},
        {"/devices/0/limits",
         R"({"timeoutMs":1000,"retries":0,"minRequestIntervalMs":0,"maxRequestsPerSecond":0,
             "reconnectIntervalMs":2000,"maxBackoffMs":60000,"maxBlockSize":100,"maxGap":0})"}}},
      {"device limits kept",
       R"({"devices":[{"id":"d1","limits":{"timeoutMs":5,"retries":3,"minRequestIntervalMs":7,
           "maxRequestsPerSecond":9,"reconnectIntervalMs":11,"maxBackoffMs":13,"maxBlockSize":15,
           "maxGap":17}}]})",
       {{"/devices/0/id", R"("d1")"},
        {"/devices/0/limits",
         R"({"timeoutMs":5,"retries":3,"minRequestIntervalMs":7,"maxRequestsPerSecond":9,
             "reconnectIntervalMs":11,"maxBackoffMs":13,"maxBlockSize":15,"maxGap":17})"}}},
      {"modbus ports and lines",
       R"({"devices":[{"protocol":"modbus-tcp"},{"protocol":"modbus-tcp","port":5020},
           {"protocol":"modbus-rtu"},
           {"protocol":"modbus-ascii","baud":19200,"dataBits":7,"stopBits":2,"parity":"even"},
           {"protocol":"dnp3"}]})",
       {{"/devices/0/port", "502"},
        {"/devices/1/port", "5020"},
        {"/devices/2/port", std::string(kAbsent)},
        {"/devices/2/baud", "9600"},
        {"/devices/2/dataBits", "8"},
        {"/devices/2/stopBits", "1"},
        {"/devices/2/parity", R"("none")"},
        {"/devices/3/baud", "19200"},
        {"/devices/3/dataBits", "7"},
        {"/devices/3/stopBits", "2"},
        {"/devices/3/parity", R"("even")"},
        {"/devices/4/baud", std::string(kAbsent)},
        {"/devices/4/parity", std::string(kAbsent)}}},
      {"tags",
       R"({"tags":[{"name":"a","scale":0},{"tagId":"t2","scale":-2,"byteOrder":"DCBA",
           "transforms":[{"type":"invert"}]}]})",
       {{"/tags/0/tagId", std::string(kUuid)},
        {"/tags/0/byteOrder", R"("ABCD")"},
        {"/tags/0/scale", "1"},
        {"/tags/0/transforms", "[]"},
        {"/tags/0/enabled", "false"},
        {"/tags/0/pollGroupId", R"("")"},
        {"/tags/0/access", std::string(kAbsent)},
        {"/tags/0/unit", R"("")"},
        {"/tags/1/tagId", R"("t2")"},
        {"/tags/1/scale", "-2"},
        {"/tags/1/byteOrder", R"("DCBA")"},
        {"/tags/1/transforms", R"([{"type":"invert"}])"}}},
      {"store and forward",
       R"({"destinations":[
           {"storeForward":{"enabled":true,"maxSizeMb":0,"maxAgeMinutes":5}},
           {"id":"d2","storeForward":{"maxSizeMb":10,"maxAgeMinutes":0}},
           {"id":"d3","storeForward":{"maxSizeMb":-1,"maxRecords":9,"overflow":"alarm"}}]})",
       {{"/destinations/0/id", std::string(kUuid)},
        {"/destinations/0/storeForward",
         R"({"enabled":true,"maxSizeMb":50,"maxRecords":0,"maxAgeMinutes":1440,
             "replayPerSec":50,"overflow":"drop-oldest"})"},
        {"/destinations/0/config", "null"},
        {"/destinations/1/storeForward",
         R"({"enabled":false,"maxSizeMb":10,"maxRecords":0,"maxAgeMinutes":0,
             "replayPerSec":0,"overflow":""})"},
        {"/destinations/2/storeForward",
         R"({"enabled":false,"maxSizeMb":50,"maxRecords":0,"maxAgeMinutes":1440,
             "replayPerSec":50,"overflow":"drop-oldest"})"}}},
      {"routes",
       R"({"routes":[{"name":"r","heartbeatMs":-1,"periodMs":0},
           {"id":"r2","publishMode":"periodic","payloadMode":"grouped",
            "deadband":{"type":"percent","value":2},"heartbeatMs":5,"periodMs":7}]})",
       {{"/routes/0/id", std::string(kUuid)},
        {"/routes/0/publishMode", R"("on-change-heartbeat")"},
        {"/routes/0/payloadMode", R"("individual")"},
        {"/routes/0/deadband", R"({"type":"none","value":0})"},
        {"/routes/0/heartbeatMs", "60000"},
        {"/routes/0/periodMs", "10000"},
        {"/routes/0/enabled", "false"},
        {"/routes/0/selector/tagIds", "null"},
        {"/routes/1/id", R"("r2")"},
        {"/routes/1/publishMode", R"("periodic")"},
        {"/routes/1/payloadMode", R"("grouped")"},
        {"/routes/1/deadband", R"({"type":"percent","value":2})"},
        {"/routes/1/heartbeatMs", "5"},
        {"/routes/1/periodMs", "7"}}},
      {"converters",
       R"({"converters":[{"serialPort":"COM3"},{"id":"c2","listenPort":-1,"transport":"udp"}]})",
       {{"/converters/0/id", R"("")"},
        {"/converters/0/transport", R"("tcp")"},
        {"/converters/0/bind", R"("0.0.0.0")"},
        {"/converters/0/listenPort", "502"},
        {"/converters/0/maxClients", "8"},
        {"/converters/0/framing", R"("modbus-rtu")"},
        {"/converters/0/baud", "9600"},
        {"/converters/0/parity", R"("none")"},
        {"/converters/0/timeoutMs", "1000"},
        {"/converters/0/unitMap", "null"},
        {"/converters/1/id", R"("c2")"},
        {"/converters/1/listenPort", "-1"},
        {"/converters/1/transport", R"("udp")"}}},
  };
  return kCases;
}

Project Read(const std::string& text) {
  auto p = Parse(text);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? *p : Project{};
}

TEST(Normalize, Table) {
  for (const Case& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    Project p = Read(tc.input);
    Normalize(p);
    Json got = ToJson(p);
    for (const auto& [pointer, want] : tc.want) {
      SCOPED_TRACE(pointer);
      Json::json_pointer ptr(pointer);
      if (want == kAbsent) {
        EXPECT_FALSE(got.contains(ptr)) << base::WriteJson(got);
        continue;
      }
      ASSERT_TRUE(got.contains(ptr)) << base::WriteJson(got);
      if (want == kUuid) {
        ASSERT_TRUE(got.at(ptr).is_string());
        EXPECT_TRUE(base::IsUuid(got.at(ptr).get<std::string>())) << got.at(ptr);
        continue;
      }
      auto expected = base::ParseJson(want);
      ASSERT_TRUE(expected.has_value()) << want;
      EXPECT_EQ(base::WriteJson(got.at(ptr)), base::WriteJson(*expected));
    }
  }
}

// Normalising a normalised project changes nothing, also after it went through its file form.
TEST(Normalize, TwiceIsOnce) {
  for (const Case& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    Project once = Read(tc.input);
    Normalize(once);
    Project twice = once;
    Normalize(twice);
    EXPECT_EQ(twice, once);
    EXPECT_EQ(Marshal(twice), Marshal(once));

    Project reread = Read(Marshal(once));
    Project renormalized = reread;
    Normalize(renormalized);
    EXPECT_EQ(renormalized, reread);
  }
}

TEST(Normalize, GeneratedIdentifiersDiffer) {
  Project p = Read(R"({"devices":[{},{}],"tags":[{},{}],"routes":[{}],"alarms":[{}],
                       "destinations":[{}]})");
  Normalize(p);
  std::vector<std::string> ids = {
      p.id,           p.devices[0].id, p.devices[1].id,     p.tags[0].tagId, p.tags[1].tagId,
      p.routes[0].id, p.alarms[0].id,  p.destinations[0].id};
  for (const PollGroup& g : p.pollGroups) ids.push_back(g.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(Normalize, ScaleThatIsNotANumberStays) {
  Project p;
  Tag t;
  t.scale = std::numeric_limits<double>::quiet_NaN();
  p.tags = {t};
  Normalize(p);
  EXPECT_TRUE(std::isnan(p.tags[0].scale));
}

}  // namespace
}  // namespace tarveloquin::project
