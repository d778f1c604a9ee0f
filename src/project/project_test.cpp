#include "project/project.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "project/template.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::project {
namespace {

using base::Json;
using ::testing::HasSubstr;

std::string Compact(const Json& j) { return base::WriteJson(j); }

std::string FixtureText() {
  auto text = base::ReadFile(testing::SourceDir() / "src/project/testdata/full-project.json");
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The fixture uses every key of every record with values that are not empty, so writing it back
// shows that each key is read, kept and written in its place.
TEST(ProjectDocument, FullFixtureWritesBackUnchanged) {
  std::string text = FixtureText();
  auto p = Parse(text);
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  EXPECT_EQ(Marshal(*p, 2) + "\n", text);
  auto again = Parse(Marshal(*p));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *p);

  // Spot checks that values landed in the right fields, not just back in the text.
  EXPECT_EQ(p->devices[0].trapPort, 1162);
  EXPECT_EQ(p->devices[0].limits.maxGap, 4);
  EXPECT_EQ(OwnInteger(p->devices[0], "rocGroup"), 3);
  EXPECT_TRUE(OwnFlag(p->devices[0], "rocPlus"));
  EXPECT_TRUE(OwnFlag(p->devices[0], "witsPassive"));
  EXPECT_EQ(p->devices[1].pid->manualCv.value, Json::parse(R"({"fallback":[1,2.5,-3]})"));
  ASSERT_TRUE(p->devices[1].pid->trackValue.value.has_value());
  EXPECT_TRUE((*p->devices[1].pid->trackValue.value)->is_null());
  EXPECT_EQ(p->devices[2].sequence->steps[0].value->scale->outMax, 100);
  EXPECT_EQ(p->devices[3].script->tags.at("start"), "t-start");
  EXPECT_EQ(p->tags[0].transforms[0].min, 0.0);
  EXPECT_TRUE(p->tags[1].transforms.empty());
  EXPECT_FALSE(p->tags[1].transforms.IsNull());
  EXPECT_TRUE(p->tags[2].transforms.IsNull());
  EXPECT_EQ(p->routes[0].steps[6].templateText, R"({"v": {{value}}})");
  EXPECT_TRUE(p->routes[1].selector.tagIds.IsNull());
  EXPECT_EQ(p->converters[0].unitMap[1].to, 17);
  EXPECT_EQ((*p->destinations[0].config)["big"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(base::FormatRfc3339Nano(p->updatedAt), "2026-03-02T09:00:00+01:00");
  EXPECT_EQ(p->localApi->http.listen, "127.0.0.1:9000");
}

// A setting only one protocol takes is kept under the key its description declares, whatever
// protocol the device names, and read as strictly as the shared ones; a key nobody declares is
// dropped, and an unset one is not written.
TEST(ProjectDocument, ProtocolsOwnDeviceSettings) {
  auto p = Parse(R"({"devices":[{"id":"a","protocol":"modbus-tcp","witsPassive":true,
                     "rocGroup":7,"rocPlus":false,"dlmsServer":null,"nobodysKey":5}]})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const Device& d = p->devices[0];
  EXPECT_TRUE(OwnFlag(d, "witsPassive"));
  EXPECT_EQ(OwnInteger(d, "rocGroup"), 7);
  EXPECT_FALSE(OwnFlag(d, "rocPlus"));
  Json written = ToJson(d);
  EXPECT_EQ(written["rocGroup"], 7);
  EXPECT_EQ(written["witsPassive"], true);
  for (const char* key : {"rocPlus", "dlmsServer", "nobodysKey"}) {
    EXPECT_FALSE(written.contains(key)) << key;
  }

  struct Bad {
    std::string device;
    std::string error;
  };
  for (const Bad& c : {Bad{R"({"id":"a","rocGroup":"3"})", "devices[0].rocGroup"},
                       Bad{R"({"id":"a","witsPassive":1})", "devices[0].witsPassive"},
                       Bad{R"({"id":"a","dlmsClient":1.5})", "devices[0].dlmsClient"}}) {
    auto bad = Parse(R"({"devices":[)" + c.device + "]}");
    ASSERT_FALSE(bad.has_value()) << c.device;
    EXPECT_THAT(bad.error().Message(), HasSubstr(c.error)) << c.device;
  }
}

