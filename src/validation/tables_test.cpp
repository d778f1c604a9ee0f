// Tables of small projects, each with the exact issues the check must report, in the report's
// JSON form. A table is a JSON file under testdata:
//
//   {"cases": [{"name": "...", "project": {...}, "issues": [...]}, ...]}
//
// A case compares the issues of the device, converter, poll group and item sections, without the
// two summary warnings on the project ("routes", "devices"), unless it gives "report": then the
// whole report is compared. Devices without "limits" get the default limits, and a project without
// "id" or "name" gets "p1" and "Plant", so cases show only what they are about. The device rules
// and link keys are the protocols' own descriptions, linked in (Modbus's and those of the protocols
// still to come). The driver registry serves every protocol id of kAllProtocols unless a case
// lists its own under "registered"; the drivers linked in serve nothing meanwhile. The Modbus ids
// register register addressing, every other id text addresses. The text-addressed id "text-check"
// checks its addresses with TextCheck; a case adds it to the ids served under "alsoRegistered".
// Three destination kinds stand registered: "mqtt" and "queue" (model "message"; "mqtt" finds a
// missing "broker" in its configuration, "queue" has no validator) and "opcua" (model "server",
// titled "OPC UA server").
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapter/registry.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "project/normalize.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::validation {
namespace {

using base::Json;

const std::vector<std::string> kAllProtocols = {
    "ab-pccc",
    "allen-bradley-cip",
    "automationdirect-directnet",
    "bacnet-client",
    "beckhoff-twincat",
    "canopen",
    "dlms-cosem",
    "dnp3",
    "emerson-roc",
    "ethercat",
    "ge-egd",
    "ge-srtp",
    "hartip",
    "iec104",
    "iec61850",
    "iolink",
    "local-api",
    "mbus",
    "mitsubishi-fx",
    "mitsubishi-melsec",
    "modbus-ascii",
    "modbus-rtu",
    "modbus-tcp",
    "mqtt-in",
    "mtconnect",
    "omron-fins",
    "omron-hostlink",
    "opcua-client",
    "pid",
    "profinet",
    "script",
    "sequence",
    "siemens-fetchwrite",
    "siemens-rk512",
    "siemens-s7",
    "siemens-s7plus",
    "snmp",
    "sparkplug",
    "wits0",
    "yaskawa-memobus",
    "yokogawa-recorder",
};

sources::Factory RefusingFactory() {
  return [](const project::Project&, const std::vector<project::Device>&,
            const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
    return base::Fail("not made in these tests");
  };
}

// An address check as a driver registers one: "R" and a number. The message quotes the path as the
// check received it, so a case shows that blanks reach it untrimmed.
base::Status TextCheck(const project::Tag& t) {
  std::string_view path = t.source.path;
  bool digits = path.size() > 1 && path.substr(1).find_first_not_of("0123456789") == path.npos;
  if (path.starts_with('R') && digits) return {};
  return base::Fail(fmt::format("{} is not an R address", base::Quote(path)));
}

// The ids whose values the runtime pushes in (event-driven), as their folders mark them.
const std::set<std::string, std::less<>> kEventDriven = {"local-api", "mqtt-in",  "pid",
                                                         "script",    "sequence", "sparkplug"};

// Serves exactly `protocols` as the runtime does: Modbus by register address, the rest by text,
// the event-driven ones marked so. The drivers linked into this program serve nothing meanwhile.
struct Registered {
  explicit Registered(const std::vector<std::string>& protocols) : linked(sources::Protocols()) {
    std::vector<std::string> registers;
    std::vector<std::string> texts;
    std::vector<std::string> pushed;
    for (const std::string& p : protocols) {
      (p.starts_with("modbus-")   ? registers
       : kEventDriven.contains(p) ? pushed
                                  : texts)
          .push_back(p);
    }
    if (!registers.empty()) {
      registerEntry = std::make_unique<sources::TestEntry>(
          RefusingFactory(), sources::Addressing::kRegister, registers);
    }
    if (!texts.empty()) {
      textEntry = std::make_unique<sources::TestEntry>(RefusingFactory(),
                                                       sources::Addressing::kText, texts);
    }
    if (!pushed.empty()) {
      pushedEntry = std::make_unique<sources::TestEntry>(
          RefusingFactory(), sources::Addressing::kText, pushed, /*eventDriven=*/true);
    }
  }

