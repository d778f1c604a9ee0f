#include "protocols/bacnetclient/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocols/bacnet/frames.hpp"
#include "protocols/bacnetclient/test_replies.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

using bacnet::AppTag;
using bacnet::ObjectID;
using bacnet::ObjectType;
using bacnet::PropertyID;
using bacnet::Value;

PropertyRef RefOf(ObjectType type, std::uint32_t instance,
                  PropertyID property = PropertyID::kPresentValue) {
  return {.object = {.type = type, .instance = instance}, .property = property};
}

Value Real(float f) { return Value{.tag = AppTag::kReal, .realValue = f}; }

struct GoldenRequest {
  const char* name;
  Bytes got;
  Bytes want;
};

std::vector<GoldenRequest> GoldenRequests() {
  const PropertyRef ai1 = RefOf(ObjectType::kAnalogInput, 1);
  const PropertyRef ai1Name = RefOf(ObjectType::kAnalogInput, 1, PropertyID::kObjectName);
  const PropertyRef ai2 = RefOf(ObjectType::kAnalogInput, 2);
  PropertyRef av3Slot8 = RefOf(ObjectType::kAnalogValue, 3, PropertyID::kPriorityArray);
  av3Slot8.arrayIndex = 8;
  return {
      {"read",
       BuildReadProperty(1, ai1),
       {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55}},
      {"read with index",
       BuildReadProperty(7, av3Slot8),
       {0x00, 0x05, 0x07, 0x0C, 0x0C, 0x00, 0x80, 0x00, 0x03, 0x19, 0x57, 0x29, 0x08}},
      {"write at 8",
       *BuildWriteProperty(2, RefOf(ObjectType::kAnalogValue, 3), 8, Real(21.5f)),
       {0x00, 0x05, 0x02, 0x0F, 0x0C, 0x00, 0x80, 0x00, 0x03, 0x19,
        0x55, 0x3E, 0x44, 0x41, 0xAC, 0x00, 0x00, 0x3F, 0x49, 0x08}},
      {"write without priority",
       *BuildWriteProperty(3, ai1, 0, Real(1)),
       {0x00, 0x05, 0x03, 0x0F, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x44, 0x3F, 0x80,
        0x00, 0x00, 0x3F}},
      {"relinquish at 8",
       *BuildWriteProperty(4, ai1, 8, Value{}),
       {0x00, 0x05, 0x04, 0x0F, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x00, 0x3F, 0x49,
        0x08}},
      {"rpm two groups",
       *BuildReadPropertyMultiple(5, {ai1, ai1Name, ai2}),
       {0x00, 0x05, 0x05, 0x0E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09, 0x55,
        0x09, 0x4D, 0x1F, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x1E, 0x09, 0x55, 0x1F}},
      {"rpm three groups",
       *BuildReadPropertyMultiple(6, {ai1, ai2, ai1}),
       {0x00, 0x05, 0x06, 0x0E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09,
        0x55, 0x1F, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x1E, 0x09, 0x55, 0x1F,
        0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09, 0x55, 0x1F}},
      {"rpm with index",
       *BuildReadPropertyMultiple(8, {av3Slot8}),
       {0x00, 0x05, 0x08, 0x0E, 0x0C, 0x00, 0x80, 0x00, 0x03, 0x1E, 0x09, 0x57, 0x19, 0x08, 0x1F}},
      {"wpm",
       *BuildWritePropertyMultiple(
           9, {{.ref = ai1, .value = Real(21.5f), .priority = 8},
               {.ref = ai1Name, .value = Value{.tag = AppTag::kCharacterString, .str = "x"}}}),
       {0x00, 0x05, 0x09, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09, 0x55, 0x2E, 0x44, 0x41,
        0xAC, 0x00, 0x00, 0x2F, 0x39, 0x08, 0x09, 0x4D, 0x2E, 0x72, 0x00, 0x78, 0x2F, 0x1F}},
      {"who-is", BuildWhoIs(-1, -1), {0x10, 0x08}},
      {"who-is one limit", BuildWhoIs(5, -1), {0x10, 0x08}},
      {"who-is range", BuildWhoIs(0, 100), {0x10, 0x08, 0x09, 0x00, 0x19, 0x64}},
  };
}