TEST(ProjectDocument, RawJsonKeepsKeyOrderAndValues) {
  auto p = Parse(
      R"({"destinations":[{"id":"d","config":{"zeta":1.50,"alpha":{"b":[2,{"y":-1e-3}],"a":null},
                     "mid":"x<y"}}]})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(Compact(p->destinations[0].config),
            R"({"zeta":1.5,"alpha":{"b":[2,{"y":-0.001}],"a":null},"mid":"x\u003cy"})");
}

// A raw value nested absurdly deep is refused with the field's name instead of exhausting the
// stack when it is copied or written; one under a key nobody reads is simply dropped.
// Deeply nested values from outside are refused as the document is read, before any copy,
// comparison or write of them could exhaust the stack.
TEST(ProjectDocument, DeeplyNestedRawValues) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The document, its destination list, the destination and the config take four levels.
  std::string atLimit = nested(base::kMaxJsonDepth - 3);
  auto p = Parse(R"({"destinations":[{"config":)" + atLimit + "}]}");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(Compact(p->destinations[0].config), atLimit);

  const std::string cases[] = {
      R"({"destinations":[{"config":)" + nested(base::kMaxJsonDepth - 2) + "}]}",
      R"({"destinations":[{"config":{"a":)" + nested(200000) + "}}]}",
      R"({"devices":[{"pid":{"sp":{"value":)" + nested(200000) + "}}}]}",
      R"({"name":"n","extra":)" + nested(200000) + "}",
  };
  for (const std::string& doc : cases) {
    auto bad = Parse(doc);
    ASSERT_FALSE(bad.has_value()) << doc.substr(0, 60);
    EXPECT_EQ(bad.error().Message(), "invalid JSON: nested deeper than 1000 levels");
  }
}

