#include "protocols/mbus/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::mbus {
namespace {

TEST(MbusSelector, Grammar) {
  struct Case {
    std::string text;
    Selector want;
    std::string error;
  };
  const std::string notNumber = " is not a record number, e.g. record=0";
  const std::string meter =
      " addresses the meter, not a record in it; set the primary address on the device and use "
      "record=0 or a quantity here";
  const std::string neither =
      " is neither record=N nor a quantity name such as energy, volume or power";
  const Case cases[] = {
      {"record=0", {.index = 0}, ""},
      {"Record=2", {.index = 2}, ""},
      {"RECORD= 2", {.index = 2}, ""},
      {"  record=+7 ", {.index = 7}, ""},
      {"energy", {.quantity = "energy"}, ""},
      {" ENERGY ", {.quantity = "ENERGY"}, ""},
      {"flow temperature_x-y", {.quantity = "flow temperature_x-y"}, ""},
      {"", {}, "mbus: no record, e.g. record=0 or energy"},
      {"   ", {}, "mbus: no record, e.g. record=0 or energy"},
      {"record=-1", {}, "mbus: \"record=-1\"" + notNumber},
      {"record=", {}, "mbus: \"record=\"" + notNumber},
      {"record=x", {}, "mbus: \"record=x\"" + notNumber},
      {"record=99999999999", {}, "mbus: \"record=99999999999\"" + notNumber},
      {"primary=5", {}, "mbus: \"primary=5\"" + meter},
      {"Secondary=12345678", {}, "mbus: \"Secondary=12345678\"" + meter},
      {"energy2", {}, "mbus: \"energy2\"" + neither},
      {" vol.ume", {}, "mbus: \" vol.ume\"" + neither},
      {"--", {}, "mbus: \"--\"" + neither},
      {"énergie", {}, "mbus: \"énergie\"" + neither},
  };
  for (const Case& c : cases) {
    auto got = ParseSelector(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus
