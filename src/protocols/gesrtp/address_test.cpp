#include "protocols/gesrtp/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/gesrtp/driver.hpp"
#include "support/emitted.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

TEST(SrtpAddress, ParsesAreasAndRefusesWhatTheWireCannotCarry) {
  struct Case {
    std::string text;
    std::string area;
    std::int64_t num;
    std::uint8_t code;
    std::string error;  // empty when accepted
  };
  const Case cases[] = {
      {"R1", "R", 1, 0x08, ""},
      {"r1", "R", 1, 0x08, ""},
      {"%R1", "R", 1, 0x08, ""},
      {" %r1 ", "R", 1, 0x08, ""},
      {"AQ12", "AQ", 12, 0x0C, ""},
      {"AI3", "AI", 3, 0x0A, ""},
      {"I9", "I", 9, 0x10, ""},
      {"%Q3", "Q", 3, 0x12, ""},
      {"R65536", "R", 65536, 0x08, ""},
      {"R0", "", 0, 0, "gesrtp: bad number in \"R0\" (GE addresses are 1-based)"},
      {"R1.5", "", 0, 0, "gesrtp: bad number in \"R1.5\" (GE addresses are 1-based)"},
      {"R-1", "", 0, 0, "gesrtp: bad number in \"R-1\" (GE addresses are 1-based)"},
      {"R", "", 0, 0, "gesrtp: address \"R\" missing number"},
      {"%r", "", 0, 0, "gesrtp: address \"R\" missing number"},
      {"M1", "", 0, 0, "gesrtp: unknown memory type \"M\" (use R, AI, AQ, I, Q)"},
      {"%M5", "", 0, 0, "gesrtp: unknown memory type \"M\" (use R, AI, AQ, I, Q)"},
      {"", "", 0, 0, "gesrtp: unknown memory type \"\" (use R, AI, AQ, I, Q)"},
      {"12", "", 0, 0, "gesrtp: unknown memory type \"\" (use R, AI, AQ, I, Q)"},
      {"R65537", "", 0, 0, "gesrtp: R65537: number must be 1-65536"},
      {"R99999999999999999999999", "", 0, 0,
       "gesrtp: R99999999999999999999999: number must be 1-65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddress(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->area, c.area);
    EXPECT_EQ(a->num, c.num);
    EXPECT_EQ(a->m.code, c.code);
    EXPECT_EQ(a->IsBit(), c.area == "I" || c.area == "Q");
  }
}

TEST(SrtpAddress, DataTypePlacesTheTag) {
  struct Case {
    std::string path, type;
    int bytes;
    bool point;
    std::string error;
  };
  const Case cases[] = {
      {"R100", "float32", 4, false, ""},
      {"R100", "real", 4, false, ""},
      {"R1", "float64", 8, false, ""},
      {"AI1", "uint16", 2, false, ""},
      {"R1", "ascii", 2, false, ""},
      {"R1", "bool", 2, false, ""},
      {"R1", " Boolean ", 2, false, ""},
      {"I9", " BOOLEAN ", 2, true, ""},
      {"I9", "bool", 2, true, ""},
      {"Q3", "bit", 2, true, ""},
      {"I1", "uint16", 2, false, ""},
      {"I17", "int32", 4, false, ""},
      {"I5", "uint16", 0, false,
       "gesrtp: I5 does not start an octet; a uint16 tag on I starts at 1, 9, 17 and so on (or "
       "make it a bool)"},
      {"M1", "bool", 0, false, "gesrtp: unknown memory type \"M\" (use R, AI, AQ, I, Q)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type);
    auto item = TagItem(tarveloquin::testing::PolledTag("t", c.path, c.type));
    if (!c.error.empty()) {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(item) << item.error().Message();
    EXPECT_EQ(item->bytes, c.bytes);
    EXPECT_EQ(item->point, c.point);
  }
}

// The address library reads point types by name so that it needs no tag codec: the two must
// agree on every name the codec takes, aliases, case and white space included.
TEST(SrtpAddress, PointTypesAgreeWithTheCodec) {
  std::vector<std::string> names(tags::kDataTypes.begin(), tags::kDataTypes.end());
  for (const char* alias : {"real", "float", "double", "binary", "string", "boolean", "BOOL",
                            " Bit ", "\tboolean\n", "bool1", "bo", ""}) {
    names.emplace_back(alias);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto type = tags::ParseDataType(name);
    EXPECT_EQ(IsPointType(name),
              type && (*type == tags::DataType::kBool || *type == tags::DataType::kBit));
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::gesrtp
