#include "protocols/yokogawa/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::yokogawa {
namespace {

TEST(RecorderAddress, ChannelNumbers) {
  struct Case {
    std::string text;
    int want;  // 0: refused
    std::string error;
  };
  const Case cases[] = {
      {"CH001", 1, ""},
      {"ch001", 1, ""},
      {"  CH1 ", 1, ""},
      {"1", 1, ""},
      {"12", 12, ""},
      {"CH+7", 7, ""},
      {"CH", 0, "yokogawa: no channel, e.g. CH001"},
      {"  ", 0, "yokogawa: no channel, e.g. CH001"},
      {"CH0", 0, "yokogawa: \"CH0\" is not a channel number, e.g. CH001"},
      {"CH-2", 0, "yokogawa: \"CH-2\" is not a channel number, e.g. CH001"},
      {"CHA1", 0, "yokogawa: \"CHA1\" is not a channel number, e.g. CH001"},
      {"CH 7", 0, "yokogawa: \"CH 7\" is not a channel number, e.g. CH001"},
      {"CH99999999999999999999", 0,
       "yokogawa: \"CH99999999999999999999\" is not a channel number, e.g. CH001"},
  };
  for (const Case& c : cases) {
    auto got = ParseChannel(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa
