#include "protocols/roc/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarveloquin::protocols::roc {
namespace {

TEST(RocAddress, ParseTLP) {
  struct Case {
    std::string text;
    TLP want;
    std::string error;  // empty when it parses
  };
  const std::vector<Case> cases = {
      {"46,0,0", {46, 0, 0}, ""},
      {"  17 , 3 ,\t255  ", {17, 3, 255}, ""},
      {"+1,-0,7", {1, 0, 7}, ""},
      {"1,2", {}, "roc: TLP \"1,2\" must be \"type,logical,parameter\""},
      {"1,2,3,4", {}, "roc: TLP \"1,2,3,4\" must be \"type,logical,parameter\""},
      {"", {}, "roc: TLP \"\" must be \"type,logical,parameter\""},
      {"1,2,256", {}, "roc: TLP \"1,2,256\" has an invalid field \"256\""},
      {"1, x ,3", {}, "roc: TLP \"1, x ,3\" has an invalid field \" x \""},
      {"1,,3", {}, "roc: TLP \"1,,3\" has an invalid field \"\""},
      {"-1,0,0", {}, "roc: TLP \"-1,0,0\" has an invalid field \"-1\""},
      {"1,0,99999999999999999999",
       {},
       "roc: TLP \"1,0,99999999999999999999\" has an invalid field \"99999999999999999999\""},
      {"1,0,1.5", {}, "roc: TLP \"1,0,1.5\" has an invalid field \"1.5\""},
  };
  for (const Case& c : cases) {
    auto got = ParseTLP(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ((TLP{46, 0, 0}).String(), "46,0,0");
}

}  // namespace
}  // namespace tarveloquin::protocols::roc
