#include "platform/mux_frame.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/mutate.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

TEST(MuxFrameHeader, GoldenBytesPerFrameType) {
  struct Case {
    const char* name;
    MuxFrameType type;
    std::uint16_t flags;
    std::uint32_t id;
    std::uint32_t length;
    const char* hex;
  };
  const Case cases[] = {
      {"data opening stream 1", MuxFrameType::kData, kMuxFlagSyn, 1, 5, "000000010000000100000005"},
      {"data with FIN", MuxFrameType::kData, kMuxFlagFin, 0x01020305, 0x10000,
       "000000040102030500010000"},
      {"window update ACK", MuxFrameType::kWindowUpdate, kMuxFlagAck, 3, 262144,
       "000100020000000300040000"},
      {"window update RST", MuxFrameType::kWindowUpdate, kMuxFlagRst, 257, 0,
       "000100080000010100000000"},
      {"ping request", MuxFrameType::kPing, kMuxFlagSyn, 0, 0xdeadbeef, "0002000100000000deadbeef"},
      {"ping answer", MuxFrameType::kPing, kMuxFlagAck, 0, 7, "000200020000000000000007"},
      {"go away normal", MuxFrameType::kGoAway, 0, 0, kMuxGoAwayNormal, "000300000000000000000000"},
      {"go away protocol error", MuxFrameType::kGoAway, 0, 0, kMuxGoAwayProtocolError,
       "000300000000000000000001"},
      {"go away internal error", MuxFrameType::kGoAway, 0, 0, kMuxGoAwayInternalError,
       "000300000000000000000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeMuxHeader(c.type, c.flags, c.id, c.length);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), testing::BytesFromHex(c.hex));
    auto back = DecodeMuxHeader(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Type(), c.type);
    EXPECT_EQ(back->flags, c.flags);
    EXPECT_EQ(back->streamId, c.id);
    EXPECT_EQ(back->length, c.length);
  }
}

TEST(MuxFrameHeader, RefusesWhatIsNotAFrame) {
  struct Case {
    const char* hex;
    const char* message;
  };
  const Case cases[] = {
      {"010000010000000100000000", "frame version 1 is not 0"},
      {"ff0000010000000100000000", "frame version 255 is not 0"},
      {"000400000000000000000000", "frame type 4 is unknown"},
      {"00ff00000000000000000000", "frame type 255 is unknown"},
      {"000000100000000100000000", "frame flags 0x10 are unknown"},
      {"0001000000000001000000", "a frame header has 11 bytes, not 12"},
      {"", "a frame header has 0 bytes, not 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto bytes = testing::BytesFromHex(c.hex);
    auto got = DecodeMuxHeader(bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(base::Is(got.error(), kMuxProtocolError));
  }
}

}  // namespace
}  // namespace tarveloquin::platform