TEST(ProjectDocument, UnknownKeysAreIgnored) {
  auto p =
      Parse(R"({"name":"n","colour":"blue","tags":[{"tagId":"t","id":"ignored","extra":[1]}]})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::string out = Marshal(*p);
  EXPECT_THAT(out, Not(HasSubstr("colour")));
  EXPECT_THAT(out, Not(HasSubstr("extra")));
  EXPECT_EQ(p->tags[0].tagId, "t");
}

// Each case builds a record and checks the text written for it.
TEST(ProjectDocument, AlwaysAndIfSetRules) {
  struct Case {
    const char* name;
    std::function<Json()> build;
    const char* want;
  };
  const Case cases[] = {
      {"trigger with only intervalMs 0", [] { return ToJson(Trigger{}); }, R"({"intervalMs":0})"},
      {"empty PID input", [] { return ToJson(PIDInput{}); }, "{}"},
      {"PID input holding a JSON null",
       [] { return ToJson(PIDInput{.tagId = "", .value = Json(nullptr)}); }, R"({"value":null})"},
      {"clamp with only a min of 0", [] { return ToJson(Transform{.type = "clamp", .min = 0.0}); },
       R"({"type":"clamp","min":0})"},
      {"round with 0 decimals", [] { return ToJson(Transform{.type = "round"}); },
       R"({"type":"round"})"},
      {"step with only a type", [] { return ToJson(Step{.type = "cast"}); }, R"({"type":"cast"})"},
      {"condition with only an op", [] { return ToJson(Condition{.op = "true"}); },
       R"({"op":"true"})"},
      {"sequence condition without a value", [] { return ToJson(SequenceCondition{.op = "eq"}); },
       R"({"op":"eq","value":null})"},
      {"empty sequence schedule", [] { return ToJson(SequenceSchedule{}); }, "{}"},
      {"sequence without steps", [] { return ToJson(Sequence{}); }, R"({"steps":null})"},
      {"sequence with an empty step list",
       [] { return ToJson(Sequence{.steps = List<SequenceStep>::Empty()}); }, R"({"steps":[]})"},
      {"empty script", [] { return ToJson(Script{}); }, R"({"code":""})"},
      {"script write with a max of 0", [] { return ToJson(ScriptWrite{.tagId = "t", .max = 0.0}); },
       R"({"tagId":"t","max":0})"},
      {"script output without a type", [] { return ToJson(ScriptOutput{.name = "n"}); },
       R"({"name":"n"})"},
      {"sequence scale", [] { return ToJson(SequenceScale{}); },
       R"({"inMin":0,"inMax":0,"outMin":0,"outMax":0})"},
      {"source without a path", [] { return ToJson(Source{}); },
       R"({"deviceId":"","registerType":"","address":0,"quantity":0})"},
      {"selector with absent lists", [] { return ToJson(Selector{}); },
       R"({"all":false,"deviceIds":null,"groups":null,"tagIds":null})"},
      {"settings with log keys at 0", [] { return ToJson(Settings{}); },
       R"({"staleAfterIntervals":0,"trafficDiagnostics":false,"logLevel":""})"},
      {"local API with no write devices", [] { return ToJson(LocalAPI{}); },
       R"({"http":{"listen":"","requireToken":false,"allowRead":false,"writeDevices":null}})"},
      {"destination without config", [] { return ToJson(Destination{}); },
       R"({"id":"","name":"","type":"","enabled":false,"config":null,"storeForward":{"enabled":false,)"
       R"("maxSizeMb":0,"maxRecords":0,"maxAgeMinutes":0,"replayPerSec":0,"overflow":""}})"},
      {"converter without unit map", [] { return Json(ToJson(Converter{})["unitMap"]); }, "null"},
      {"alarm with empty destination list",
       [] {
         return Json(ToJson(Alarm{.destinationIds = List<std::string>::Empty()})["destinationIds"]);
       },
       "[]"},
      {"parameter without description", [] { return ToJson(Parameter{.key = "line"}); },
       R"({"key":"line","label":"","default":""})"},
      {"texts escape < > &", [] { return ToJson(Join{.strategy = "<a&b>"}); },
       R"({"strategy":"\u003ca\u0026b\u003e"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compact(c.build()), c.want) << c.name;
  }
}

TEST(ProjectDocument, TagKeysWrittenIfSet) {
  Tag t;
  t.tagId = "t";
  Json j = ToJson(t);
  EXPECT_FALSE(j.contains("expression"));
  EXPECT_FALSE(j.contains("access"));
  EXPECT_TRUE(j["transforms"].is_null());
  EXPECT_EQ(Compact(j["scale"]), "0");

  t.transforms.MakePresent();
  t.expression = "a + 1";
  t.access = "rw";
  j = ToJson(t);
  EXPECT_EQ(Compact(j["transforms"]), "[]");
  EXPECT_EQ(j["expression"], "a + 1");
  EXPECT_EQ(j["access"], "rw");
}

TEST(DeviceDocument, ConnectionKeysWrittenIfSet) {
  Device rtu;
  rtu.protocol = "modbus-rtu";
  rtu.serialPort = "/dev/ttyUSB0";
  rtu.baud = 9600;
  rtu.dataBits = 8;
  rtu.stopBits = 1;
  rtu.parity = "none";
  EXPECT_EQ(Compact(ToJson(rtu)),
            R"({"id":"","name":"","description":"","enabled":false,"protocol":"modbus-rtu",)"
            R"("serialPort":"/dev/ttyUSB0","baud":9600,"dataBits":8,"stopBits":1,"parity":"none",)"
            R"("unitId":0,"limits":{"timeoutMs":0,"retries":0,"minRequestIntervalMs":0,)"
            R"("maxRequestsPerSecond":0,"reconnectIntervalMs":0,"maxBackoffMs":0,"maxBlockSize":0,)"
            R"("maxGap":0}})");

  Device node;
  node.protocol = "pid";
  Json j = ToJson(node);
  EXPECT_FALSE(j.contains("pid"));
  EXPECT_EQ(j["unitId"], 0);

  node.pid = PIDLoop{};
  j = ToJson(node);
  ASSERT_TRUE(j.contains("pid"));
  EXPECT_EQ(Compact(j["pid"]["pv"]), "{}");
  EXPECT_FALSE(j["pid"].contains("cvRateLimit"));
  EXPECT_FALSE(j["pid"].contains("writeTagIds"));
}

TEST(DeviceDocument, DefaultLimits) {
  EXPECT_EQ(Compact(ToJson(kDefaultDeviceLimits)),
            R"({"timeoutMs":1000,"retries":1,"minRequestIntervalMs":20,"maxRequestsPerSecond":20,)"
            R"("reconnectIntervalMs":2000,"maxBackoffMs":60000,"maxBlockSize":100,"maxGap":0})");
  EXPECT_EQ(Compact(ToJson(kDefaultStoreForward)),
            R"({"enabled":false,"maxSizeMb":50,"maxRecords":0,"maxAgeMinutes":1440,)"
            R"("replayPerSec":50,"overflow":"drop-oldest"})");
}

TEST(ProjectDocument, ReadingKeepsZeroValuesAndEmptyIdentifiers) {
  auto p = Parse(R"({"devices":[{"name":"plc","unitId":0}],"tags":[{"id":"x","name":"t"}],)"
                 R"("routes":[{"trigger":{"intervalMs":0}}]})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_FALSE(p->devices[0].enabled);
  EXPECT_FALSE(p->tags[0].enabled);
  EXPECT_EQ(p->tags[0].tagId, "");  // the key is "tagId"; normalisation fills it
  EXPECT_TRUE(p->converters.IsNull());
  EXPECT_FALSE(p->localApi.has_value());
  ASSERT_TRUE(p->routes[0].trigger.has_value());
  EXPECT_FALSE(p->routes[0].join.has_value());

  Json out = ToJson(*p);
  EXPECT_EQ(Compact(out["routes"][0]["trigger"]), R"({"intervalMs":0})");
  EXPECT_EQ(out["devices"][0]["unitId"], 0);
  EXPECT_TRUE(out["converters"].is_null());
  EXPECT_TRUE(out["alarms"].is_null());
  EXPECT_FALSE(out.contains("localApi"));
  EXPECT_EQ(out["createdAt"], "0001-01-01T00:00:00Z");
}

TEST(ProjectDocument, NewProject) {
  base::Time now = base::Time::FromUnix(1'780'000'000, 250'000'000, base::Time::Zone::kLocal);
  Project p = New("Line 1", now);
  Project q = New("Line 2", now);

  EXPECT_EQ(p.format, "tarveloquin-gateway-project");
  EXPECT_EQ(p.version, 1);
  EXPECT_TRUE(base::IsUuid(p.id));
  EXPECT_EQ(p.name, "Line 1");
  EXPECT_EQ(p.createdAt, now);
  EXPECT_EQ(p.updatedAt, now);
  EXPECT_EQ(p.createdAt.GetZone(), base::Time::Zone::kUtc);

  ASSERT_EQ(p.pollGroups.size(), 3u);
  const std::pair<const char*, std::int64_t> want[] = {
      {"Fast", 500}, {"Normal", 1000}, {"Slow", 10000}};
  std::set<std::string> ids = {p.id, q.id};
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(p.pollGroups[i].name, want[i].first);
    EXPECT_EQ(p.pollGroups[i].intervalMs, want[i].second);
    EXPECT_TRUE(base::IsUuid(p.pollGroups[i].id));
    ids.insert(p.pollGroups[i].id);
    ids.insert(q.pollGroups[i].id);
  }
  EXPECT_EQ(ids.size(), 8u) << "identifiers must all be fresh";

  Json j = ToJson(p);
  EXPECT_EQ(j["createdAt"], "2026-05-28T20:26:40.25Z");
  EXPECT_EQ(Compact(j["devices"]), "[]");
  EXPECT_EQ(Compact(j["tags"]), "[]");
  EXPECT_EQ(Compact(j["destinations"]), "[]");
  EXPECT_EQ(Compact(j["routes"]), "[]");
  EXPECT_EQ(Compact(j["alarms"]), "[]");
  EXPECT_TRUE(j.contains("converters"));
  EXPECT_TRUE(j["converters"].is_null());
  EXPECT_FALSE(j.contains("localApi"));
  EXPECT_EQ(Compact(j["settings"]),
            R"({"staleAfterIntervals":3,"trafficDiagnostics":true,"logLevel":"info"})");

  auto back = Parse(Marshal(p));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, p);
}

TEST(ProjectDocument, Predicates) {
  struct Case {
    std::string access;
    std::string expression;
    bool writable;
  };
  const Case cases[] = {
      {"", "", false},   {"r", "", false},     {"rw", "", true},    {"w", "", true},
      {"RW", "", false}, {"rw", "a+1", false}, {"w", "a+1", false},
  };
  for (const Case& c : cases) {
    Tag t;
    t.access = c.access;
    t.expression = c.expression;
    EXPECT_EQ(t.Writable(), c.writable) << "access " << c.access << " expression " << c.expression;
    EXPECT_EQ(t.Calculated(), !c.expression.empty());
  }

  EXPECT_FALSE((PIDInput{.tagId = "", .value = Json(3)}.Wired()));
  EXPECT_TRUE(PIDInput{.tagId = "t"}.Wired());

  Trigger tr;
  tr.intervalMs = 1000;
  EXPECT_FALSE(tr.ByCalendar());
  tr.monthDays = {-1};
  EXPECT_TRUE(tr.ByCalendar());
  tr.at = {"06:30"};
  Calendar cal = tr.Calendar();
  EXPECT_EQ(cal.at, std::vector<std::string>{"06:30"});
  EXPECT_EQ(cal.monthDays, std::vector<std::int64_t>{-1});

  SequenceSchedule s;
  EXPECT_FALSE(s.ByCalendar());
  s.dates = {"12-25"};
  EXPECT_TRUE(s.ByCalendar());
  EXPECT_EQ(s.Calendar().dates, std::vector<std::string>{"12-25"});
}

TEST(ProjectDocument, WrongTypesNameTheField) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"not json", "invalid JSON"},
      {"[]", "document must be an object, not array"},
      {R"({"name":7})", R"(field "name" must be a string, not number)"},
      {R"({"version":"1"})", R"(field "version" must be a number, not string)"},
      {R"({"devices":{}})", R"(field "devices" must be a list, not object)"},
      {R"({"devices":[{},{"port":"502"}]})", R"(field "devices[1].port" must be a number)"},
      {R"({"devices":[{"enabled":"yes"}]})", R"(field "devices[0].enabled" must be true or false)"},
      {R"({"devices":[{"limits":[]}]})", R"("devices[0].limits" must be an object, not array)"},
      {R"({"devices":[{"pid":{"pv":{"tagId":5}}}]})", R"(field "devices[0].pid.pv.tagId")"},
      {R"({"devices":[{"sequence":{"steps":[{"when":{"op":1}}]}}]})",
       R"(field "devices[0].sequence.steps[0].when.op")"},
      {R"({"devices":[{"script":{"tags":{"a":1}}}]})", R"(field "devices[0].script.tags.a")"},
      {R"({"tags":[{"bit":1.5}]})", R"(field "tags[0].bit" must be a whole number)"},
      {R"({"tags":[{"source":{"address":"x"}}]})", R"(field "tags[0].source.address")"},
      {R"({"tags":[{"transforms":[{"min":"0"}]}]})", R"(field "tags[0].transforms[0].min")"},
      {R"({"tags":[{"transforms":[{"mapping":[]}]}]})", R"(field "tags[0].transforms[0].mapping")"},
      {R"({"routes":[{"trigger":{"days":[1,"2"]}}]})", R"(field "routes[0].trigger.days[1]")"},
      {R"({"routes":[{"trigger":{"days":[1.5]}}]})",
       R"(field "routes[0].trigger.days[0]" must be a whole number)"},
      {R"({"routes":[{"selector":{"tagIds":"t"}}]})", R"(field "routes[0].selector.tagIds")"},
      {R"({"alarms":[{"destinationIds":[1]}]})", R"(field "alarms[0].destinationIds[0]")"},
      {R"({"converters":[{"unitMap":[{"to":true}]}]})", R"(field "converters[0].unitMap[0].to")"},
      {R"({"settings":[]})", R"("settings" must be an object)"},
      {R"({"localApi":{"http":{"writeDevices":[null]}}})",
       R"(field "localApi.http.writeDevices[0]")"},
      {R"({"createdAt":"yesterday"})", R"(field "createdAt" must be an RFC 3339 time)"},
      {R"({"updatedAt":0})", R"(field "updatedAt")"},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.doc);
    ASSERT_FALSE(p.has_value()) << c.doc;
    EXPECT_THAT(p.error().Message(), HasSubstr(c.want)) << c.doc;
  }
}

