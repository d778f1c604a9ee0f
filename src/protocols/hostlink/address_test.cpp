#include "protocols/hostlink/address.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::hostlink {
namespace {

TEST(HostLinkAddress, Forms) {
  struct Case {
    std::string_view text;
    Address want;
  };
  const Case cases[] = {
      {"D100", {"D", 100}}, {" d100 ", {"D", 100}}, {"cio0", {"CIO", 0}},   {"H5", {"H", 5}},
      {"A10", {"A", 10}},   {"W3", {"W", 3}},       {"D9999", {"D", 9999}}, {"D+7", {"D", 7}},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().Message();
    EXPECT_EQ(*a, c.want) << c.text;
  }
}

TEST(HostLinkAddress, Refusals) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"X5", "hostlink: unknown area \"X\" (use D, CIO, H, A, W)"},
      {"100", "hostlink: unknown area \"\" (use D, CIO, H, A, W)"},
      {"DM100", "hostlink: unknown area \"DM\" (use D, CIO, H, A, W)"},
      {"CIO", "hostlink: address \"CIO\" missing number"},
      {"D100.1", "hostlink: bad number in \"D100.1\""},
      {"D-1", "hostlink: bad number in \"D-1\""},
      {"D1X", "hostlink: bad number in \"D1X\""},
      {"D+", "hostlink: bad number in \"D+\""},
      {"D10000", "hostlink: word number in \"D10000\" must be 0-9999"},
      {"D99999999999999999999999",
       "hostlink: word number in \"D99999999999999999999999\" must be "
       "0-9999"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
