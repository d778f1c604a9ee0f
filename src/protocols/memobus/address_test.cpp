#include "protocols/memobus/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::memobus {
namespace {

TEST(MemobusAddress, Parses) {
  struct ParsedCase {
    std::string text;
    RegisterType type;
    int word, bit;
    std::string shown;
  };
  const ParsedCase cases[] = {
      {"mw100", RegisterType::kMW, 100, 0, "MW00100"},
      {"  MW00100 ", RegisterType::kMW, 100, 0, "MW00100"},
      {"MB000010", RegisterType::kMB, 1, 0, "MB000010"},
      {"MB00100F", RegisterType::kMB, 100, 15, "MB00100F"},
      {"mb050003", RegisterType::kMB, 5000, 3, "MB050003"},
      {"IW00FF", RegisterType::kIW, 255, 0, "IW00FF"},
      {"IB0FFFF", RegisterType::kIB, 0xFFF, 15, "IB0FFFF"},
      {"ib00ff3", RegisterType::kIB, 0xFF, 3, "IB00FF3"},
      {"ML32766", RegisterType::kML, 32766, 0, "ML32766"},
      {"MF00010", RegisterType::kMF, 10, 0, "MF00010"},
      {"IF0FFF", RegisterType::kIF, 0xFFF, 0, "IF0FFF"},
      {"MW+7", RegisterType::kMW, 7, 0, "MW00007"},
      {"MW32767", RegisterType::kMW, 32767, 0, "MW32767"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->type, c.type) << c.text;
    EXPECT_EQ(a->word, c.word) << c.text;
    EXPECT_EQ(a->bit, c.bit) << c.text;
    EXPECT_EQ(a->String(), c.shown) << c.text;
  }
  // IB0FFFF is the highest bit the bit functions reach; MB above word 4095 goes through MW.
  auto top = ParseAddress("IB0FFFF");
  EXPECT_EQ(top->word * 16 + top->bit, 65535);
  EXPECT_FALSE(top->NeedsReadModifyWrite());
  EXPECT_TRUE(ParseAddress("MB040960")->NeedsReadModifyWrite());
  EXPECT_FALSE(ParseAddress("MB040950")->NeedsReadModifyWrite());
  EXPECT_EQ(ParseAddress("ML00010")->Words(), 2);
  EXPECT_EQ(ParseAddress("IW00010")->Words(), 1);
}

TEST(MemobusAddress, Refuses) {
  struct RefusedCase {
    std::string text, error;
  };
  const RefusedCase cases[] = {
      {"M1", "memobus: \"M1\" is too short to be an address"},
      {"MX100",
       "memobus: \"MX100\" does not start with a register type (MB, MW, ML, MF, IB, IW, IF)"},
      {"MB1", "memobus: \"MB1\" has a bit digit but no word address"},
      {"MBG", "memobus: bit digit \"G\" in \"MBG\" is not hex 0-F"},
      {"MB0001G", "memobus: bit digit \"G\" in \"MB0001G\" is not hex 0-F"},
      {"MW-1", "memobus: word part \"-1\" of \"MW-1\" is not a valid decimal address"},
      {"MWABC", "memobus: word part \"ABC\" of \"MWABC\" is not a valid decimal address"},
      {"MW--5", "memobus: word part \"--5\" of \"MW--5\" is not a valid decimal address"},
      {"MW99999999999",
       "memobus: word part \"99999999999\" of \"MW99999999999\" is not a valid "
       "decimal address"},
      {"IWZZ", "memobus: word part \"ZZ\" of \"IWZZ\" is not a valid hex address"},
      {"MB+F", "memobus: word part \"+\" of \"MB+F\" is not a valid decimal address"},
      {"MW32768", "memobus: MW word 32768 exceeds the maximum of 32767"},
      {"MB327680", "memobus: MB word 32768 exceeds the maximum of 32767"},
      {"ML32767",
       "memobus: ML word 32767 exceeds the maximum of 32766 (a long word needs two "
       "registers)"},
      {"IW1000", "memobus: IW word 0x1000 exceeds the maximum of 0xFFF"},
      {"IB10000", "memobus: IB word 0x1000 exceeds the maximum of 0xFFF"},
      {" mx1 ",
       "memobus: \" mx1 \" does not start with a register type (MB, MW, ML, MF, IB, IW, "
       "IF)"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().Message(), c.error) << c.text;
  }
  // A hand-made address is held to the same fields.
  EXPECT_EQ(Validate({.type = RegisterType::kMB, .word = 1, .bit = 16}).error().Message(),
            "memobus: bit 16 is outside 0-F");
}

}  // namespace
}  // namespace tarveloquin::protocols::memobus
