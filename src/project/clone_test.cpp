#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "project/normalize.hpp"

namespace tarveloquin::project {
namespace {

// A project with a PID loop, a sequence and a script wired to tags of a Modbus device, write
// permissions on the local API and an MQTT input, a route, and an alarm on a tag nobody has.
constexpr std::string_view kProject = R"({
  "format": "tarveloquin-gateway-project", "version": 1, "id": "P",
  "name": "plant", "createdAt": "2025-01-01T00:00:00Z", "updatedAt": "2025-01-02T00:00:00Z",
  "pollGroups": [{"id": "G", "name": "Normal", "intervalMs": 1000}],
  "devices": [
    {"id": "D-plc", "name": "plc", "protocol": "modbus-tcp", "host": "10.0.0.5", "port": 502},
    {"id": "D-mqtt", "name": "broker", "protocol": "mqtt-in", "writeDevices": ["D-plc", "D-gone"]},
    {"id": "D-pid", "name": "loop", "protocol": "pid", "pid": {
      "pv": {"tagId": "T-temp"}, "sp": {"value": 42}, "mode": {"tagId": "T-auto"},
      "manualCv": {"value": 0}, "track": {}, "trackValue": {"tagId": "T-valve"},
      "kp": 1.5, "ti": 10, "td": 0, "action": "reverse", "cycleMs": 500, "cvMin": 0, "cvMax": 100,
      "failsafe": "hold", "pvTimeoutMs": 0, "writeTagIds": ["T-valve"]}},
    {"id": "D-seq", "name": "start-up", "protocol": "sequence", "sequence": {
      "triggerTagId": "T-auto",
      "steps": [
        {"type": "write", "tagId": "T-valve", "value": {"from": "tag", "tagId": "T-temp"},
         "when": {"tagId": "T-auto", "op": "eq", "value": true}},
        {"type": "waitFor", "until": {"tagId": "T-temp", "op": "gt", "value": 50}},
        {"type": "write", "tagId": "T-valve", "value": {"from": "constant", "constant": 0}},
        {"type": "end", "outcome": "ok"}],
      "onFailure": [{"type": "write", "tagId": "T-valve", "value": {"from": "command"}}]}},
    {"id": "D-js", "name": "calc", "protocol": "script", "script": {
      "code": "out.x = tags.t + 1;", "tags": {"t": "T-temp", "v": "T-valve"},
      "writes": [{"tagId": "T-valve", "min": 0, "max": 100}], "triggerTagId": "T-temp"}}
  ],
  "tags": [
    {"tagId": "T-temp", "name": "temp", "group": "line", "source": {"deviceId": "D-plc",
     "registerType": "holding", "address": 1, "quantity": 1}, "pollGroupId": "G"},
    {"tagId": "T-valve", "name": "valve", "source": {"deviceId": "D-plc",
     "registerType": "holding", "address": 2, "quantity": 1}, "access": "rw"},
    {"tagId": "T-auto", "name": "auto", "source": {"deviceId": "D-plc",
     "registerType": "coil", "address": 0, "quantity": 1}, "pollGroupId": "G-gone"}
  ],
  "destinations": [{"id": "X", "name": "broker", "type": "mqtt", "config": {"host": "b"}}],
  "converters": [{"id": "C", "name": "gw", "serialPort": "COM3"}],
  "routes": [{"id": "R", "name": "all temps", "destinationId": "X", "selector": {
    "all": false, "deviceIds": ["D-plc", ""], "groups": ["line"], "tagIds": ["T-temp", "T-gone"]}}],
  "alarms": [{"id": "A", "name": "hot", "type": "high", "tagId": "T-gone", "limit": 80,
              "destinationIds": ["X"]},
             {"id": "A2", "name": "auto off", "type": "equals", "tagId": "T-auto",
              "destinationIds": []}],
  "settings": {"staleAfterIntervals": 3, "logLevel": "info"},
  "localApi": {"http": {"listen": "127.0.0.1:8090", "writeDevices": ["D-plc"]}}
})";

