#include "protocols/directnet/frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::directnet {
namespace {

std::string DirectNetText(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes DirectNetBytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DirectNetFrames, GoldenRequests) {
  // Station 1 reading 2 bytes at V2000.
  EXPECT_EQ(DirectNetText(BuildHeader(1, false, '1', 0x0401, 2, 0)),
            "\x01"
            "01010401000400\x17"
            "01");
  // A read of 128 bytes asks for one complete block and an empty last one; 200 bytes for one
  // and 144 characters (0x90). Writes say "8".
  EXPECT_EQ(DirectNetText(BuildHeader(1, false, '1', 0x0401, 128, 0)).substr(9, 4), "0100");
  EXPECT_EQ(DirectNetText(BuildHeader(1, false, '1', 0x0401, 200, 0)).substr(9, 4), "0190");
  EXPECT_EQ(DirectNetText(BuildHeader(0x2A, true, '1', 0xBEEF, 2, 0x10)).substr(1, 14),
            "2A81BEEF000410");
  EXPECT_EQ(DirectNetText(Enquiry(1)), "N!\x05");
  EXPECT_EQ(DirectNetText(Enquiry(90)), "Nz\x05");
  EXPECT_EQ(DirectNetText(BuildDataBlock(EncodeData(Bytes{0x12, 0x34}), true)),
            "\x02"
            "1234\x03"
            "04");
}

TEST(DirectNetFrames, WritesAreCutIntoBlocksOf256Characters) {
  const auto blocks = DataBlocks(Bytes(200, 0xAB));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), 256u + 4);
  EXPECT_EQ(blocks[0][257], kEtb);
  EXPECT_EQ(blocks[1].size(), 144u + 4);
  EXPECT_EQ(blocks[1][145], kEtx);
  const auto exact = DataBlocks(Bytes(128, 0));
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0][257], kEtx);
}

TEST(DirectNetFrames, BlocksAreCheckedAndDecoded) {
  auto ok =
      ParseDataBlock(DirectNetBytes("\x02"
                                    "3412ab\x17"
                                    "07"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->data, (Bytes{0x34, 0x12, 0xAB}));
  EXPECT_FALSE(ok->last);
  struct Case {
    std::string block, error;
  };
  const Case cases[] = {
      {"\x02"
       "12",
       "directnet: malformed data block"},
      {"X1234\x03"
       "04",
       "directnet: malformed data block"},
      {"\x02"
       "1234",
       "directnet: data block missing terminator or LRC"},
      {"\x02"
       "1234\x03"
       "0",
       "directnet: data block missing terminator or LRC"},
      {"\x02"
       "1234\x03"
       "05",
       "directnet: data block LRC does not match: the block carries \"05\", the characters "
       "between STX and ETX XOR to \"04\""},
      {"\x02"
       "3412ab\x17"
       "3C",
       "directnet: data block LRC does not match: the block carries \"3C\", the characters "
       "between STX and ETB XOR to \"07\""},
      {"\x02"
       "123\x03"
       "30",
       "directnet: data block is not an even number of hex characters"},
      {"\x02"
       "12G4\x03"
       "70",
       "directnet: bad hex in data block"},
  };
  for (const Case& c : cases) {
    auto got = ParseDataBlock(DirectNetBytes(c.block));
    ASSERT_FALSE(got) << c.block;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Lower-case check characters never match.
  auto lower =
      ParseDataBlock(DirectNetBytes("\x02"
                                    "J\x03"
                                    "4a"));
  ASSERT_FALSE(lower);
  EXPECT_TRUE(base::Is(lower.error(), kLrcMismatch));
}

}  // namespace
}  // namespace tarveloquin::protocols::directnet
