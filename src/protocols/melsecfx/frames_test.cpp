#include "protocols/melsecfx/frames.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::melsecfx {
namespace {

Address FxAt(std::string_view text) { return *ParseAddress(text); }

std::string FxFramed(std::string_view payload, std::string_view sum) {
  return std::string(1, kStx) + std::string(payload) + std::string(1, kEtx) + std::string(sum);
}

TEST(FxFrames, GoldenRequests) {
  EXPECT_EQ(BuildReadWords(FxAt("D100"), 1), FxFramed("010C802", "71"));
  EXPECT_EQ(BuildForceBit(FxAt("M0"), true), FxFramed("70008", "02"));
  EXPECT_EQ(BuildForceBit(FxAt("Y0"), false), FxFramed("80005", "00"));
  const std::uint8_t word[] = {0x34, 0x12};
  EXPECT_EQ(BuildWriteWords(FxAt("D100"), word), FxFramed("110C8023412", "3C"));
  EXPECT_EQ(BuildReadAt(0x0080, 1), FxFramed("0008001", Checksum("0008001\x03")));
  // X10 is the ninth input: bit 0 of byte 0x0081.
  const BitPlan x10 = FxAt("X10").BitReadPlan(1);
  EXPECT_EQ(BuildReadAt(x10.firstByte, x10.byteCount).substr(1, 7), "0008101");
  EXPECT_EQ(BuildForceBit(FxAt("Y17"), true).substr(1, 5), "70F05");
}

TEST(FxFrames, ReadReplies) {
  auto good = ParseReadReply(FxFramed("3412", "CD"));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (Bytes{0x34, 0x12}));
  auto lower = ParseReadReply(FxFramed("ab12", Checksum("ab12\x03")));
  ASSERT_TRUE(lower);  // hex data in either case
  EXPECT_EQ(*lower, (Bytes{0xAB, 0x12}));
  struct Case {
    std::string name, reply, message;
  };
  const Case cases[] = {
      {"lower-case checksum", FxFramed("3412", "cd"), "melsecfx: read reply checksum cd, want CD"},
      {"wrong checksum", FxFramed("3412", "CE"), "melsecfx: read reply checksum CE, want CD"},
      {"odd", FxFramed("123", Checksum("123\x03")), "melsecfx: odd hex length in read reply"},
      {"bad hex", FxFramed("3G", Checksum("3G\x03")), "melsecfx: bad hex in read reply"},
      {"short", "\x02\x03", "melsecfx: malformed read reply"},
      {"no STX",
       "3412\x03"
       "CD",
       "melsecfx: malformed read reply"},
      {"no ETX",
       "\x02"
       "3412CD",
       "melsecfx: read reply missing ETX/checksum"},
      {"one checksum digit",
       "\x02"
       "3412\x03"
       "C",
       "melsecfx: read reply missing ETX/checksum"},
  };
  for (const Case& c : cases) {
    auto r = ParseReadReply(c.reply);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

TEST(FxFrames, BitsOfAPlan) {
  const Bytes data{0x80, 0x01};
  auto m7 = BitsOf(FxAt("M7").BitReadPlan(2), data, 2);
  ASSERT_TRUE(m7);
  EXPECT_EQ(*m7, (std::vector<bool>{true, true}));
  const Bytes x3{0x08};
  EXPECT_EQ(*BitsOf(FxAt("X3").BitReadPlan(1), x3, 1), (std::vector<bool>{true}));
  auto shortData = BitsOf(FxAt("M7").BitReadPlan(2), x3, 2);
  ASSERT_FALSE(shortData);
  EXPECT_EQ(shortData.error().Message(), "melsecfx: short bit data");
}

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