TEST(TemplateDocument, RoundTripAndErrors) {
  const char* text =
      R"({"format":"tarveloquin-gateway-template","version":1,"id":"tpl","name":"Press",)"
      R"("description":"","createdAt":"2026-01-02T03:04:05Z","parameters":[{"key":"line",)"
      R"("label":"Line","default":"L1","description":"line name"},{"key":"ip","label":"IP",)"
      R"("default":""}],"project":{"format":"tarveloquin-gateway-project","version":1,"id":"p",)"
      R"("name":"{{line}} press","description":"","createdAt":"2026-01-02T03:04:05Z",)"
      R"("updatedAt":"2026-01-02T03:04:05Z","devices":[],"pollGroups":[],"tags":[],)"
      R"("destinations":[],"converters":null,"routes":[],"alarms":[],"settings":)"
      R"({"staleAfterIntervals":3,"trafficDiagnostics":true,"logLevel":"info"}}})";
  auto t = ParseTemplate(text);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->parameters[0].defaultValue, "L1");
  EXPECT_EQ(t->project->name, "{{line}} press");
  EXPECT_EQ(MarshalTemplate(*t), text);

  auto bad = ParseTemplate(R"({"project":{"tags":[{"scale":"x"}]}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr(R"(field "project.tags[0].scale")"));
}

}  // namespace
}  // namespace tarveloquin::project