  sources::HiddenForTest linked;
  std::unique_ptr<sources::TestEntry> registerEntry;
  std::unique_ptr<sources::TestEntry> textEntry;
  std::unique_ptr<sources::TestEntry> pushedEntry;
};

project::Project ProjectOf(Json doc) {
  if (!doc.contains("id")) doc["id"] = "p1";
  if (!doc.contains("name")) doc["name"] = "Plant";
  if (doc.contains("devices")) {
    for (Json& d : doc["devices"]) {
      if (!d.contains("limits")) d["limits"] = project::ToJson(project::kDefaultDeviceLimits);
    }
  }
  project::Project p;
  base::Status read = project::FromJson(doc, "project", p);
  EXPECT_TRUE(read.has_value()) << read.error().Message();
  return p;
}

adapter::Registration TestKind(std::string name, std::string title, std::string model,
                               adapter::Validator validator) {
  adapter::Registration r;
  r.descriptor.name = std::move(name);
  r.descriptor.title = std::move(title);
  r.descriptor.model = std::move(model);
  r.validator = std::move(validator);
  r.factory = [](const Json&,
                 const adapter::Deps&) -> base::Result<std::unique_ptr<adapter::Destination>> {
    return base::Fail("not made in these tests");
  };
  return r;
}

// The destination kinds of the tables, registered while it lives.
struct TestKinds {
  base::Registry<adapter::Registration>::Replacement mqttEntry =
      adapter::ReplaceForTest(TestKind("mqtt", "MQTT", "message", [](const Json& config) {
        std::vector<adapter::Issue> found;
        if (!config.is_object() || !config.contains("broker")) {
          found.push_back({.level = std::string(adapter::kLevelError),
                           .scope = "destination",
                           .field = "config.broker",
                           .message = "broker is required"});
        }
        return found;
      }));
  base::Registry<adapter::Registration>::Replacement queueEntry =
      adapter::ReplaceForTest(TestKind("queue", "Queue", "message", nullptr));
  base::Registry<adapter::Registration>::Replacement opcuaEntry =
      adapter::ReplaceForTest(TestKind("opcua", "OPC UA server", "server", nullptr));
};

std::string Pretty(const Json& j) { return base::WriteJson(j, {.indent = 2}); }

void RunTable(const std::string& file) {
  auto text = base::ReadFile(testing::SourceDir() / "src/validation/testdata" / file);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  Json doc = Json::parse(*text);
  ASSERT_FALSE(doc["cases"].empty());
  TestKinds kinds;
  for (const Json& c : doc["cases"]) {
    SCOPED_TRACE(file + ": " + c["name"].get<std::string>());
    std::vector<std::string> registered =
        c.contains("registered") ? c["registered"].get<std::vector<std::string>>() : kAllProtocols;
    if (c.contains("alsoRegistered")) {
      for (const Json& id : c["alsoRegistered"]) registered.push_back(id.get<std::string>());
    }
    Registered entries(registered);
    auto check = project::ReplaceProtocolForTest({.name = "text-check", .checkAddress = TextCheck});
    Report report = Validate(ProjectOf(c["project"]));
    if (c.contains("report")) {
      EXPECT_EQ(Pretty(ToJson(report)), Pretty(c["report"]));
      continue;
    }
    Json issues = Json::array();
    for (const adapter::Issue& issue : report.issues) {
      bool summary =
          issue.scope == "project" && (issue.field == "routes" || issue.field == "devices");
      if (!summary) issues.push_back(adapter::ToJson(issue));
    }
    EXPECT_EQ(Pretty(issues), Pretty(c["issues"]));
  }
}

TEST(ValidationTables, ProjectIdentifiersAndSummary) { RunTable("pass.json"); }
TEST(ValidationTables, DeviceRules) { RunTable("devices.json"); }
TEST(ValidationTables, SharedLinksAndUnits) { RunTable("links.json"); }
TEST(ValidationTables, LimitsConvertersAndPollGroups) { RunTable("limits.json"); }
TEST(ValidationTables, TagRules) { RunTable("tags.json"); }
TEST(ValidationTables, CalculatedTagsAndCircles) { RunTable("cycles.json"); }
TEST(ValidationTables, AlarmRules) { RunTable("alarms.json"); }
TEST(ValidationTables, LocalApiDestinationsAndSettings) { RunTable("outputs.json"); }
TEST(ValidationTables, Routes) { RunTable("routes.json"); }
TEST(ValidationTables, RouteStepsJoinsAndTriggers) { RunTable("steps.json"); }
TEST(ValidationTables, PidLoops) { RunTable("pid.json"); }
TEST(ValidationTables, ScriptNodes) { RunTable("scripts.json"); }
TEST(ValidationTables, Sequences) { RunTable("sequences.json"); }
// Designs that make the pass look items up by identifier in every way it does (duplicates, empty
// identifiers, unknown ones, repeats): the whole reports were recorded from the pass that scanned
// the lists for each lookup, and the indexed pass must give them unchanged.
TEST(ValidationTables, IndexedLookupsGiveTheReportsOfTheScans) { RunTable("indexing.json"); }

// Whole projects, read and normalised as the callers do, give exactly the reports written beside
// them, issues in the order of the pass: a production line, and a tank run by a PID loop, a script
// and a sequence.
TEST(ValidationGolden, ProjectsGiveTheirReports) {
  auto dir = testing::SourceDir() / "src/validation/testdata/golden";
  for (auto [design, written] :
       {std::pair{"project.json", "report.json"}, std::pair{"logic.json", "logic_report.json"}}) {
    SCOPED_TRACE(design);
    auto text = base::ReadFile(dir / design);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    auto parsed = project::Parse(*text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    project::Project p = std::move(*parsed);
    project::Normalize(p);
    project::Project before = p;

    Registered entries(kAllProtocols);
    TestKinds kinds;
    Report report = Validate(p);
    EXPECT_EQ(p, before);

    std::string got = Pretty(ToJson(report)) + "\n";
    auto expected = base::ReadFile(dir / written);
    EXPECT_EQ(got, expected.value_or(""));
    // TV_WRITE_GOLDEN=1 writes the report found, for review in the diff, when the rules change.
    if (const char* write = std::getenv("TV_WRITE_GOLDEN");
        write != nullptr && got != expected.value_or("")) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / written, got, 0644).has_value());
    }
  }
}

}  // namespace
}  // namespace tarveloquin::validation
