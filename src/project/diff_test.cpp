#include "project/diff.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tarveloquin::project {
namespace {

using base::Json;

constexpr std::string_view kBase = R"({
  "format": "tarveloquin-gateway-project", "version": 1, "id": "P", "name": "plant",
  "description": "line 1",
  "devices": [{"id": "D1", "name": "plc", "protocol": "modbus-tcp", "port": 502,
               "limits": {"timeoutMs": 1000}}],
  "pollGroups": [{"id": "G1", "name": "Normal", "intervalMs": 1000}],
  "tags": [
    {"tagId": "T1", "name": "temp", "source": {"deviceId": "D1", "registerType": "holding",
     "address": 1, "quantity": 1}, "dataType": "int16", "transforms": []},
    {"tagId": "T2", "name": "level", "source": {"deviceId": "D1", "registerType": "input",
     "address": 4, "quantity": 2}, "dataType": "float32", "transforms": []}],
  "destinations": [{"id": "X1", "name": "cloud", "type": "http",
                    "config": {"url": "http://a", "port": 1, "extra": null, "nested": {}}}],
  "converters": [{"id": "C1", "name": "gw", "serialPort": "COM3"}],
  "routes": [{"id": "R1", "name": "all", "destinationId": "X1", "selector": {"all": true}}],
  "alarms": [{"id": "A1", "name": "hot", "type": "high", "tagId": "T1", "limit": 80}],
  "settings": {"staleAfterIntervals": 3, "logLevel": "info"},
  "localApi": {"http": {"listen": "127.0.0.1:8090"}}
})";

Project Base() {
  auto p = Parse(kBase);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return *p;
}

// A change written compactly for comparison: kind change id name [field from to]...
std::string Describe(const Change& c) {
  std::string out = c.kind + " " + c.change + " " + c.id + " " + c.name;
  for (const FieldChange& f : c.fields) {
    out += " [" + f.field + " " + base::WriteJson(f.from) + " " + base::WriteJson(f.to) + "]";
  }
  return out;
}

std::vector<std::string> DescribeAll(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(Describe(c));
  return out;
}

TEST(Diff, EqualProjectsHaveNoDifferences) {
  std::vector<Change> changes = Diff(Base(), Base());
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(Summary(changes), "no differences");
}

struct DiffCase {
  std::string name;
  std::function<void(Project&)> edit;  // applied to the second project
  std::vector<std::string> want;
};

TEST(Diff, Changes) {
  const std::vector<DiffCase> cases = {
      {"rename project",
       [](Project& p) { p.name = "plant 2"; },
       {R"(project changed P plant 2 [Name "plant" "plant 2"])"}},
      {"settings",
       [](Project& p) { p.settings.logLevel = "debug"; },
       {R"(settings changed  Settings [logLevel "info" "debug"])"}},
      {"tag address",
       [](Project& p) { p.tags[0].source.address = 7; },
       {"tag changed T1 temp [source.address 1 7]"}},
      {"transform added: the list is compared whole",
       [](Project& p) { p.tags[1].transforms.push_back({.type = "round", .decimals = 2}); },
       {R"(tag changed T2 level [transforms [] [{"type":"round","decimals":2}]])"}},
      {"host from unwritten to set",
       [](Project& p) { p.devices[0].host = "10.0.0.5"; },
       {R"(device changed D1 plc [host null "10.0.0.5"])"}},
      {"nested limits",
       [](Project& p) { p.devices[0].limits.timeoutMs = 3000; },
       {"device changed D1 plc [limits.timeoutMs 1000 3000]"}},
      {"destination config key",
       [](Project& p) { (*p.destinations[0].config)["url"] = "http://b"; },
       {R"(destination changed X1 cloud [config.url "http://a" "http://b"])"}},
      {"destination numbers compare as numbers, absent equals null",
       [](Project& p) {
         (*p.destinations[0].config)["port"] = 1.0;
         p.destinations[0].config->erase("extra");
       },
       {}},
      {"an empty object is a leaf",
       [](Project& p) {
         (*p.destinations[0].config)["nested"] = Json{{"a", 1}};
       },
       {"destination changed X1 cloud [config.nested {} null] [config.nested.a null 1]"}},
      {"destination identifier only: removed and added",
       [](Project& p) { p.destinations[0].id = "X2"; },
       {"destination added X2 cloud", "destination removed X1 cloud"}},
      {"converters and the local API are not compared",
       [](Project& p) {
         p.converters[0].serialPort = "COM4";
         p.localApi->http.listen = "0.0.0.0:9000";
       },
       {}},
      {"fields sorted by path",
       [](Project& p) {
         p.tags[0].unit = "C";
         p.tags[0].dataType = "uint16";
         p.tags[0].source.quantity = 2;
       },
       {R"(tag changed T1 temp [dataType "int16" "uint16"] [source.quantity 1 2] [unit "" "C"])"}},
      {"changed device, added tag, removed tag in that order",
       [](Project& p) {
         p.tags.erase(p.tags.begin());
         p.tags.push_back({.tagId = "T3", .name = "flow"});
         p.devices[0].name = "plc-1";
       },
       {R"(device changed D1 plc-1 [name "plc" "plc-1"])", "tag added T3 flow",
        "tag removed T1 temp"}},
      {"poll group, route and alarm",
       [](Project& p) {
         p.pollGroups[0].intervalMs = 2000;
         p.routes[0].enabled = true;
         p.alarms.clear();
       },
       {"pollGroup changed G1 Normal [intervalMs 1000 2000]",
        "route changed R1 all [enabled false true]", "alarm removed A1 hot"}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    Project to = Base();
    c.edit(to);
    EXPECT_EQ(DescribeAll(Diff(Base(), to)), c.want);
  }
}

TEST(Diff, LaterDuplicateIdentifierIsCompared) {
  Project from = Base();
  from.tags[1].tagId = "T1";  // two tags "T1": the second one is indexed
  Project to = Base();
  to.tags.erase(to.tags.begin() + 1);
  to.tags[0].name = "level";
  std::vector<std::string> got = DescribeAll(Diff(from, to));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("tag changed T1 level [dataType", 0), 0u) << got[0];
}

TEST(Diff, Summary) {
  auto change = [](std::string kind, std::string what) {
    return Change{.kind = std::move(kind), .change = std::move(what)};
  };
  EXPECT_EQ(
      Summary({change("device", "changed"), change("tag", "added"), change("tag", "removed")}),
      "1 device changed, 1 tag added, 1 tag removed");
  EXPECT_EQ(Summary({change("tag", "added"), change("device", "changed"), change("tag", "added")}),
            "2 tag added, 1 device changed");
}

TEST(Diff, JsonForm) {
  Project to = Base();
  to.tags[0].source.address = 7;
  to.tags.push_back({.tagId = "T3", .name = "flow"});
  Json list = Json::array();
  for (const Change& c : Diff(Base(), to)) list.push_back(ToJson(c));
  EXPECT_EQ(base::WriteJson(list), R"([{"kind":"tag","id":"T1","name":"temp","change":"changed",)"
                                   R"("fields":[{"field":"source.address","from":1,"to":7}]},)"
                                   R"({"kind":"tag","id":"T3","name":"flow","change":"added"}])");
}

}  // namespace
}  // namespace tarveloquin::project
