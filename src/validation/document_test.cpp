#include "validation/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "project/normalize.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::validation {
namespace {

using base::Json;

// A small plant as a newcomer writes it: a Modbus device, two tags, a destination, a route and an
// alarm, every record switched on. Each case below changes one thing of it.
Json Plant() {
  return Json::parse(R"({
    "format": "tarveloquin-gateway-project", "version": 1, "id": "plant", "name": "Plant",
    "devices": [{"id": "press", "name": "Press", "enabled": true, "protocol": "modbus-tcp",
                 "host": "127.0.0.1", "port": 502, "unitId": 1, "limits": {"timeoutMs": 1000}}],
    "tags": [
      {"tagId": "speed", "name": "Speed", "enabled": true, "dataType": "uint16",
       "source": {"deviceId": "press", "registerType": "holding", "address": 0, "quantity": 1}},
      {"tagId": "flow", "name": "Flow", "enabled": true, "dataType": "float32", "access": "",
       "source": {"deviceId": "press", "registerType": "holding", "address": 2, "quantity": 2},
       "transforms": [{"type": "round", "decimals": 1}]}],
    "destinations": [{"id": "broker", "name": "Broker", "type": "mqtt", "enabled": true,
                      "config": {"brokerUrl": "mqtt://127.0.0.1:1883", "anything": 1}}],
    "routes": [{"id": "out", "name": "Out", "enabled": true, "destinationId": "broker",
                "selector": {"all": true}}],
    "alarms": [{"id": "fast", "name": "Fast", "enabled": true, "type": "high", "tagId": "speed",
                "limit": 100}]
  })");
}

struct Found {
  std::string level, scope, id, field, message;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.level << " " << f.scope << " " << f.id << " [" << f.field << "] " << f.message;
}

std::vector<Found> FoundIn(const Json& document) {
  std::vector<Found> out;
  for (const adapter::Issue& i : CheckDocument(document)) {
    out.push_back({i.level, i.scope, i.id, i.field, i.message});
  }
  return out;
}

// What reading a design file ignores or leaves off is reported on the key it concerns; a design as
// written by the program itself, or with keys read but left out when empty, draws nothing.
TEST(DocumentCheck, ReportsWhatReadingTheFileIgnoresOrLeavesOff) {
  struct Case {
    std::string what;
    std::string pointer;  // where the change is made
    Json value;           // the new value; null removes the key
    std::vector<Found> found;
  };
  const std::string unread = ": the gateway does not read it";
  const std::vector<Case> cases = {
      {"as written", "", nullptr, {}},
      {"a tag without enabled",
       "/tags/1/enabled",
       nullptr,
       {{"warning", "tag", "flow", "enabled",
         "no \"enabled\" key, so this tag is off and is not polled; add \"enabled\": true to run "
         "it"}}},
      {"a device without enabled",
       "/devices/0/enabled",
       nullptr,
       {{"warning", "device", "press", "enabled",
         "no \"enabled\" key, so this device is off and is not polled; add \"enabled\": true to "
         "run it"}}},
      {"a route without enabled",
       "/routes/0/enabled",
       nullptr,
       {{"warning", "route", "out", "enabled",
         "no \"enabled\" key, so this route is off and sends nothing; add \"enabled\": true to "
         "run it"}}},
      {"id in place of tagId",
       "/tags/0/id",
       "speed",
       {{"warning", "tag", "speed", "id",
         "unknown key \"id\"" + unread + "; did you mean \"tagId\"?"}}},
      {"a misspelt key of a tag",
       "/tags/0/tagz",
       1,
       {{"warning", "tag", "speed", "tagz", "unknown key \"tagz\"" + unread}}},
      {"a misspelt list of the project",
       "/tagz",
       Json::array(),
       {{"warning", "project", "plant", "tagz", "unknown key \"tagz\"" + unread}}},
      {"a key in the wrong letter case",
       "/tags/0/DataType",
       "int16",
       {{"warning", "tag", "speed", "DataType",
         "unknown key \"DataType\"" + unread + "; did you mean \"dataType\"?"}}},
      {"a misspelt key of a tag's address",
       "/tags/0/source/adress",
       4,
       {{"warning", "tag", "speed", "source.adress", "unknown key \"adress\"" + unread}}},
      {"a misspelt key of a transform",
       "/tags/1/transforms/0/decimal",
       2,
       {{"warning", "tag", "flow", "transforms[0].decimal", "unknown key \"decimal\"" + unread}}},
      {"a misspelt device limit",
       "/devices/0/limits/timeout",
       500,
       {{"warning", "device", "press", "limits.timeout", "unknown key \"timeout\"" + unread}}},
      {"a newer format version",
       "/version",
       2,
       {{"error", "project", "plant", "version",
         "the project was written by a newer gateway (format version 2)"}}},
      {"an older format version", "/version", 0, {}},
      {"a setting read but left out when empty", "/devices/0/transport", "", {}},
      {"a pass phrase, read and never written back", "/devices/0/password", "secret", {}},
      {"a destination's own settings", "/destinations/0/config/qos", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json doc = Plant();
    if (!c.pointer.empty()) {
      const Json::json_pointer at(c.pointer);
      if (c.value.is_null()) {
        doc[at.parent_pointer()].erase(at.back());
      } else {
        doc[at] = c.value;
      }
    }
    project::Project p;
    ASSERT_TRUE(FromJson(doc, "", p)) << "the case's design does not read";
    EXPECT_EQ(FoundIn(doc), c.found);
  }
}

// Designs the program writes itself, and the example and check designs of the repository, are
// read whole: nothing in them is reported.
TEST(DocumentCheck, DesignsAsTheProgramWritesThemDrawNothing) {
  for (const char* file :
       {"examples/first-run/mixer.json", "src/validation/testdata/golden/project.json",
        "src/validation/testdata/golden/logic.json"}) {
    SCOPED_TRACE(file);
    auto text = base::ReadFile(testing::SourceDir() / file);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    Json doc = Json::parse(*text);
    EXPECT_EQ(FoundIn(doc), std::vector<Found>{});
    auto p = project::Parse(*text);
    ASSERT_TRUE(p.has_value());
    project::Normalize(*p);
    EXPECT_EQ(FoundIn(project::ToJson(*p)), std::vector<Found>{});
  }
}

// The report counts the document's findings with its own, first, and an error clears ok.
TEST(DocumentCheck, FindingsComeFirstInTheReportAndCount) {
  Report report;
  report.warnings = 1;
  report.issues.push_back({.level = "warning", .scope = "project", .message = "later"});
  Json doc = Plant();
  doc["version"] = 3;
  doc["tags"][0].erase("enabled");
  AddDocumentFindings(report, doc);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.errors, 1);
  EXPECT_EQ(report.warnings, 2);
  ASSERT_EQ(report.issues.size(), 3u);
  EXPECT_EQ(report.issues[0].field, "version");
  EXPECT_EQ(report.issues[1].field, "enabled");
  EXPECT_EQ(report.issues[2].message, "later");
}

}  // namespace
}  // namespace tarveloquin::validation