TEST(BacnetClientRequests, GoldenBytes) {
  for (const GoldenRequest& c : GoldenRequests()) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(BacnetClientRequests, NpduAndBvlc) {
  const Bytes apdu{0x10, 0x08};
  EXPECT_EQ(BuildNPDU(apdu, true, 0, {}), (Bytes{0x01, 0x04, 0x10, 0x08}));
  EXPECT_EQ(BuildNPDU(apdu, false, 0, {}), (Bytes{0x01, 0x00, 0x10, 0x08}));
  const Bytes mac{0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0};
  EXPECT_EQ(BuildNPDU(apdu, true, 5, mac), (Bytes{0x01, 0x24, 0x00, 0x05, 0x06, 0x0A, 0x00, 0x00,
                                                  0x05, 0xBA, 0xC0, 0xFF, 0x10, 0x08}));
  EXPECT_EQ(WrapBVLC(0x0A, Bytes{0x01, 0x00}), (Bytes{0x81, 0x0A, 0x00, 0x06, 0x01, 0x00}));
  // What the network layer reads back is the APDU itself.
  const Bytes routed = WrapBVLC(0x0A, BuildNPDU(apdu, true, 5, mac));
  auto inner = bacnet::UnwrapBVLC(routed);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Bytes(inner->begin(), inner->end()), apdu);
}

TEST(BacnetClientRequests, RefusalsAppendNothing) {
  const PropertyRef ai1 = RefOf(ObjectType::kAnalogInput, 1);
  struct Case {
    const char* name;
    base::Result<Bytes> got;
    std::string want;
  } cases[] = {
      {"priority 17", BuildWriteProperty(1, ai1, 17, Real(1)),
       "bacnet: priority must be 1-16 (or 0 for none), got 17"},
      {"a date", BuildWriteProperty(1, ai1, 8, Value{.tag = AppTag::kDate, .bytes = {1, 2, 3, 4}}),
       ""},
      {"empty rpm", BuildReadPropertyMultiple(1, {}),
       "bacnet: ReadPropertyMultiple needs at least one property"},
      {"empty wpm", BuildWritePropertyMultiple(1, {}),
       "bacnet: WritePropertyMultiple needs at least one property"},
      {"wpm priority 17",
       BuildWritePropertyMultiple(1, {{.ref = ai1, .value = Real(1), .priority = 17}}),
       "bacnet: priority must be 1-16 (or 0), got 17"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
    }
  }
}

// Every request, wrapped as the client sends it, is BACnet to tshark without an expert note.
TEST(BacnetClientRequests, TsharkDecodesThem) {
  tarveloquin::testing::TempDir dir;
  std::vector<tarveloquin::testing::TsharkFrame> frames;
  for (const GoldenRequest& c : GoldenRequests()) {
    const bool confirmed = c.want[0] != 0x10;
    frames.push_back(
        {.payload = WrapBVLC(confirmed ? 0x0A : 0x0B, BuildNPDU(c.want, confirmed, 0, {}))});
  }
  frames.push_back(
      {.payload = DeviceDatagram(ComplexAck(1, 12, kReadAckReal)), .fromClient = false});
  frames.push_back(
      {.payload = DeviceDatagram(ComplexAck(5, 14, kRpmAckWithError)), .fromClient = false});
  Bytes iam{0x10, 0x00};
  iam.insert(iam.end(), kIAmData.begin(), kIAmData.end());
  frames.push_back({.payload = DeviceDatagram(iam), .fromClient = false});
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      frames, bacnet::kDefaultPort, dir.Path(),
      {.transport = tarveloquin::testing::TsharkTransport::kUdp});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("Building Automation and Control Network APDU") == std::string::npos)
    GTEST_SKIP() << "this tshark has no BACnet dissector";
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* want :
       {"readProperty", "writeProperty", "readPropertyMultiple", "writePropertyMultiple", "who-Is",
        "i-Am", "Priority: (Unsigned) 8", "21.5", "Object Type: analog-value (2)",
        "Property Identifier: priority-array", "property Array Index (Unsigned) 8",
        "unknown-property"}) {
    EXPECT_NE(decoded.text.find(want), std::string::npos) << want << "\n" << decoded.text;
  }
}

TEST(BacnetClientReplies, ReadPropertyAck) {
  auto real = ParseReadPropertyACK(kReadAckReal);
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_EQ(*real, Real(21.5f));
  struct Case {
    const char* name;
    Bytes data;
    std::string want;  // the error, or empty for the value's printed form in `value`
    std::string value;
  } cases[] = {
      {"a list gives its first element",
       {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x4B, 0x3E, 0x21, 0x07, 0x21, 0x09, 0x3F},
       "",
       "7"},
      {"nothing behind the header",
       {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55},
       "bacnet: ReadProperty ACK contained no value",
       ""},
      {"empty list", {0x3E, 0x3F}, "bacnet: expected an application tag, got context tag 3", ""},
      {"cut identifier", {0x0C, 0x00, 0x00}, "bacnet: truncated ReadProperty ACK", ""},
      {"index skipped",
       {0x0C, 0x00, 0x80, 0x00, 0x03, 0x19, 0x57, 0x29, 0x08, 0x3E, 0x00, 0x3F},
       "",
       "null"},
  };
  for (const Case& c : cases) {
    auto v = ParseReadPropertyACK(c.data);
    if (c.want.empty()) {
      ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
      EXPECT_EQ(v->String(), c.value) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().Message(), c.want) << c.name;
    }
  }
}

TEST(BacnetClientReplies, ReadPropertyMultipleAck) {
  std::vector<PropertyResult> got;
  ASSERT_TRUE(ParseReadPropertyMultipleACK(kRpmAckWithError, got));
  const ObjectID ai1{.type = ObjectType::kAnalogInput, .instance = 1};
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      (PropertyResult{.object = ai1, .property = PropertyID::kPresentValue, .value = Real(21.5f)}));
  EXPECT_EQ(got[1].property, PropertyID::kUnits);
  EXPECT_EQ(got[1].value, Value{});
  ASSERT_TRUE(got[1].err);
  EXPECT_EQ(got[1].err->Message(), "bacnet: device returned error property/unknown-property");

  struct Case {
    const char* name;
    Bytes data;
    std::size_t results;  // read before the error
    std::string want;
  } cases[] = {
      {"two objects",
       {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x4E, 0x91, 0x01, 0x4F, 0x1F,
        0x0C, 0x00, 0x00, 0x00, 0x02, 0x1E, 0x29, 0x55, 0x4E, 0x91, 0x02, 0x4F, 0x1F},
       2,
       ""},
      // A list's first element is its value, as a ReadProperty reads it; the rest is passed
      // over.
      {"two elements in one value",
       {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x4E, 0x91, 0x01, 0x4F, 0x29, 0x4B,
        0x4E, 0x21, 0x01, 0x21, 0x02, 0x4F, 0x29, 0x1C, 0x4E, 0x21, 0x07, 0x4F, 0x1F},
       3,
       ""},
      {"list cut before its closing tag",
       {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x4B, 0x4E, 0x21, 0x01, 0x21},
       0,
       "bacnet: truncated read result"},
      {"ends inside a result",
       {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55},
       0,
       "bacnet: incomplete read result"},
      {"cut object identifier",
       {0x0C, 0x00, 0x00},
       0,
       "bacnet: truncated object identifier in RPM ACK"},
      {"cut property identifier",
       {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x2A, 0x55},
       0,
       "bacnet: truncated property identifier"},
      {"index then end",
       {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x39, 0x01},
       0,
       "bacnet: incomplete read result"},
  };
  for (const Case& c : cases) {
    std::vector<PropertyResult> results;
    auto st = ParseReadPropertyMultipleACK(c.data, results);
    EXPECT_EQ(results.size(), c.results) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(BacnetClientReplies, IAm) {
  auto iam = ParseIAm(kIAmData);
  ASSERT_TRUE(iam) << iam.error().Message();
  EXPECT_EQ(iam->device, (ObjectID{.type = ObjectType::kDevice, .instance = 1234}));
  EXPECT_EQ(iam->maxApdu, 1476u);
  EXPECT_EQ(iam->segmentation, 3u);
  EXPECT_EQ(iam->vendorId, 260u);
  EXPECT_EQ(iam->address, "");

  auto shortOne = ParseIAm(Bytes{0xC4, 0x02, 0x00, 0x04, 0xD2});
  ASSERT_TRUE(shortOne);
  EXPECT_EQ(shortOne->device.instance, 1234u);
  EXPECT_EQ(shortOne->vendorId, 0u);
  auto notAnObject = ParseIAm(Bytes{0x21, 0x05});
  ASSERT_FALSE(notAnObject);
  EXPECT_EQ(notAnObject.error().Message(), "bacnet: I-Am did not start with an object identifier");
  EXPECT_FALSE(ParseIAm(Bytes{0xC4, 0x02}));  // the decoder's own error

  IAm withAddress = *iam;
  withAddress.address = "127.0.0.1:47808";
  EXPECT_EQ(withAddress.ToJson().dump(),
            R"({"device":{"type":8,"instance":1234},"maxApdu":1476,"segmentation":3,)"
            R"("vendorId":260,"address":"127.0.0.1:47808"})");
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
