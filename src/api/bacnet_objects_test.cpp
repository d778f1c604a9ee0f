// The BACnet object map route: the object each tag routed to a BACnet device destination of a
// posted project gets.
#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.hpp"
#include "base/json.hpp"
#include "project/project.hpp"

namespace tarveloquin::api {
namespace {

project::Project TwoServedTags() {
  project::Project p;
  project::Device dev;
  dev.id = "d1";
  dev.name = "Boiler";
  dev.protocol = "modbus-tcp";
  dev.enabled = true;
  p.devices.push_back(dev);
  for (auto [id, name, unit, type] :
       {std::tuple{"t1", "Flow", "kWh", "float32"}, std::tuple{"t2", "Run", "", "bool"},
        std::tuple{"t3", "Other", "", "float32"}}) {
    project::Tag t;
    t.tagId = id;
    t.name = name;
    t.unit = unit;
    t.dataType = type;
    t.enabled = true;
    t.source.deviceId = "d1";
    t.source.registerType = std::string(type) == "bool" ? "coil" : "holding";
    p.tags.push_back(t);
  }
  project::Destination bms;
  bms.id = "bms";
  bms.name = "BMS";
  bms.type = "bacnet";
  bms.enabled = true;
  bms.config = base::Json::parse(R"({"objects":{"t2":{"type":"binary-value","instance":7}}})");
  p.destinations.push_back(bms);
  project::Route r;
  r.id = "r1";
  r.enabled = true;
  r.destinationId = "bms";
  r.selector.tagIds.push_back("t2");
  r.selector.tagIds.push_back("t1");
  p.routes.push_back(r);
  return p;
}

class BacnetObjectsRouteTest : public ::testing::Test {
 protected:
  fixture::Answer Post(const std::string& body) {
    return api_.SendFrom("192.0.2.10",
                         {.method = "POST", .path = "/api/bacnet/objects", .body = body});
  }
  fixture::ApiFixture api_{{.api = {.lan = true}, .systemClock = true}};
};

TEST_F(BacnetObjectsRouteTest, RowsInRoutingOrder) {
  base::Json body = {{"Project", project::ToJson(TwoServedTags())}, {"destinationId", "bms"}};
  fixture::Answer a = Post(body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["objects"].dump(),
            R"([{"tagId":"t1","type":"analog-input","instance":1,"units":19,)"
            R"("suggested":"analog-input","allowed":["analog-input","analog-value"],)"
            R"("device":"Boiler","tag":"Flow","unit":"kWh","dataType":"number"},)"
            R"({"tagId":"t2","type":"binary-value","instance":7,"units":95,)"
            R"("suggested":"binary-input","allowed":["binary-input","binary-value",)"
            R"("analog-input","analog-value"],"device":"Boiler","tag":"Run","unit":"",)"
            R"("dataType":"bool"}])");

  body["destinationId"] = "nobody";
  a = Post(body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json().dump(), R"({"objects":[]})");

  a = Post("{not json");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.Json()["error"].get<std::string>().starts_with("request body is not valid JSON"))
      << a.body;
}

// What the route refuses and what it reads past: a project or identifier of the wrong type is a
// body error; a missing project is an empty one; an object map that does not decode is read as
// far as it goes; a viewer may ask.
TEST_F(BacnetObjectsRouteTest, BodiesAndRole) {
  project::Project broken = TwoServedTags();
  broken.destinations[0].config =
      base::Json::parse(R"({"objects":{"t1":{"type":"analog-value","instance":3},"t2":5}})");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;  // the rows, or the start of the error
  };
  const Case cases[] = {
      {"array", "[]", 400, "request body is not valid JSON"},
      {"project text", R"({"project":"x","destinationId":"bms"})", 400,
       "request body is not valid JSON"},
      {"numeric id", R"({"destinationId":5})", 400, "request body is not valid JSON"},
      {"no project", R"({"destinationId":"bms"})", 200, "[]"},
      {"map read in part",
       base::Json{{"project", project::ToJson(broken)}, {"destinationId", "bms"}}.dump(), 200,
       R"(analog-value 3|binary-input 1|)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Answer a = Post(c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_TRUE(a.Json()["error"].get<std::string>().starts_with(c.want)) << a.body;
      continue;
    }
    const base::Json answer = a.Json();
    std::string rows;
    for (const auto& row : answer["objects"]) {
      rows +=
          row["type"].get<std::string>() + " " + std::to_string(row["instance"].get<int>()) + "|";
    }
    EXPECT_EQ(c.want == "[]" ? answer["objects"].dump() : rows, c.want);
  }

  fixture::ApiFixture signedIn{{.systemClock = true}};
  fixture::Answer viewer = signedIn.SendAs(
      "viewer", "POST", "/api/bacnet/objects",
      base::Json{{"project", project::ToJson(TwoServedTags())}, {"destinationId", "bms"}}.dump());
  EXPECT_EQ(viewer.status, 200) << viewer.body;
  EXPECT_EQ(viewer.Json()["objects"].size(), 2U);
}

}  // namespace
}  // namespace tarveloquin::api