const std::vector<std::string> kOldIds = {"P",    "G",      "D-plc",   "D-mqtt", "D-pid", "D-seq",
                                          "D-js", "T-temp", "T-valve", "T-auto", "X",     "R",
                                          "A",    "A2",     "D-gone",  "T-gone", "G-gone"};

Project SourceProject() {
  auto p = Parse(kProject);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? *p : Project{};
}

std::set<std::string> AllIds(const Project& p) {
  std::set<std::string> ids = {p.id};
  for (const auto& d : p.devices) ids.insert(d.id);
  for (const auto& g : p.pollGroups) ids.insert(g.id);
  for (const auto& t : p.tags) ids.insert(t.tagId);
  for (const auto& d : p.destinations) ids.insert(d.id);
  for (const auto& r : p.routes) ids.insert(r.id);
  for (const auto& a : p.alarms) ids.insert(a.id);
  return ids;
}

TEST(Clone, EveryReferencePointsInsideTheCopy) {
  const Project src = SourceProject();
  const base::Time now = base::Time::FromUnix(1'800'000'000, 0, base::Time::Zone::kLocal);
  Project c = Clone(src, "copy", now);

  EXPECT_EQ(c.name, "copy");
  EXPECT_TRUE(base::IsUuid(c.id));
  EXPECT_EQ(c.createdAt, now);
  EXPECT_EQ(c.updatedAt, now);
  EXPECT_EQ(c.createdAt.GetZone(), base::Time::Zone::kUtc);

  // No old identifier is left anywhere in the copy's document: everything moved through the
  // table. The converter keeps its identifier, and selector groups are labels.
  const std::string text = Marshal(c);
  for (const std::string& old : kOldIds) {
    EXPECT_EQ(text.find('"' + old + '"'), std::string::npos) << old << " in " << text;
  }
  EXPECT_EQ(c.converters.at(0).id, "C");
  EXPECT_EQ(c.routes.at(0).selector.groups, src.routes.at(0).selector.groups);

  const std::string plc = c.devices[0].id, mqtt = c.devices[1].id;
  const std::string temp = c.tags[0].tagId, valve = c.tags[1].tagId, autoTag = c.tags[2].tagId;
  for (const Tag& t : c.tags) EXPECT_EQ(t.source.deviceId, plc);
  EXPECT_EQ(c.tags[0].pollGroupId, c.pollGroups[0].id);

  // Write permissions.
  ASSERT_EQ(c.devices[1].writeDevices.size(), 2u);
  EXPECT_EQ(c.devices[1].writeDevices[0], plc);
  EXPECT_EQ(c.localApi->http.writeDevices, List<std::string>{plc});

  // PID loop.
  const PIDLoop& pid = c.devices[2].pid.value();
  EXPECT_EQ(pid.pv.tagId, temp);
  EXPECT_EQ(pid.mode.tagId, autoTag);
  EXPECT_EQ(pid.trackValue.tagId, valve);
  EXPECT_EQ(pid.writeTagIds, std::vector<std::string>{valve});
  EXPECT_FALSE(pid.sp.Wired());
  EXPECT_EQ(pid.sp.value, base::Json(42));
  EXPECT_FALSE(pid.track.Wired());

  // Sequence.
  const Sequence& seq = c.devices[3].sequence.value();
  EXPECT_EQ(seq.triggerTagId, autoTag);
  EXPECT_EQ(seq.steps[0].tagId, valve);
  EXPECT_EQ(seq.steps[0].value->tagId, temp);
  EXPECT_EQ(seq.steps[0].when->tagId, autoTag);
  EXPECT_EQ(seq.steps[1].until->tagId, temp);
  EXPECT_EQ(seq.steps[2].tagId, valve);
  EXPECT_EQ(seq.steps[2].value->tagId, "");
  EXPECT_EQ(seq.steps[3].tagId, "");
  EXPECT_EQ(seq.onFailure.at(0).tagId, valve);

  // Script.
  const Script& script = c.devices[4].script.value();
  EXPECT_EQ(script.tags.at("t"), temp);
  EXPECT_EQ(script.tags.at("v"), valve);
  EXPECT_EQ(script.writes.at(0).tagId, valve);
  EXPECT_EQ(script.triggerTagId, temp);

  // Route and alarms.
  const Route& r = c.routes[0];
  EXPECT_EQ(r.destinationId, c.destinations[0].id);
  EXPECT_EQ(r.selector.deviceIds, (List<std::string>{plc, ""}));
  EXPECT_EQ(r.selector.tagIds.at(0), temp);
  EXPECT_EQ(c.alarms[1].tagId, autoTag);
  EXPECT_EQ(c.alarms[0].destinationIds, List<std::string>{c.destinations[0].id});

  // References to things the project does not have stay unresolved: fresh identifiers that name
  // nothing in the copy, the same one wherever the old identifier stood.
  const std::set<std::string> ids = AllIds(c);
  const std::string goneTag = c.alarms[0].tagId;
  EXPECT_TRUE(base::IsUuid(goneTag));
  EXPECT_FALSE(ids.contains(goneTag));
  EXPECT_EQ(r.selector.tagIds.at(1), goneTag);
  EXPECT_FALSE(ids.contains(c.devices[1].writeDevices[1]));
  EXPECT_FALSE(ids.contains(c.tags[2].pollGroupId));
  EXPECT_NE(c.devices[1].writeDevices[1], mqtt);
}

TEST(Clone, CopiesEverythingElseAndLeavesTheSourceAlone) {
  const Project src = SourceProject();
  const Project before = src;
  Project c = Clone(src, "copy", base::Time::FromUnix(1'800'000'000));
  EXPECT_EQ(src, before);

  // With the identifiers and the header put back, the copy equals the source.
  Project back = c;
  back.id = src.id;
  back.name = src.name;
  back.createdAt = src.createdAt;
  back.updatedAt = src.updatedAt;
  std::string text = Marshal(back);
  std::map<std::string, std::string> reverse;
  auto note = [&](const std::string& now, const std::string& old) { reverse[now] = old; };
  for (std::size_t i = 0; i < c.devices.size(); ++i) note(c.devices[i].id, src.devices[i].id);
  for (std::size_t i = 0; i < c.tags.size(); ++i) note(c.tags[i].tagId, src.tags[i].tagId);
  note(c.tags[2].pollGroupId, "G-gone");
  note(c.pollGroups[0].id, "G");
  note(c.destinations[0].id, "X");
  note(c.routes[0].id, "R");
  note(c.alarms[0].id, "A");
  note(c.alarms[1].id, "A2");
  note(c.alarms[0].tagId, "T-gone");
  note(c.devices[1].writeDevices[1], "D-gone");
  for (const auto& [now, old] : reverse) {
    for (std::size_t at = text.find(now); at != std::string::npos; at = text.find(now, at)) {
      text.replace(at, now.size(), old);
    }
  }
  auto restored = Parse(text);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*restored, src);

  // The copy is not normalised: absent lists stay absent.
  EXPECT_TRUE(c.alarms[1].destinationIds.empty());
  Project bare;
  Project bareCopy = Clone(bare, "x", base::Time::FromUnix(0));
  EXPECT_TRUE(bareCopy.devices.IsNull());
  EXPECT_TRUE(bareCopy.converters.IsNull());
  EXPECT_FALSE(bareCopy.localApi.has_value());
  EXPECT_EQ(bareCopy.format, "");
}

TEST(Clone, TwoClonesShareNoIdentifier) {
  Project src = SourceProject();
  Normalize(src);
  Project a = Clone(src, "a");
  Project b = Clone(src, "b");
  std::set<std::string> idsA = AllIds(a), idsB = AllIds(b), idsSrc = AllIds(src);
  for (const std::string& id : idsA) {
    EXPECT_FALSE(idsB.contains(id)) << id;
    EXPECT_FALSE(idsSrc.contains(id)) << id;
  }
  EXPECT_EQ(a.createdAt.GetZone(), base::Time::Zone::kUtc);
  EXPECT_FALSE(a.createdAt.IsZero());
}

}  // namespace
}  // namespace tarveloquin::project
