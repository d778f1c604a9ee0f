#include "protocols/bacnetdevice/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarveloquin::protocols::bacnetdevice {
namespace {

std::vector<std::string> Messages(const std::vector<adapter::Issue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.level + " " + i.field + ": " + i.message);
  return out;
}

constexpr std::string_view kVendorWarning =
    "warning vendorId: vendor ID 0 belongs to ASHRAE; enter the BACnet vendor ID of your "
    "organization before the gateway joins a production network";
constexpr std::string_view kOpenWarning =
    "warning host: BACnet/IP has no authentication or encryption; every device on this network "
    "can read the routed tags";
constexpr std::string_view kHostError =
    "error host: listen address must be an IP address of this computer, or 0.0.0.0";

TEST(BacnetDeviceConfig, EmptyGivesDefaults) {
  auto cfg = Parse(base::Json());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->host, "0.0.0.0");
  EXPECT_EQ(cfg->port, 47808);
  EXPECT_EQ(cfg->deviceInstance, 260001U);
  EXPECT_EQ(cfg->deviceName, "Veltrane");
  EXPECT_EQ(cfg->vendorName, "Tarveloquin");
  EXPECT_TRUE(cfg->announce);

  auto named = Parse(base::Json::parse(R"({"deviceName":"","vendorName":"","host":" 10.0.0.2 ",
      "objects":{"t1":{"type":"analog-value","instance":7},"t2":{"type":"binary-input"}}})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->deviceName, "Veltrane");
  EXPECT_EQ(named->vendorName, "");
  EXPECT_EQ(named->host, "10.0.0.2");
  EXPECT_EQ(named->objects.at("t1"), (ObjectConfig{.type = "analog-value", .instance = 7}));
  EXPECT_EQ(named->objects.at("t2"), (ObjectConfig{.type = "binary-input"}));
}

TEST(BacnetDeviceConfig, DecodeErrors) {
  for (const char* text : {R"({"vendorId":-1})", R"({"port":"x"})", R"({"objects":[]})",
                           R"({"objects":{"t":{"instance":-3}}})", R"([1])"}) {
    auto issues = Validate(base::Json::parse(text));
    ASSERT_EQ(issues.size(), 1U) << text;
    EXPECT_EQ(issues[0].field, "config") << text;
    EXPECT_THAT(issues[0].message, ::testing::StartsWith("configuration is not valid JSON: "))
        << text;
    EXPECT_FALSE(Parse(base::Json::parse(text))) << text;
  }
}

TEST(BacnetDeviceConfig, Validation) {
  struct Case {
    const char* config;
    std::vector<std::string> want;
  };
  const std::string vendor(kVendorWarning);
  const std::string open(kOpenWarning);
  const std::string host(kHostError);
  const Case cases[] = {
      {"{}", {vendor, open}},
      {R"({"host":"localhost","vendorId":5})", {}},
      {R"({"host":"LocalHost","vendorId":5})", {}},
      {R"({"host":"127.0.0.1","vendorId":5})", {}},
      {R"({"host":"gateway.local","vendorId":5})", {host, open}},
      {R"({"host":"","vendorId":5})", {host}},
      // Serving binds IPv4 only.
      {R"({"host":"::1","vendorId":5})",
       {"error host: listen address ::1 is IPv6; the BACnet device serves over IPv4 only"}},
      {R"({"host":"fe80::1","vendorId":5})",
       {"error host: listen address fe80::1 is IPv6; the BACnet device serves over IPv4 only",
        open}},
      {R"({"host":"127.0.0.1","port":0,"vendorId":5})", {"error port: UDP port must be 1-65535"}},
      {R"({"host":"127.0.0.1","port":65536,"vendorId":5})",
       {"error port: UDP port must be 1-65535"}},
      {R"({"host":"127.0.0.1","deviceInstance":4194303,"vendorId":5})",
       {"error deviceInstance: device instance must be 0-4194302"}},
      {R"({"host":"127.0.0.1","deviceInstance":4194302,"vendorId":5})", {}},
      {R"({"host":"127.0.0.1","vendorId":65536})", {"error vendorId: vendor ID must be 0-65535"}},
      {R"({"host":"127.0.0.1","vendorId":65535})", {}},
      // Object map: by tag identifier; the second holder of a pair is reported once.
      {R"({"host":"127.0.0.1","vendorId":5,"objects":{
          "a":{"type":"analog-value","instance":7},"b":{"type":"analog-value","instance":7},
          "c":{"type":"analog-input","instance":7}}})",
       {"error objects: object map: analog-value 7 is used twice"}},
      {R"({"host":"127.0.0.1","vendorId":5,"objects":{
          "a":{"type":"multi-state-value","instance":7},"b":{"type":""},
          "c":{"type":"binary-value","instance":4194303},"d":{"type":"binary-value","units":9999}}})",
       {"error objects: object map: unknown object type \"multi-state-value\" for tag a",
        "error objects: object map: unknown object type \"\" for tag b",
        "error objects: object map: instance 4194303 is outside 0-4194302"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Messages(Validate(base::Json::parse(c.config))), c.want) << c.config;
  }
  for (const auto& issue : Validate(base::Json::parse("{}"))) {
    EXPECT_EQ(issue.scope, "destination");
    EXPECT_TRUE(issue.id.empty());
  }
}

