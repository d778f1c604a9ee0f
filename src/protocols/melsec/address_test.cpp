#include "protocols/melsec/address.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::melsec {
namespace {

TEST(MelsecAddress, FormsAndRefusals) {
  struct Good {
    std::string text, area;
    std::int64_t num;
    std::uint8_t code;
    bool bit;
  };
  const Good good[] = {
      {"D100", "D", 100, 0xA8, false},
      {" x1f", "X", 31, 0x9C, true},
      {"W1A", "W", 26, 0xB4, false},
      {"Y20", "Y", 32, 0x9D, true},
      {"B3", "B", 3, 0xA0, true},
      {"R0", "R", 0, 0xAF, false},
      {"m50", "M", 50, 0x90, true},
      {"L7", "L", 7, 0x92, true},
      {"D+5", "D", 5, 0xA8, false},
      {"X0A", "X", 10, 0x9C, true},
      {"D16777215", "D", 16777215, 0xA8, false},
      {"W0FFFFFF", "W", 0xFFFFFF, 0xB4, false},
  };
  for (const Good& g : good) {
    auto a = ParseAddress(g.text);
    ASSERT_TRUE(a) << g.text << ": " << a.error().Message();
    EXPECT_EQ(a->area, g.area) << g.text;
    EXPECT_EQ(a->num, g.num) << g.text;
    EXPECT_EQ(a->dev.code, g.code) << g.text;
    EXPECT_EQ(a->IsBit(), g.bit) << g.text;
  }
  struct Bad {
    std::string text, message;
  };
  const Bad bad[] = {
      {"ZR10", R"(melsec: unknown device "ZR" (use D, W, R, M, X, Y, B, L))"},
      {"100", R"(melsec: unknown device "" (use D, W, R, M, X, Y, B, L))"},
      {"XA", R"(melsec: unknown device "XA" (use D, W, R, M, X, Y, B, L))"},
      {"M", R"(melsec: address "M" missing number)"},
      {"D-1", R"(melsec: bad number in "D-1")"},
      {"D1.5", R"(melsec: bad number in "D1.5")"},
      {"D1A", R"(melsec: bad number in "D1A")"},
      {"D+", R"(melsec: bad number in "D+")"},
      {"D16777216", R"(melsec: device number in "D16777216" must be 0-16777215)"},
      {"W1000000", R"(melsec: device number in "W1000000" must be 0-FFFFFF)"},
      {"D99999999999999999999999",
       R"(melsec: device number in "D99999999999999999999999" must be 0-16777215)"},
  };
  for (const Bad& b : bad) {
    auto a = ParseAddress(b.text);
    ASSERT_FALSE(a) << b.text;
    EXPECT_EQ(a.error().Message(), b.message) << b.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::melsec
