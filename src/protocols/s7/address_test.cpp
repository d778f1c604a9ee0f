#include "protocols/s7/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::s7 {
namespace {

TEST(S7Address, ParsesEveryForm) {
  struct Case {
    std::string text;
    Addr want;
  };
  const Case cases[] = {
      {"DB1.DBX0.3", {kDataBlocks, 1, 0, 3, 1, true, false}},
      {"DB1.DBB4", {kDataBlocks, 1, 4, 0, 1, false, false}},
      {"DB1.DBW20", {kDataBlocks, 1, 20, 0, 2, false, false}},
      {"db1.dbw20", {kDataBlocks, 1, 20, 0, 2, false, false}},
      {"  DB1.DBW20\t", {kDataBlocks, 1, 20, 0, 2, false, false}},
      {"DB1.DBW20:anything", {kDataBlocks, 1, 20, 0, 2, false, false}},
      {"DB10.DBD8", {kDataBlocks, 10, 8, 0, 4, false, false}},
      {"DB65535.DBB2097151", {kDataBlocks, 65535, 2097151, 0, 1, false, false}},
      {"M10.3", {kFlags, 0, 10, 3, 1, true, false}},
      {"MX10.3", {kFlags, 0, 10, 3, 1, true, false}},
      {"MB10", {kFlags, 0, 10, 0, 1, false, false}},
      {"IW0", {kInputs, 0, 0, 0, 2, false, false}},
      {"EW0", {kInputs, 0, 0, 0, 2, false, false}},
      {"QB2", {kOutputs, 0, 2, 0, 1, false, false}},
      {"AB2", {kOutputs, 0, 2, 0, 1, false, false}},
      {"I0.7", {kInputs, 0, 0, 7, 1, true, false}},
      {"E0.7", {kInputs, 0, 0, 7, 1, true, false}},
      {"MD0100", {kFlags, 0, 100, 0, 4, false, false}},
      {"T5", {kTimers, 0, 5, 0, 0, false, true}},
      {"C3", {kCounters, 0, 3, 0, 0, false, true}},
      {"Z3", {kCounters, 0, 3, 0, 0, false, true}},
  };
  for (const Case& c : cases) {
    auto got = ParseAddr(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(S7Address, RefusalsNameTheAddressAndTheLimit) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty S7 address"},
      {"   ", "empty S7 address"},
      {"DB0.DBW0", "DB0.DBW0: data block number must be 1-65535"},
      {"DB65536.DBW0", "DB65536.DBW0: data block number must be 1-65535"},
      {"DB99999999999999999999999.DBW0",
       "DB99999999999999999999999.DBW0: data block number must be 1-65535"},
      {"DB1.DBX0", "DB1.DBX0: a bit address needs the bit, as DB1.DBX0.0"},
      {"DB1.DBX0.8", "DB1.DBX0.8: bit must be 0-7"},
      {"DB1.DBW0.1", "DB1.DBW0.1: only DBX takes a bit"},
      {"DB1.DBB2097152", "DB1.DBB2097152: byte offset must be 0-2097151"},
      {"MX10", "MX10: a bit address needs the bit, as MX10.0"},
      {"db1.dbx007", "db1.dbx007: a bit address needs the bit, as DB1.DBX7.0"},
      {"M10.9", "M10.9: bit must be 0-7"},
      {"MW10.1", "MW10.1: only a bit address takes a bit index"},
      {"T16777216", "T16777216: timer/counter number must be 0-16777215"},
      {"M10", "M10: not an S7 address (try DB1.DBW20, M10.3, IW0, QB2, T5 or C3)"},
      {"PIW256", "PIW256: not an S7 address (try DB1.DBW20, M10.3, IW0, QB2, T5 or C3)"},
      {"T5.1", "T5.1: not an S7 address (try DB1.DBW20, M10.3, IW0, QB2, T5 or C3)"},
      {"DB1.W20", "DB1.W20: not an S7 address (try DB1.DBW20, M10.3, IW0, QB2, T5 or C3)"},
      {"X10", "X10: not an S7 address (try DB1.DBW20, M10.3, IW0, QB2, T5 or C3)"},
      {"MW-1", "MW-1: not an S7 address (try DB1.DBW20, M10.3, IW0, QB2, T5 or C3)"},
      {":DB1.DBW20", ":DB1.DBW20: not an S7 address (try DB1.DBW20, M10.3, IW0, QB2, T5 or C3)"},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseAddr(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), message);
  }
}

TEST(S7Address, ByteAreas) {
  for (Area a : {kInputs, kOutputs, kFlags, kDataBlocks}) EXPECT_TRUE(CheckByteArea(a).has_value());
  EXPECT_EQ(CheckByteArea(kTimers).error().Message(),
            "s7: area 0x1D is not byte-addressable; use timer/counter access");
  EXPECT_FALSE(CheckByteArea(kCounters).has_value());
  EXPECT_FALSE(CheckByteArea(0x80).has_value());
}

}  // namespace
}  // namespace tarveloquin::protocols::s7
