#include "protocols/fetchwrite/address.hpp"

#include <gtest/gtest.h>

#include "support/parse_cases.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

TEST(FetchWriteAddress, Table) {
  const testing::ParseCase<Addr> cases[] = {
      {" db1.dbw4 ", {kDataBlock, 1, 4}, ""},
      {"DB1.4", {kDataBlock, 1, 4}, ""},
      {"DB1.DW4", {kDataBlock, 1, 4}, ""},
      {"DB+7.DW+300", {kDataBlock, 7, 300}, ""},
      {"DB255.DW65535", {kDataBlock, 255, 65535}, ""},
      {"M10", {kFlags, 0, 10}, ""},
      {"e0", {kInputs, 0, 0}, ""},
      {"A65535", {kOutputs, 0, 65535}, ""},
      {"P3", {kPeripheral, 0, 3}, ""},
      {"Z3", {kCounters, 0, 3}, ""},
      {"  ", {}, "fetchwrite: no address"},
      {"DB1", {}, "fetchwrite: %q needs a data word, e.g. DB1.DBW0"},
      {"DBX.DW0", {}, "fetchwrite: %q has no data block number"},
      {"DB 1.DW0", {}, "fetchwrite: %q has no data block number"},
      {"DB1.DBX0.1", {}, "fetchwrite: %q has no data word number"},
      {"DB1.DW", {}, "fetchwrite: %q has no data word number"},
      {"MW10", {}, "fetchwrite: %q has no address number"},
      {"MB10", {}, "fetchwrite: %q has no address number"},
      {"M", {}, "fetchwrite: %q has no address number"},
      {"T5", {}, "fetchwrite: %q is not DB, M, E, A, P or Z"},
      // What the header cannot carry is refused, not cut to its low bits.
      {"DB256.DW0", {}, "fetchwrite: %q: data block number must be 0-255"},
      {"DB-1.DW0", {}, "fetchwrite: %q: data block number must be 0-255"},
      {"DB1.DW65536", {}, "fetchwrite: %q: data word number must be 0-65535"},
      {"DB1.DW-2", {}, "fetchwrite: %q: data word number must be 0-65535"},
      {"M99999999999999999999", {}, "fetchwrite: %q: address number must be 0-65535"},
      {"Z-1", {}, "fetchwrite: %q: address number must be 0-65535"},
  };
  testing::ExpectParses(cases, ParseAddress);
}

TEST(FetchWriteAddress, ReplyBytesAsWords) {
  EXPECT_EQ(WordsOf(std::vector<std::uint8_t>{}), std::vector<std::uint16_t>{});
  EXPECT_EQ(WordsOf(std::vector<std::uint8_t>{0x7F}), std::vector<std::uint16_t>{0x007F});
  EXPECT_EQ(WordsOf(std::vector<std::uint8_t>{0x12, 0x34, 0x56}),
            (std::vector<std::uint16_t>{0x1234, 0x5600}));
  EXPECT_EQ(WordsOf(std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78}),
            (std::vector<std::uint16_t>{0x1234, 0x5678}));
}

}  // namespace
}  // namespace tarveloquin::protocols::fetchwrite
