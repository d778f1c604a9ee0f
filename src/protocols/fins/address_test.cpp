#include "protocols/fins/address.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::fins {
namespace {

TEST(FinsAddress, Forms) {
  struct Case {
    std::string_view text;
    std::string area;
    int word, bit;
    std::uint8_t wordCode;
  };
  const Case cases[] = {
      {"D100", "D", 100, -1, 0x82},    {" d100.3 ", "D", 100, 3, 0x82},
      {"D100.03", "D", 100, 3, 0x82},  {"cio0", "CIO", 0, -1, 0xB0},
      {"CIO5.15", "CIO", 5, 15, 0xB0}, {"W10", "W", 10, -1, 0xB1},
      {"H5", "H", 5, -1, 0xB2},        {"A100", "A", 100, -1, 0xB3},
      {"E0", "E", 0, -1, 0xA0},        {"D65535", "D", 65535, -1, 0x82},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->area, c.area) << c.text;
    EXPECT_EQ(a->word, c.word) << c.text;
    EXPECT_EQ(a->bit, c.bit) << c.text;
    EXPECT_EQ(a->wordCode, c.wordCode) << c.text;
  }
}

TEST(FinsAddress, Refusals) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"D100.16", "fins: bad bit in \"D100.16\""},
      {"D100.-1", "fins: bad bit in \"D100.-1\""},
      {"D100.", "fins: bad bit in \"D100.\""},
      {"E10.2", "fins: area \"E\" does not support bit access"},
      {"DM100", "fins: unknown area \"DM\" (use D, CIO, W, H, A, E)"},
      {"100", "fins: unknown area \"\" (use D, CIO, W, H, A, E)"},
      {"D", "fins: address \"D\" missing number"},
      {"D.3", "fins: address \"D\" missing number"},
      {"D-1", "fins: bad number in \"D-1\""},
      {"D1X", "fins: bad number in \"D1X\""},
      {"D1X.2", "fins: bad number in \"D1X\""},
      {"D65536", "fins: word number in \"D65536\" must be 0-65535"},
      {"D99999999999999999999", "fins: word number in \"D99999999999999999999\" must be 0-65535"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
