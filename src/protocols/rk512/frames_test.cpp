#include "protocols/rk512/frames.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::rk512 {
namespace {

// The link's own block check: data before doubling, XOR 0x03; the doubled DLE and the DLE of
// DLE ETX do not count (the published rule would give 0x54 for the first).
TEST(Rk512Frames, BlocksAsGoldenBytes) {
  EXPECT_EQ(EncodeBlock(BuildFetch(1, 1, 0, 1)),
            (Bytes{0x00, 0x00, 0x46, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x10, 0x03, 0x44}));
  EXPECT_EQ(EncodeBlock(BuildFetch(1, 16, 0, 1)),
            (Bytes{0x00, 0x00, 0x46, 0x01, 0x10, 0x10, 0x00, 0x00, 0x00, 0x01, 0x10, 0x03, 0x55}));
  const std::uint8_t word[] = {0x12, 0x34};
  const Bytes send = BuildSend(1, 1, 0, 1, word);
  EXPECT_EQ(send, (Bytes{0x00, 0x00, 0x53, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34}));
  EXPECT_EQ(Bcc(send), 0x77);
  EXPECT_EQ(BuildFetch(1, 7, 300, 2),
            (Bytes{0x00, 0x00, 0x46, 0x01, 0x07, 0x01, 0x2C, 0x00, 0x02}));
}

TEST(Rk512Frames, BlockDecoder) {
  struct Case {
    std::string name;
    Bytes line;  // after the STX
    BlockDecoder::Step end;
    Bytes data;
    std::size_t max = 16;
  };
  const Case cases[] = {
      {"plain",
       EncodeBlock(Bytes{0x00, 0x00, 0x00, 0x12}),
       BlockDecoder::Step::kDone,
       {0x00, 0x00, 0x00, 0x12}},
      {"doubled DLE",
       {0x10, 0x10, 0x03, 0x10, 0x03, 0x10},
       BlockDecoder::Step::kDone,
       {0x10, 0x03}},
      {"bad block check", {0x01, 0x10, 0x03, 0x01}, BlockDecoder::Step::kBadBcc, {0x01}},
      {"bad DLE sequence", {0x00, 0x10, 0x41}, BlockDecoder::Step::kBadDle, {0x00}},
      {"longer than the bound", Bytes(5, 0x20), BlockDecoder::Step::kTooLong, Bytes(4, 0x20), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockDecoder decoder(c.max);
    BlockDecoder::Step step = BlockDecoder::Step::kMore;
    for (std::uint8_t b : c.line) {
      step = decoder.Feed(b);
      if (step != BlockDecoder::Step::kMore) break;
    }
    EXPECT_EQ(step, c.end);
    EXPECT_EQ(decoder.Data(), c.data);
  }
  BlockDecoder bad(16);
  bad.Feed(0x10);
  EXPECT_TRUE(bad.MidSequence());
  bad.Feed(0x41);
  EXPECT_EQ(bad.Offending(), 0x41);
}

TEST(Rk512Frames, Responses) {
  EXPECT_EQ(ParseResponse(Bytes{0x00, 0x00}).error().Message(),
            "rk512: response telegram too short (2 bytes)");
  const Bytes telegram = {0x00, 0x00, 0x00, 1, 2, 3, 4};
  auto ok = ParseResponse(telegram);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->error, 0);
  EXPECT_EQ(Bytes(ok->data.begin(), ok->data.end()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(ParseResponse(Bytes{0xAA, 0xBB, 0x02})->error, 0x02);
  EXPECT_EQ(RkError(0x01).Message(), "rk512: PLC error 0x01: data block does not exist");
  EXPECT_EQ(RkError(0x02).Message(), "rk512: PLC error 0x02: address/length out of range");
  EXPECT_EQ(RkError(0x03).Message(), "rk512: PLC error 0x03: area not permitted");
  EXPECT_EQ(RkError(0x7E).Message(), "rk512: PLC error 0x7E");
}

}  // namespace
}  // namespace tarveloquin::protocols::rk512