adapter::TagInfo Tag(std::string id, std::string dataType, std::string unit = "") {
  return {.id = id, .name = id, .device = "d", .unit = std::move(unit), .dataType = dataType};
}

std::vector<std::string> Brief(const std::vector<Assignment>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) {
    out.push_back(fmt::format("{} {} {} {}{}", a.tagId, a.type, a.instance, a.units,
                              a.note.empty() ? "" : " / " + a.note));
  }
  return out;
}

TEST(BacnetDeviceResolve, Table) {
  struct Case {
    std::string name;
    std::vector<adapter::TagInfo> tags;
    std::map<std::string, ObjectConfig> objects;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"suggested types count per type",
       {Tag("n1", "number"), Tag("b1", "bool"), Tag("s1", "string"), Tag("n2", "float64")},
       {},
       {"n1 analog-input 1 95", "b1 binary-input 1 95", "s1 characterstring-value 1 95",
        "n2 analog-input 2 95"}},
      {"bool may be analog",
       {Tag("b", "bool")},
       {{"b", {.type = "analog-value"}}},
       {"b analog-value 1 95"}},
      {"unsuitable type keeps the suggestion with a note",
       {Tag("n", "number")},
       {{"n", {.type = "binary-input"}}},
       {"n analog-input 1 95 / binary-input does not suit a number tag; analog-input is used"}},
      {"empty type: no note", {Tag("n", "number")}, {{"n", {.type = ""}}}, {"n analog-input 1 95"}},
      {"configured instances win whatever the order",
       {Tag("a", "number"), Tag("b", "number"), Tag("c", "number")},
       {{"c", {.type = "analog-input", .instance = 1}}},
       {"a analog-input 2 95", "b analog-input 3 95", "c analog-input 1 95"}},
      {"wildcard and taken instances are dropped without a note",
       {Tag("a", "number"), Tag("b", "number"), Tag("c", "number")},
       {{"a", {.type = "analog-input", .instance = 4194303}},
        {"b", {.type = "analog-input", .instance = 2}},
        {"c", {.type = "analog-input", .instance = 2}}},
       {"a analog-input 1 95", "b analog-input 2 95", "c analog-input 3 95"}},
      {"units: from the tag, or configured",
       {Tag("a", "number", " KWH "), Tag("b", "number", "kWh/day"), Tag("c", "number", "°C")},
       {{"c", {.units = 64}}},
       {"a analog-input 1 19", "b analog-input 2 95", "c analog-input 3 64"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Brief(Resolve(c.tags, c.objects)), c.want) << c.name;
  }
  auto as = Resolve({Tag("b", "bool")}, {});
  EXPECT_EQ(as[0].allowed, (std::vector<std::string>{"binary-input", "binary-value", "analog-input",
                                                     "analog-value"}));
  EXPECT_EQ(ToJson(as[0]).dump(),
            R"({"tagId":"b","type":"binary-input","instance":1,"units":95,)"
            R"("suggested":"binary-input","allowed":["binary-input","binary-value",)"
            R"("analog-input","analog-value"]})");
}

TEST(BacnetDeviceResolve, UnitCodes) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {" KWH ", 19}, {"kWh/day", 95}, {"", 95},    {"mW", 49}, {"°C", 62},
      {"Ω", 4},      {"m³/h", 135},   {"%RH", 29}, {"V", 5},   {"degF", 64}};
  for (const auto& [unit, code] : cases) EXPECT_EQ(UnitCode(unit), code) << unit;
  EXPECT_EQ(TypeName(0), "analog-input");
  EXPECT_EQ(TypeName(8), "device");
  EXPECT_EQ(TypeName(13), "13");
}

TEST(BacnetDeviceConfig, ObjectsOverEarlier) {
  std::map<std::string, ObjectConfig> objects;
  ASSERT_TRUE(
      ParseObjects(base::Json::parse(R"({"objects":{"a":{"type":"analog-value"}}})"), objects));
  ASSERT_TRUE(
      ParseObjects(base::Json::parse(R"({"objects":{"b":{"type":"binary-value"}}})"), objects));
  EXPECT_THAT(objects, ::testing::SizeIs(2));
  EXPECT_FALSE(ParseObjects(base::Json::parse(R"({"objects":5})"), objects));
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
