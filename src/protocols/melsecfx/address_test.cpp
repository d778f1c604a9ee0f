#include "protocols/melsecfx/address.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::melsecfx {
namespace {

TEST(FxAddress, FormsAndRefusals) {
  struct Good {
    std::string text, area;
    int num;
    int addr;  // the byte address of a word, the bit address of a bit
  };
  const Good good[] = {
      {"D100", "D", 100, 0x10C8},
      {" m50 ", "M", 50, 0x0832},
      {"Y10", "Y", 8, 0x0508},
      {"X17", "X", 15, 0x040F},
      {"X10", "X", 8, 0x0408},
      {"S20", "S", 20, 20},
      {"T5", "T", 5, 0x0605},
      {"C3", "C", 3, 0x0E03},
      {"D+5", "D", 5, 0x100A},
      {"D30719", "D", 30719, 0xFFFE},
      {"X175777", "X", 0xFFFF - 0x400, 0xFFFF},
  };
  for (const Good& g : good) {
    auto a = ParseAddress(g.text);
    ASSERT_TRUE(a) << g.text << ": " << a.error().Message();
    EXPECT_EQ(a->area, g.area) << g.text;
    EXPECT_EQ(a->num, g.num) << g.text;
    EXPECT_EQ(a->IsBit() ? a->BitAddr() : a->WordByteAddr(), g.addr) << g.text;
  }
  struct Bad {
    std::string text, message;
  };
  const Bad bad[] = {
      {"A10", R"(melsecfx: unknown device "A" (use D, M, Y, X, S, T, C))"},
      {"DX5", R"(melsecfx: unknown device "DX" (use D, M, Y, X, S, T, C))"},
      {"10", R"(melsecfx: unknown device "" (use D, M, Y, X, S, T, C))"},
      {"T", R"(melsecfx: address "T" missing number)"},
      {"C-1", R"(melsecfx: bad number in "C-1")"},
      {"C1F", R"(melsecfx: bad number in "C1F")"},
      {"X8", R"(melsecfx: bad number in "X8")"},
      {"Y19", R"(melsecfx: bad number in "Y19")"},
      {"D30720", R"(melsecfx: device number in "D30720" must be 0-30719)"},
      {"M63488", R"(melsecfx: device number in "M63488" must be 0-63487)"},
      {"X176000", R"(melsecfx: device number in "X176000" must be 0-175777)"},
      {"D99999999999999999999",
       R"(melsecfx: device number in "D99999999999999999999" must be 0-30719)"},
  };
  for (const Bad& b : bad) {
    auto a = ParseAddress(b.text);
    ASSERT_FALSE(a) << b.text;
    EXPECT_EQ(a.error().Message(), b.message) << b.text;
  }
}

TEST(FxAddress, BitPlans) {
  struct Case {
    std::string text;
    int count;
    BitPlan plan;
  };
  const Case cases[] = {
      {"X3", 1, {.firstByte = 0x0080, .byteCount = 1, .firstBit = 3}},
      {"M7", 2, {.firstByte = 0x0100, .byteCount = 2, .firstBit = 7}},
      {"X10", 1, {.firstByte = 0x0081, .byteCount = 1, .firstBit = 0}},
      {"X7", 1, {.firstByte = 0x0080, .byteCount = 1, .firstBit = 7}},
      {"M0", 16, {.firstByte = 0x0100, .byteCount = 2, .firstBit = 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseAddress(c.text)->BitReadPlan(c.count), c.plan) << c.text;
}

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
