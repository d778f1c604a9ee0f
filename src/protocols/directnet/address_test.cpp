#include "protocols/directnet/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::directnet {
namespace {

TEST(DirectNetAddress, OctalVMemoryBecomesTheReferenceAddress) {
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"V2000", 0x0401}, {"  v2000 ", 0x0401}, {"V1400", 0x0301}, {"2000", 0x0401},
      {"V0", 1},         {"V177776", 0xFFFF},  {"+7", 8},
  };
  for (const Case& c : cases) {
    auto got = VAddress(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DirectNetAddress, RefusesWhatIsNoOctalAddressOrDoesNotFitTheHeader) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "directnet: empty V-memory address"},
      {" V ", "directnet: empty V-memory address"},
      {"V2089", "directnet: \"V2089\" is not a valid octal V-memory address"},
      {"X0", "directnet: \"X0\" is not a valid octal V-memory address"},
      {"V2000.5", "directnet: \"V2000.5\" is not a valid octal V-memory address"},
      {"V-", "directnet: \"V-\" is not a valid octal V-memory address"},
      {"V177777",
       "directnet: \"V177777\" is outside V0-V177776: the frame carries a 16-bit reference "
       "address"},
      {"V200000",
       "directnet: \"V200000\" is outside V0-V177776: the frame carries a 16-bit reference "
       "address"},
      {"V7777777777777777777777",
       "directnet: \"V7777777777777777777777\" is outside V0-V177776: the frame carries a 16-bit "
       "reference address"},
      {"V-1",
       "directnet: \"V-1\" is outside V0-V177776: the frame carries a 16-bit reference address"},
  };
  for (const Case& c : cases) {
    auto got = VAddress(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::directnet
