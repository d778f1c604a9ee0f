#include "protocols/bacnet/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace tarveloquin::protocols::bacnet {
namespace {

TEST(BacnetNames, ParseObjectIDTable) {
  struct Case {
    const char* text;
    ObjectType type;
    std::uint32_t instance;
    const char* error;  // "" when it parses
  };
  const Case cases[] = {
      {"AI:1", ObjectType::kAnalogInput, 1, ""},
      {" analog-value : 12 ", ObjectType::kAnalogValue, 12, ""},
      {"8:1234", ObjectType::kDevice, 1234, ""},
      {"dev:4194303", ObjectType::kDevice, 4194303, ""},
      {"Device:0", ObjectType::kDevice, 0, ""},
      {"MV:7", ObjectType::kMultiStateValue, 7, ""},
      {"trend-log:2", ObjectType::kTrendLog, 2, ""},
      {"+130:7", static_cast<ObjectType>(130), 7, ""},
      {"1023:0", static_cast<ObjectType>(1023), 0, ""},
      {"analog-input:4194304", {}, 0, R"(bacnet: object instance "4194304" must be 0-4194303)"},
      {"ai: 99999999999", {}, 0, R"(bacnet: object instance " 99999999999" must be 0-4194303)"},
      {"ai:-1", {}, 0, R"(bacnet: object instance "-1" must be 0-4194303)"},
      {"ai:+1", {}, 0, R"(bacnet: object instance "+1" must be 0-4194303)"},
      {"ai:", {}, 0, R"(bacnet: object instance "" must be 0-4194303)"},
      {"1024:1", {}, 0, R"(bacnet: "1024" is not a known object type)"},
      {"-1:1", {}, 0, R"(bacnet: "-1" is not a known object type)"},
      {"foo :1", {}, 0, R"(bacnet: "foo " is not a known object type)"},
      {"analog-input",
       {},
       0,
       R"(bacnet: object "analog-input" must be "type:instance", e.g. "analog-input:1")"},
      {" ai:1:2",
       {},
       0,
       R"(bacnet: object " ai:1:2" must be "type:instance", e.g. "analog-input:1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseObjectID(c.text);
    if (*c.error != 0) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), c.error);
    } else {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, (ObjectID{c.type, c.instance}));
    }
  }
}

TEST(BacnetNames, ParsePropertyIDTable) {
  struct Case {
    const char* text;
    std::uint32_t property;
    const char* error;
  };
  const Case cases[] = {
      {"", 85, ""},
      {"  ", 85, ""},
      {"PV", 85, ""},
      {"Name", 77, ""},
      {" present-value ", 85, ""},
      {"priority-array", 87, ""},
      {"protocol-revision", 139, ""},
      {"4000", 4000, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", 0, R"(bacnet: "4294967296" is not a known property)"},
      {"-1", 0, R"(bacnet: "-1" is not a known property)"},
      {" Setpoint ", 0, R"(bacnet: " Setpoint " is not a known property)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParsePropertyID(c.text);
    if (*c.error != 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.error);
    } else {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(static_cast<std::uint32_t>(*p), c.property);
    }
  }
}

TEST(BacnetNames, PrintedNamesAndFallbacks) {
  EXPECT_EQ((ObjectID{ObjectType::kAnalogInput, 1}).String(), "analog-input:1");
  EXPECT_EQ((ObjectID{static_cast<ObjectType>(130), 7}).String(), "object-type-130:7");
  EXPECT_EQ(String(ObjectType::kTrendLog), "trend-log");
  EXPECT_EQ(String(static_cast<ObjectType>(21)), "object-type-21");
  EXPECT_EQ(String(PropertyID::kPresentValue), "present-value");
  EXPECT_EQ(String(static_cast<PropertyID>(5000)), "property-5000");
  EXPECT_EQ(String(AppTag::kObjectIdentifier), "object-identifier");
  EXPECT_EQ(String(static_cast<AppTag>(13)), "tag-13");
  EXPECT_EQ(ErrorClassName(7), "communication");
  EXPECT_EQ(ErrorCodeName(50), "property-is-not-an-array");
  EXPECT_EQ(RejectReasonName(10), "reason-10");
  EXPECT_EQ(AbortReasonName(11), "apdu-too-long");
  EXPECT_EQ((APIError{1, 31}).Message(), "bacnet: device returned error object/unknown-object");
  EXPECT_EQ((APIError{9, 99}).Message(), "bacnet: device returned error class-9/code-99");
  // Every printed name reads back to its number.
  for (std::uint16_t t = 0; t <= 20; ++t) {
    EXPECT_EQ(LookupObjectType(String(static_cast<ObjectType>(t))), static_cast<ObjectType>(t));
  }
  for (std::uint32_t p = 0; p < 200; ++p) {
    const std::string name = String(static_cast<PropertyID>(p));
    if (!name.starts_with("property-")) {
      EXPECT_EQ(LookupProperty(name), static_cast<PropertyID>(p));
    }
  }
}

TEST(BacnetValueModel, NumberStringAndJson) {
  struct Case {
    const char* name;
    Value value;
    std::optional<double> number;
    const char* printed;
    const char* json;
  };
  auto make = [](AppTag tag, auto&& fill) {
    Value v;
    v.tag = tag;
    fill(v);
    return v;
  };
  const Case cases[] = {
      {"null", Value{}, std::nullopt, "null", R"({"tag":0,"objectId":{"type":0,"instance":0}})"},
      {"true", make(AppTag::kBoolean, [](Value& v) { v.boolValue = true; }), 1.0, "true",
       R"({"tag":1,"bool":true,"objectId":{"type":0,"instance":0}})"},
      {"false", make(AppTag::kBoolean, [](Value&) {}), 0.0, "false",
       R"({"tag":1,"objectId":{"type":0,"instance":0}})"},
      {"unsigned", make(AppTag::kUnsigned, [](Value& v) { v.uintValue = 4294967295u; }),
       4294967295.0, "4.294967295e+09",
       R"({"tag":2,"uint":4294967295,"objectId":{"type":0,"instance":0}})"},
      {"enumerated", make(AppTag::kEnumerated, [](Value& v) { v.uintValue = 62; }), 62.0, "62",
       R"({"tag":9,"uint":62,"objectId":{"type":0,"instance":0}})"},
      {"signed", make(AppTag::kSigned, [](Value& v) { v.intValue = -129; }), -129.0, "-129",
       R"({"tag":3,"int":-129,"objectId":{"type":0,"instance":0}})"},
      {"real", make(AppTag::kReal, [](Value& v) { v.realValue = 0.1f; }), static_cast<double>(0.1f),
       "0.10000000149011612", R"({"tag":4,"real":0.1,"objectId":{"type":0,"instance":0}})"},
      {"small double", make(AppTag::kDouble, [](Value& v) { v.doubleValue = 0.00001; }), 0.00001,
       "1e-05", R"({"tag":5,"double":0.00001,"objectId":{"type":0,"instance":0}})"},
      {"large double", make(AppTag::kDouble, [](Value& v) { v.doubleValue = 1234567; }), 1234567.0,
       "1.234567e+06", R"({"tag":5,"double":1234567,"objectId":{"type":0,"instance":0}})"},
      {"character string", make(AppTag::kCharacterString, [](Value& v) { v.str = "Zone 1"; }),
       std::nullopt, "Zone 1", R"({"tag":7,"string":"Zone 1","objectId":{"type":0,"instance":0}})"},
      {"octet string",
       make(AppTag::kOctetString,
            [](Value& v) {
              v.bytes = {0x0A, 0xFF, 0x00};
            }),
       std::nullopt, "0A FF 00", R"({"tag":6,"bytes":"Cv8A","objectId":{"type":0,"instance":0}})"},
      {"empty bit string", make(AppTag::kBitString, [](Value&) {}), std::nullopt, "",
       R"({"tag":8,"objectId":{"type":0,"instance":0}})"},
      {"date",
       make(AppTag::kDate,
            [](Value& v) {
              v.bytes = {0x7A, 0x0C, 0x0F, 0xFF};
            }),
       std::nullopt, "7A 0C 0F FF",
       R"({"tag":10,"bytes":"egwP/w==","objectId":{"type":0,"instance":0}})"},
      {"object identifier",
       make(AppTag::kObjectIdentifier,
            [](Value& v) {
              v.objectId = ObjectID{ObjectType::kDevice, 1234};
            }),
       std::nullopt, "device:1234", R"({"tag":12,"objectId":{"type":8,"instance":1234}})"},
      {"tag 13", make(static_cast<AppTag>(13), [](Value&) {}), std::nullopt, "tag-13",
       R"({"tag":13,"objectId":{"type":0,"instance":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.Number(), c.number);
    EXPECT_EQ(c.value.String(), c.printed);
    EXPECT_EQ(base::WriteJson(c.value.ToJson()), c.json);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnet
