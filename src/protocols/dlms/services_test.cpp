// The service requests as golden bytes and the meter's replies as one table.
#include "protocols/dlms/services.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "protocols/dlms/test_hex.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

const AttributeDescriptor kEnergyValue{
    .classId = 3, .instance = {{1, 0, 1, 8, 0, 255}}, .attribute = 2};

TEST(DlmsServices, GoldenRequests) {
  EXPECT_EQ(base::HexSpaced(BuildGetRequestNormal(1, kEnergyValue)),
            "C0 01 C1 00 03 01 00 01 08 00 FF 02 00");
  EXPECT_EQ(base::HexSpaced(BuildGetRequestNormal(0, kEnergyValue)).substr(0, 8), "C0 01 C0");
  EXPECT_EQ(base::HexSpaced(BuildGetRequestNext(1, 1)), "C0 02 C1 00 00 00 01");
  auto set = BuildSetRequestNormal(2, kEnergyValue, Value::Uint(kLongUnsigned, 7));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(base::HexSpaced(*set), "C1 01 C2 00 03 01 00 01 08 00 FF 02 00 12 00 07");
  auto action =
      BuildActionRequestNormal(3, 70, {{0, 0, 96, 3, 10, 255}}, 1, Value::Int(kInteger, 0));
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(base::HexSpaced(*action), "C3 01 C3 00 46 00 00 60 03 0A FF 01 01 0F 00");
  action = BuildActionRequestNormal(4, 70, {{0, 0, 96, 3, 10, 255}}, 2, std::nullopt);
  EXPECT_EQ(base::HexSpaced(*action), "C3 01 C4 00 46 00 00 60 03 0A FF 02 00");
  EXPECT_EQ(BuildSetRequestNormal(1, kEnergyValue, {.type = kCompactArray}).error().Message(),
            "dlms: cannot encode compact-array");
  EXPECT_EQ(kEnergyValue.String(), "class 3, 1.0.1.8.0.255, attribute 2");
}

TEST(DlmsServices, GetReplies) {
  struct Case {
    const char* hex;
    std::string want;  // String() of the value, "block N last|more: HEX", or the error
  };
  const Case cases[] = {
      {"C4 01 C1 00 06 00 00 30 39", "12345"},
      {"C4 01 C1 01 04", "dlms: GET rejected by meter: object-undefined (4)"},
      {"C4 01 C1 01 00", "null"},  // success as a result: no value
      {"C4 01 C1 01 FB", "dlms: GET rejected by meter: result-251 (251)"},
      {"C4 02 C1 00 00 00 00 01 00 04 01 02 11 05", "block 1 more: 01 02 11 05"},
      {"C4 02 C1 01 00 00 00 02 00 02 11 07", "block 2 last: 11 07"},
      {"C4 02 C1 01 00 00 00 02 01 0F", "dlms: GET rejected by meter: long-get-aborted (15)"},
      {"C4 02 C1 01 00 00 00 02 00 05 11", "dlms: datablock declares 5 bytes but only 1 present"},
      {"C4 02 C1 01 00 00 00 02 02", "dlms: unknown datablock result choice 2"},
      {"C4 02 C1 01 00 00 00 02 01", "dlms: truncated datablock result"},
      {"C4 02 C1 01 00 00 00", "dlms: truncated GET-Response-With-Datablock"},
      {"C4 03 C1 00", "dlms: unsupported GET-Response variant 3"},
      {"C4 01 C1", "dlms: truncated GET-Response-Normal"},
      {"C4 01 C1 01", "dlms: truncated data-access-result"},
      {"C4 01 C1 07", "dlms: unknown Get-Data-Result choice 7"},
      {"C4 01 C1 00 13", "dlms: unsupported data type compact-array (tag 19)"},
      {"D8 01 02",
       "dlms: meter returned an exception: service-not-allowed / service-not-supported"},
      {"D8 09 09", "dlms: meter returned an exception: state-9 / service-9"},
      {"D8 01", "dlms: GET-Response too short"},
      {"C5 01 C1 00", "dlms: expected GET-Response (0xC4), got 0xC5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto got = ParseGetResponse(Hex(c.hex));
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    if (got->block) {
      EXPECT_EQ(fmt::format("block {} {}: {}", got->blockNumber, got->last ? "last" : "more",
                            base::HexSpaced(got->data)),
                c.want);
    } else {
      EXPECT_EQ(got->value.String(), c.want);
    }
  }
  // The refusals are the meter's answer, told apart from a reply that does not parse.
  EXPECT_TRUE(base::Is(ParseGetResponse(Hex("C4 01 C1 01 04")).error(), kRefused));
  EXPECT_TRUE(base::Is(ParseGetResponse(Hex("D8 01 02")).error(), kRefused));
  EXPECT_FALSE(base::Is(ParseGetResponse(Hex("C4 03 C1 00")).error(), kRefused));
}

TEST(DlmsServices, SetAndActionReplies) {
  struct Case {
    const char* hex;
    std::string error;
  };
  for (const Case& c : {Case{"C5 01 C1 00", ""},
                        Case{"C5 01 C1 03", "dlms: SET rejected by meter: read-write-denied (3)"},
                        Case{"D8 01 02",
                             "dlms: meter returned an exception: service-not-allowed / "
                             "service-not-supported"},
                        Case{"C5 01 C1", "dlms: SET-Response too short"},
                        Case{"C4 01 C1 00", "dlms: expected SET-Response (0xC5), got 0xC4"}}) {
    auto got = ParseSetResponse(Hex(c.hex));
    EXPECT_EQ(got.has_value() ? "" : got.error().Message(), c.error) << c.hex;
  }

  ActionReply reply;
  ASSERT_TRUE(ParseActionResponse(Hex("C7 01 C1 00 01 00 11 05"), reply).has_value());
  EXPECT_EQ(reply.result, 0);
  ASSERT_TRUE(reply.value.has_value());
  EXPECT_EQ(reply.value->type, kUnsigned);
  EXPECT_EQ(reply.value->uinteger, 5u);
  auto refused = ParseActionResponse(Hex("C7 01 C1 0F"), reply);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "dlms: ACTION rejected by meter: long-get-aborted (15)");
  EXPECT_EQ(reply.result, 15);
  EXPECT_FALSE(reply.value.has_value());
  ASSERT_TRUE(ParseActionResponse(Hex("C7 01 C1 00"), reply).has_value());
  EXPECT_FALSE(reply.value.has_value());
  EXPECT_EQ(ParseActionResponse(Hex("C7 01 C1 00 01 00 13"), reply).error().Message(),
            "dlms: unsupported data type compact-array (tag 19)");
  EXPECT_EQ(ParseActionResponse(Hex("D8 01 02"), reply).error().Message(),
            "dlms: meter returned an exception: service-not-allowed / service-not-supported");
  EXPECT_EQ(ParseActionResponse(Hex("C7 01"), reply).error().Message(),
            "dlms: ACTION-Response too short");
  EXPECT_EQ(ParseActionResponse(Hex("C5 01 C1 00"), reply).error().Message(),
            "dlms: expected ACTION-Response (0xC7), got 0xC5");
}

}  // namespace
}  // namespace tarveloquin::protocols::dlms
