#include "project/template_check.hpp"

#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace tarveloquin::project {
namespace {

// A small machine: one device, one destination, one tag and a route between them, with
// placeholders in its texts.
Project Machine() {
  Project p = New("{{machine}}", base::Time::FromUnix(1'767'225'600));
  Device d;
  d.id = base::NewUuid();
  d.name = "plc";
  d.protocol = "siemens-s7";  // normalisation leaves its port alone, so an override of 0 shows
  d.host = "{{ ip }}";
  d.port = 102;
  d.enabled = true;
  p.devices.push_back(d);
  Destination dest;
  dest.id = base::NewUuid();
  dest.name = "broker";
  dest.type = "mqtt";
  dest.config = base::Json::parse(R"({"url":"tcp://{{line}}.local:1883","qos":1})");
  p.destinations.push_back(dest);
  Tag t;
  t.tagId = base::NewUuid();
  t.name = "speed {{1x}}";
  t.source.deviceId = d.id;
  p.tags.push_back(t);
  Route r;
  r.id = base::NewUuid();
  r.destinationId = dest.id;
  r.topic = "plant/{{machine}}/{{line}}";
  r.selector.all = true;
  p.routes.push_back(r);
  return p;
}

const base::Time kNow = base::Time::FromUnix(1'767'312'000);

TEST(Templates, DetectsParametersInOrderOfKey) {
  Template t = NewTemplate(Machine(), "Press", "", kNow);
  ASSERT_EQ(t.parameters.size(), 2u);
  EXPECT_EQ(t.parameters[0], (Parameter{"ip", "ip", "", ""}));
  EXPECT_EQ(t.parameters[1], (Parameter{"line", "line", "", ""}));
  EXPECT_EQ(t.format, "tarveloquin-gateway-template");
  EXPECT_TRUE(base::IsUuid(t.id));

  // Object keys are searched too.
  Project keyed = Machine();
  (*keyed.destinations[0].config)["{{zone}}"] = 1;
  Template k = NewTemplate(keyed, "Press", "", kNow);
  ASSERT_EQ(k.parameters.size(), 3u);
  EXPECT_EQ(k.parameters[2].key, "zone");

  // A user's label and default survive a check; a parameter no longer used is dropped.
  t.parameters[1].label = "Line number";
  t.parameters[1].defaultValue = "3";
  t.parameters.push_back(Parameter{"old", "old", "", ""});
  ASSERT_TRUE(Check(t));
  ASSERT_EQ(t.parameters.size(), 2u);
  EXPECT_EQ(t.parameters[1].label, "Line number");
}

TEST(Templates, CheckMessages) {
  struct Case {
    const char* name;
    void (*change)(Template&);
    const char* want;
  };
  const Case cases[] = {
      {"project format", [](Template& t) { t.format = "tarveloquin-gateway-project"; },
       "this is not an Veltrane template (format \"tarveloquin-gateway-project\")"},
      {"no project", [](Template& t) { t.project.reset(); }, "the template contains no project"},
      {"blank name", [](Template& t) { t.name = " \t"; }, "the template needs a name"},
  };
  for (const auto& c : cases) {
    Template t = NewTemplate(Machine(), "Press", "", kNow);
    c.change(t);
    auto st = Check(t);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  // A template read from a document without a project keeps it absent and says so.
  auto parsed = ParseTemplate(R"({"format":"tarveloquin-gateway-template","name":"x"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Check(*parsed).error().Message(), "the template contains no project");
  EXPECT_NE(MarshalTemplate(*parsed).find("\"project\":null"), std::string::npos);
}

TEST(Templates, InstantiateWithValuesAndOverrides) {
  Template t = NewTemplate(Machine(), "Press", "", kNow);
  t.parameters[1].defaultValue = "3";  // line
  Instance in;
  in.name = "Press 7";
  in.values = {{"ip", "10.0.0.7"}, {"machine", "ignored"}, {"unused", "x"}};
  in.devices["plc"].port = 0;
  in.devices["plc"].enabled = false;
  in.destinations["broker"]["qos"] = 2;
  in.destinations["broker"]["clientId"] = "{{ip}}";
  auto p = Instantiate(t, in, kNow);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "Press 7");
  ASSERT_EQ(p->devices.size(), 1u);
  EXPECT_EQ(p->devices[0].host, "10.0.0.7");
  EXPECT_EQ(p->devices[0].port, 0);  // a present 0 overrides
  EXPECT_FALSE(p->devices[0].enabled);
  EXPECT_EQ(p->routes[0].topic, "plant/Press 7/3");
  EXPECT_EQ(p->tags[0].name, "speed {{1x}}");  // not a placeholder
  EXPECT_EQ(base::WriteJson(p->destinations[0].config),
            R"({"url":"tcp://3.local:1883","qos":2,"clientId":"10.0.0.7"})");
  // Every identifier is new and references follow.
  EXPECT_NE(p->id, t.project->id);
  EXPECT_NE(p->devices[0].id, t.project->devices[0].id);
  EXPECT_EQ(p->routes[0].destinationId, p->destinations[0].id);
  EXPECT_EQ(p->tags[0].source.deviceId, p->devices[0].id);
  EXPECT_EQ(p->createdAt, kNow);

  in.keepIds = true;
  in.devices.clear();
  auto kept = Instantiate(t, in, kNow);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->id, t.project->id);
  EXPECT_EQ(kept->devices[0].id, t.project->devices[0].id);
  EXPECT_EQ(kept->tags[0].tagId, t.project->tags[0].tagId);
  EXPECT_EQ(kept->routes[0].id, t.project->routes[0].id);
  EXPECT_EQ(kept->devices[0].port, 102);  // no override: left alone
}

// Overrides go by name: devices that share a name all take the override, and a destination
// whose configuration is null or not an object starts from an empty object.
TEST(Templates, OverridesByName) {
  Project machine = Machine();
  Device twin = machine.devices[0];
  twin.id = base::NewUuid();
  twin.host = "10.0.0.2";
  machine.devices.push_back(twin);
  Destination other;
  other.id = base::NewUuid();
  other.name = "web";
  other.type = "http";
  machine.destinations.push_back(other);
  struct Case {
    const char* name;
    base::Json config;
    const char* want;
  };
  const Case cases[] = {
      {"null", base::Json(nullptr), R"({"url":"http://x"})"},
      {"list", base::Json::array({1, 2}), R"({"url":"http://x"})"},
      {"object", base::Json::parse(R"({"url":"old","retries":3})"),
       R"({"url":"http://x","retries":3})"},
  };
  for (const Case& c : cases) {
    machine.destinations[1].config = c.config;
    Template t = NewTemplate(machine, "Press", "", kNow);
    Instance in;
    in.name = "M";
    in.values = {{"ip", "1.1.1.1"}, {"line", "1"}};
    in.devices["plc"].host = "10.9.9.9";
    in.destinations["web"]["url"] = "http://x";
    auto p = Instantiate(t, in, kNow);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    ASSERT_EQ(p->devices.size(), 2u);
    EXPECT_EQ(p->devices[0].host, "10.9.9.9") << c.name;
    EXPECT_EQ(p->devices[1].host, "10.9.9.9") << c.name;
    EXPECT_EQ(base::WriteJson(p->destinations[1].config), c.want) << c.name;
    EXPECT_EQ(base::WriteJson(p->destinations[0].config), R"({"url":"tcp://1.local:1883","qos":1})")
        << c.name;
  }
}

TEST(Templates, InstantiateFailures) {
  Template t = NewTemplate(Machine(), "Press", "", kNow);
  struct Case {
    const char* name;
    Instance in;
    const char* want;
  };
  Instance noName;
  noName.name = "  ";
  Instance missing;
  missing.name = "M";
  Instance oneMissing = missing;
  oneMissing.values["ip"] = "1.2.3.4";
  Instance badDevice = missing;
  badDevice.devices["robot"].host = "x";
  badDevice.destinations["nowhere"]["a"] = 1;
  Instance badDest = missing;
  badDest.destinations["nowhere"]["a"] = 1;
  const Case cases[] = {
      {"blank name", noName, "the new project needs a name"},
      {"two missing, sorted", missing, "no value for template parameter(s): ip, line"},
      {"one missing", oneMissing, "no value for template parameter(s): line"},
      {"device first", badDevice, "the template has no device \"robot\""},
      {"destination", badDest, "the template has no destination \"nowhere\""},
  };
  for (const auto& c : cases) {
    auto p = Instantiate(t, c.in, kNow);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Message(), c.want) << c.name;
  }
}

TEST(Templates, SubstituteInsertsValuesLiterally) {
  std::set<std::string> missing;
  base::Json in = base::Json::parse(
      R"({"{{a}}":"{{a}}-{{ b }}-{{c}}","n":[1,"{{a}}",null,true],"x":"{{ 1x }}{{_ok}}"})");
  base::Json out = Substitute(in, {{"a", "{{b}}"}, {"b", "B"}}, missing);
  EXPECT_EQ(base::WriteJson(out),
            R"({"{{a}}":"{{b}}-B-{{c}}","n":[1,"{{b}}",null,true],"x":"{{ 1x }}{{_ok}}"})");
  EXPECT_EQ(missing, (std::set<std::string>{"_ok", "c"}));
}

TEST(Templates, InstanceJson) {
  auto j = base::Json::parse(
      R"({"name":"M","values":{"ip":"1"},"devices":{"plc":{"port":0}},"destinations":{"b":{"qos":1}},"keepIds":true})");
  Instance in;
  ASSERT_TRUE(FromJson(j, "", in));
  EXPECT_TRUE(in.devices["plc"].port.has_value());
  EXPECT_FALSE(in.devices["plc"].host.has_value());
  EXPECT_EQ(base::WriteJson(ToJson(in)), base::WriteJson(j));
  auto bad = base::Json::parse(R"({"devices":{"plc":{"port":"x"}}})");
  Instance out;
  auto st = FromJson(bad, "", out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("devices.plc.port"), std::string::npos);
}

}  // namespace
}  // namespace tarveloquin::project
