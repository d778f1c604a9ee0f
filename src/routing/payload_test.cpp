#include "routing/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace tarveloquin::routing {
namespace {

using base::Time;

const Time kSource = Time::FromUnixMilli(1'709'647'629'120);   // 2024-03-05T14:07:09.120Z
const Time kGateway = Time::FromUnixMilli(1'709'647'630'000);  // one second later, .880 on

project::Tag PayloadTag(std::string id, std::string name, std::string deviceId = "d1") {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = true;
  t.source.deviceId = std::move(deviceId);
  return t;
}

tags::Value MakeValue(tags::AnyValue v, std::string quality = "GOOD", Time src = kSource) {
  tags::Value out;
  out.value = std::move(v);
  out.quality = quality;
  out.sourceTimestamp = src;
  out.gatewayTimestamp = kGateway;
  return out;
}

TEST(TimestampTest, MillisecondsInUtcAndZeroTime) {
  EXPECT_EQ(Timestamp(kSource), "2024-03-05T14:07:09.120Z");
  std::string appended = "at ";
  AppendTimestamp(appended, Time::FromUnix(1'709'647'629, 120'999'999, Time::Zone::kLocal));
  EXPECT_EQ(appended, "at 2024-03-05T14:07:09.120Z");
  EXPECT_EQ(Timestamp(Time::FromUnix(1'709'647'629, 0, Time::Zone::kLocal)),
            "2024-03-05T14:07:09.000Z");
  EXPECT_EQ(Timestamp(Time()), "0001-01-01T00:00:00.000Z");
}

TEST(EncodeTest, NumberFormsEscapesAndKeyOrder) {
  struct Case {
    base::Json in;
    std::string want;
  };
  const Case cases[] = {
      {base::Json{{"z", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"z":1})"},
      {base::Json(21.5), "21.5"},
      {base::Json(3.0), "3"},
      {base::Json(1e-7), "1e-7"},
      {base::Json(0.000001), "0.000001"},
      {base::Json(1e21), "1e+21"},
      {base::Json(123456789012345678.0), "123456789012345680"},
      {base::Json("a<b>&c\u2028"), R"("a\u003cb\u003e\u0026c\u2028")"},
      {base::Json(nullptr), "null"},
      {base::Json::array({true, "x", nullptr}), R"([true,"x",null])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want) << c.want;
  }
}

TEST(EncodeTest, NonFiniteNumbersAnywhereRefuseTheWholePayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Encode(base::Json(nan)));
  EXPECT_FALSE(Encode(base::Json{{"values", {{"a", 1}, {"b", -inf}}}}));
  EXPECT_FALSE(Encode(base::Json::array({1, inf})));
}

TEST(SinglePayloadTest, GoldenBytesForUsableAndUnusableValues) {
  project::Tag tag = PayloadTag("t1", "Temp 1");
  tag.unit = "degrees";
  EXPECT_EQ(Encode(SinglePayload("Press#2", tag, MakeValue(21.5))),
            R"({"device":"Press#2","quality":"GOOD","tag":"Temp 1",)"
            R"("timestamp":"2024-03-05T14:07:09.120Z","unit":"degrees","value":21.5})");
  // Not usable: no value, and the gateway's time.
  EXPECT_EQ(Encode(SinglePayload("Press#2", tag, MakeValue(21.5, "TIMEOUT"))),
            R"({"device":"Press#2","quality":"TIMEOUT","tag":"Temp 1",)"
            R"("timestamp":"2024-03-05T14:07:10.000Z","unit":"degrees","value":null})");
  // The unit is written when empty; texts are escaped.
  project::Tag plain = PayloadTag("t2", "<State>");
  EXPECT_EQ(Encode(SinglePayload("", plain, MakeValue("A&B", "UNCERTAIN"))),
            R"({"device":"","quality":"UNCERTAIN","tag":"\u003cState\u003e",)"
            R"("timestamp":"2024-03-05T14:07:09.120Z","unit":"","value":"A\u0026B"})");
  // A NaN reading cannot be written.
  EXPECT_FALSE(
      Encode(SinglePayload("d", plain, MakeValue(std::numeric_limits<double>::quiet_NaN()))));
}

// The single-value payload written straight into bytes is exactly what encoding its JSON value
// gives, for every kind of reading; a reading that cannot be written leaves the text as it was.
TEST(SinglePayloadTest, AppendedBytesEqualTheEncodedPayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  project::Tag tag = PayloadTag("t1", "Temp \"1\" <a&b>");
  tag.unit = "\xE2\x80\xA8 degC";
  const std::vector<tags::Value> values = {
      MakeValue(21.5),
      MakeValue(0.1 + 0.2),
      MakeValue(1e-7),
      MakeValue(-1e21),
      MakeValue(-0.0),
      MakeValue(123456789012345678.0),
      MakeValue(std::int64_t{-9'007'199'254'740'993}),
      MakeValue(std::numeric_limits<std::uint64_t>::max()),
      MakeValue(true),
      MakeValue(tags::AnyValue()),
      MakeValue("x<y>&\"z\"\n\xE2\x80\xA9"),
      MakeValue(tags::AnyValue::FromJson(base::Json::parse(R"({"b":[1,2.5],"a":{"d":1,"c":2}})"))),
      MakeValue(21.5, "TIMEOUT"),
      MakeValue(nan, "BAD"),
      MakeValue(7, "UNCERTAIN", Time()),
      MakeValue(7, "GOOD", Time::FromUnix(1'709'647'629, 5'000'000, Time::Zone::kLocal)),
      MakeValue(nan),
      MakeValue(-inf),
      MakeValue(tags::AnyValue::FromJson(base::Json::array({1, inf}))),
  };
  for (const tags::Value& v : values) {
    auto want = Encode(SinglePayload("Press#2", tag, v));
    std::string out = "before";
    bool ok = AppendSinglePayload(out, "Press#2", tag, v);
    EXPECT_EQ(ok, want.has_value()) << (want ? *want : "(none)");
    EXPECT_EQ(out, "before" + want.value_or("")) << tags::ToJson(v.value).dump();
  }
}

TEST(GroupedPayloadTest, QualitiesAndReporting) {
  const Time now = Time::FromUnixMilli(1'800'000'000'000);
  const Time newer = Time::FromUnixMilli(1'709'647'640'500);
  std::vector<Reading> readings = {
      {"a", "Press", MakeValue(1)},
      {"b", "Press", MakeValue(true, "UNCERTAIN", newer)},
      {"c", "Press", MakeValue(3, "BAD")},
  };
  auto off = GroupedPayload("Press", readings, false, now);
  ASSERT_TRUE(off);
  EXPECT_EQ(Encode(off->payload),
            R"({"device":"Press","quality":{"b":"UNCERTAIN","c":"BAD"},)"
            R"("timestamp":"2024-03-05T14:07:20.500Z","values":{"a":1,"b":true}})");
  EXPECT_EQ(off->at, newer);

  auto on = GroupedPayload("Press", readings, true, now);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->payload["values"].dump(), R"({"a":1,"b":true,"c":null})");

  // All GOOD: no "quality" key.
  auto good = GroupedPayload("Press", {{"a", "Press", MakeValue(2.5)}}, false, now);
  ASSERT_TRUE(good);
  EXPECT_EQ(Encode(good->payload),
            R"({"device":"Press","timestamp":"2024-03-05T14:07:09.120Z","values":{"a":2.5}})");

  // Only bad values: nothing to send when not reporting; with reporting, the current time.
  std::vector<Reading> bad = {{"c", "Press", MakeValue(3, "BAD")}};
  EXPECT_FALSE(GroupedPayload("Press", bad, false, now));
  auto reported = GroupedPayload("Press", bad, true, now);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->at, now);
  EXPECT_EQ(reported->payload["timestamp"], Timestamp(now));
  EXPECT_FALSE(GroupedPayload("Press", {}, true, now));
}

TEST(JoinedPayloadTest, KeyedByDeviceWithSortedJoinedName) {
  const Time now = Time::FromUnixMilli(1'800'000'000'000);
  std::vector<Reading> readings = {
      {"x", "B", MakeValue(1)},
      {"y", "A", MakeValue(2)},
      {"z", "C", MakeValue(9, "BAD")},  // not reported: only under "quality", still named
  };
  auto j = JoinedPayload(readings, false, now);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->name, "A+B+C");
  EXPECT_EQ(Encode(j->payload), R"({"quality":{"C":{"z":"BAD"}},)"
                                R"("timestamp":"2024-03-05T14:07:09.120Z",)"
                                R"("values":{"A":{"y":2},"B":{"x":1}}})");
  EXPECT_EQ(Expand("tarveloquin/{device}", "P", nullptr, j->name), "tarveloquin/A_B_C");
  EXPECT_FALSE(JoinedPayload({{"z", "C", MakeValue(9, "BAD")}}, false, now));
}

TEST(BatchPayloadTest, ArrayInArrivalOrderWithTextMembersAsStrings) {
  EXPECT_EQ(BatchPayload({R"({"b":1,"a":2})", "[1,2]", "Temp=3"}),
            R"([{"a":2,"b":1},[1,2],"Temp=3"])");
  EXPECT_EQ(BatchPayload({}), "[]");
  // Members from a template step keep their values as written.
  EXPECT_EQ(
      BatchPayload({R"({"serial": 123456789012345678901234567890})", R"({"a":1,"a":2})", "1e-400"}),
      R"([{"serial":123456789012345678901234567890},{"a":1,"a":2},1e-400])");
}

TEST(SanitizeTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Press#2", "Press_2"},
      {"  Temp 1 \t", "Temp_1"},
      {"a&b+c/d?e\\f", "a_b_c_d_e_f"},
      {"in\tside", "in\tside"},
      {"{x}.é", "{x}.é"},
      {"   ", ""},
      // White space at the ends is Unicode's; inside, only the ASCII space becomes "_".
      {"Pump\u00a0", "Pump"},
      {"\u2003\u3000Tank 2\u0085", "Tank_2"},
      {"a\u00a0b", "a\u00a0b"},
      {"\u00a0\t\u2028", ""},
      // Whole characters only: "à" and "Å" end in the bytes A0 and 85, which are no blanks here.
      {"Pump\u00e0", "Pump\u00e0"},
      {"\u00a0Tank \u00c5\u00a0", "Tank_\u00c5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(ExpandTest, Table) {
  project::Tag tag = PayloadTag("t1", "Temp 1");
  project::Tag grouped = PayloadTag("t2", "Flow");
  grouped.group = "Line/A";
  project::Tag tricky = PayloadTag("t3", "{device}");
  struct Case {
    std::string tmpl;
    const project::Tag* tag;
    std::string want;
  };
  const Case cases[] = {
      {"tarveloquin/{device}/{tag}", &tag, "tarveloquin/Press_2/Temp_1"},
      {"plant/{device}/{group}/{tag}", &tag, "plant/Press_2//Temp_1"},
      {"plant/{device}/{group}/{tag}", nullptr, "plant/Press_2"},
      {"plant/{device}/{group}/{tag}", &grouped, "plant/Press_2/Line_A/Flow"},
      {"/{project}/x/", nullptr, "My_Plant/x"},
      {"{project}{tag}{group}-{other}", nullptr, "My_Plant-{other}"},
      {"a/{tag}", &tricky, "a/{device}"},  // an inserted name is not expanded again
      {"tarveloquin/status/{device}/{tag}", &tag, "tarveloquin/status/Press_2/Temp_1"},
      {"///", nullptr, ""},
      {"/{tag}/{group}/", nullptr, ""},
      {"{tag/{device", &tag, "{tag/{device"},
      {"x/{group}", &tag, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(c.tmpl, " My Plant", c.tag, "Press#2"), c.want) << c.tmpl;
    // Appended: only the expansion loses its slashes.
    std::string out = "/";
    AppendExpanded(out, c.tmpl, " My Plant", c.tag, "Press#2");
    EXPECT_EQ(out, "/" + c.want) << c.tmpl;
  }
}

TEST(TextOfTest, Forms) {
  EXPECT_EQ(TextOf(tags::AnyValue()), "");
  EXPECT_EQ(TextOf(1e21), "1000000000000000000000");
  EXPECT_EQ(TextOf(0.5), "0.5");
  EXPECT_EQ(TextOf(1e-7), "0.0000001");
  EXPECT_EQ(TextOf(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(TextOf(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(TextOf(std::int64_t{-5}), "-5");
  EXPECT_EQ(TextOf(true), "true");
  EXPECT_EQ(TextOf("on"), "on");
}

TEST(RenderTest, PlaceholdersAndContentType) {
  Outbound single;
  project::Tag temp = PayloadTag("t1", "Temp");
  temp.unit = "C";
  single.tag = std::make_shared<project::Tag>(temp);
  single.value = std::make_shared<const tags::Value>(MakeValue(3));
  single.device = "A+B";
  single.topic = "tarveloquin/A_B/Temp";
  single.at = kSource;
  single.payload = R"({"value":3})";

  Rendered r = Render("{{tag}}={{value}}", single, "P", "R");
  EXPECT_EQ(r.payload, "Temp=3");
  EXPECT_EQ(r.contentType, kContentText);

  r = Render(R"({"v":{{value}},"u":"{{unit}}","at":"{{ts}}"})", single, "P", "R");
  EXPECT_EQ(r.payload, R"({"v":3,"u":"C","at":"2024-03-05T14:07:09.120Z"})");
  EXPECT_EQ(r.contentType, kContentJson);

  r = Render(
      "{{device}}|{{topic}}|{{project}}|{{route}}|{{quality}}|{{text}}|{{timestamp}}|"
      "{{other}}|{{payload}}",
      single, "P", "R");
  EXPECT_EQ(
      r.payload,
      R"(A+B|tarveloquin/A_B/Temp|P|R|GOOD|3|2024-03-05T14:07:09.120Z|{{other}}|{"value":3})");

  // Without a tag: {{value}} is the payload and the tag fields are empty.
  Outbound grouped;
  grouped.device = "Press";
  grouped.payload = R"({"values":{"a":1}})";
  r = Render("{{value}}", grouped, "P", "R");
  EXPECT_EQ(r.payload, grouped.payload);
  EXPECT_EQ(r.contentType, kContentJson);
  EXPECT_EQ(Render("[{{tag}}{{unit}}{{quality}}{{text}}]", grouped, "P", "R").payload, "[]");

  // An inserted text is not scanned again.
  grouped.device = "{{project}}";
  EXPECT_EQ(Render("{{device}}", grouped, "P", "R").payload, "{{project}}");
}

TEST(RenderTest, NamesInsideStringsOfJsonTemplatesAreEscaped) {
  Outbound m;
  m.device = R"(Line "A"\1)";
  m.tag = std::make_shared<project::Tag>(PayloadTag("t", "x"));
  m.value = std::make_shared<const tags::Value>(MakeValue(1));
  Rendered r = Render(R"({"device":"{{device}}","v":{{value}}})", m, "P", "R");
  EXPECT_EQ(r.payload, R"({"device":"Line \"A\"\\1","v":1})");
  EXPECT_EQ(r.contentType, kContentJson);
  // An escaped quote in the template itself does not end its string.
  r = Render(R"({"s":"say \"{{device}}\""})", m, "P", "R");
  EXPECT_EQ(r.contentType, kContentJson) << r.payload;
  // Plain-text templates insert the names as they are.
  EXPECT_EQ(Render(R"(dev="{{device}}")", m, "P", "R").payload, R"(dev="Line "A"\1")");
  // A plain-text template that merely begins with a bracket keeps its names as they are.
  m.device = "Pump & Valve";
  r = Render(R"([alarm] "{{device}}" stopped)", m, "P", "R");
  EXPECT_EQ(r.payload, R"([alarm] "Pump & Valve" stopped)");
  EXPECT_EQ(r.contentType, kContentText);
}

TEST(ValueKindTest, Table) {
  struct Case {
    std::string registerType, dataType, expression;
    bool map;
    std::string want;
  };
  const Case cases[] = {
      {"coil", "float32", "", false, "bool"},      {"discrete", "", "", false, "bool"},
      {"holding", "float32", "", false, "number"}, {"holding", "BIT", "", false, "bool"},
      {"input", "bool", "", false, "bool"},        {"holding", "ascii", "", false, "string"},
      {"holding", "hex", "", false, "string"},     {"holding", "nonsense", "", false, "number"},
      {"holding", "float32", "", true, "string"},  {"coil", "bool", "", true, "string"},
      {"", "bool", "a + 1", false, "number"},      {"coil", "", "a", false, "number"},
  };
  for (const Case& c : cases) {
    project::Tag t = PayloadTag("t", "n");
    t.source.registerType = c.registerType;
    t.dataType = c.dataType;
    t.expression = c.expression;
    if (c.map) {
      project::Transform tr;
      tr.type = "map";
      t.transforms.push_back(tr);
    }
    EXPECT_EQ(ValueKind(t), c.want) << c.registerType << "/" << c.dataType << "/" << c.map;
  }
}

TEST(ServedTagsTest, EnabledTagsOfEnabledRoutesOnceInProjectOrder) {
  project::Project p;
  project::Device dev;
  dev.id = "d1";
  dev.name = "Press";
  p.devices.push_back(dev);

  project::Tag a = PayloadTag("a", "A");
  a.access = "rw";
  a.group = "G";
  a.unit = "bar";
  a.description = "pressure";
  a.dataType = "float32";
  project::Tag calc = PayloadTag("c", "Calc", "");
  calc.access = "rw";
  calc.expression = "A * 2";
  project::Tag off = PayloadTag("x", "Off");
  off.enabled = false;
  project::Tag orphan = PayloadTag("o", "Orphan", "gone");
  orphan.source.registerType = "coil";
  orphan.access = "w";
  project::Tag other = PayloadTag("b", "B", "d2");
  p.tags.push_back(a);
  p.tags.push_back(calc);
  p.tags.push_back(off);
  p.tags.push_back(orphan);
  p.tags.push_back(other);

  project::Route all;
  all.id = "r1";
  all.enabled = true;
  all.destinationId = "opc";
  all.selector.all = true;
  project::Route again = all;  // the same tags twice: listed once
  again.id = "r2";
  project::Route disabled = all;
  disabled.id = "r3";
  disabled.enabled = false;
  disabled.destinationId = "srv";
  project::Route elsewhere = all;
  elsewhere.id = "r4";
  elsewhere.destinationId = "mqtt";
  p.routes.push_back(all);
  p.routes.push_back(again);
  p.routes.push_back(disabled);
  p.routes.push_back(elsewhere);

  std::vector<adapter::TagInfo> got = ServedTags(p, "opc");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (adapter::TagInfo{"a", "A", "Press", "G", "pressure", "bar", "number", true}));
  EXPECT_EQ(got[1], (adapter::TagInfo{"c", "Calc", "calculated", "", "", "", "number", false}));
  EXPECT_EQ(got[2], (adapter::TagInfo{"o", "Orphan", "", "", "", "", "bool", true}));
  EXPECT_EQ(got[3].id, "b");
  EXPECT_TRUE(ServedTags(p, "srv").empty());  // only a disabled route goes there
  EXPECT_TRUE(ServedTags(p, "none").empty());

  // A selector by device takes only that device's tags.
  p.routes[0].selector = {};
  p.routes[0].selector.deviceIds.push_back("d2");
  p.routes[1].enabled = false;
  got = ServedTags(p, "opc");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "b");
}

}  // namespace
}  // namespace tarveloquin::routing
