#include "protocols/mbus/frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

Bytes FrameBytes(std::string_view hex) { return tarveloquin::testing::BytesFromHex(hex); }

TEST(MbusFrames, Builders) {
  EXPECT_EQ(BuildShortFrame(kSndNke, 5), FrameBytes("10 40 05 45 16"));
  EXPECT_EQ(BuildShortFrame(WithFcb(kReqUd2, true), 0xFD), FrameBytes("10 7B FD 78 16"));
  EXPECT_EQ(WithFcb(kReqUd2, false), 0x5B);
  const Bytes id = FrameBytes("78 56 34 12 42 04 01 07");
  auto sel = BuildLongFrame(kSndUd, kSelectAddress, kCiSelect, id);
  ASSERT_TRUE(sel);
  EXPECT_EQ(*sel, FrameBytes("68 0B 0B 68 53 FD 52 78 56 34 12 42 04 01 07 04 16"));

  const Bytes most(252, 0x01);
  auto full = BuildLongFrame(0x08, 1, 0x72, most);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[1], 0xFF);
  EXPECT_EQ(full->size(), 261u);
  auto parsed = ParseFrame(*full);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data, most);
  auto over = BuildLongFrame(0x08, 1, 0x72, Bytes(253, 0));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "mbus: 253 user data bytes exceeds the 252-byte maximum");
}

TEST(MbusFrames, FrameLen) {
  EXPECT_EQ(FrameLen(FrameBytes("E5")), 1);
  EXPECT_EQ(FrameLen(FrameBytes("10")), 5);
  EXPECT_EQ(FrameLen(FrameBytes("68")), 0);
  EXPECT_EQ(FrameLen(FrameBytes("68 03")), 9);
  EXPECT_EQ(FrameLen(FrameBytes("00")), -1);
  EXPECT_EQ(FrameLen({}), -1);
}

TEST(MbusFrames, ParseFrame) {
  auto ack = ParseFrame(FrameBytes("E5"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, FrameKind::kAck);
  auto shortFrame = ParseFrame(FrameBytes("10 08 05 0D 16"));
  ASSERT_TRUE(shortFrame);
  EXPECT_EQ(shortFrame->kind, FrameKind::kShort);
  EXPECT_EQ(shortFrame->a, 5);
  EXPECT_EQ(shortFrame->ci, 0);
  auto control = ParseFrame(FrameBytes("68 03 03 68 08 01 72 7B 16 AA"));  // a byte past its end
  ASSERT_TRUE(control);
  EXPECT_EQ(control->kind, FrameKind::kControl);
  EXPECT_EQ(control->ci, 0x72);

  struct Case {
    std::string hex;
    std::string error;
  };
  const Case cases[] = {
      {"", "mbus: empty frame"},
      {"10 08 05 0D", "mbus: short frame truncated (4 bytes)"},
      {"10 08 05 0D 17", "mbus: short frame stop byte is 0x17, want 0x16"},
      {"10 08 05 0C 16", "mbus: short frame checksum 0x0C, want 0x0D"},
      {"68 03 03 68 08", "mbus: long frame truncated"},
      {"68 03 04 68 08 01", "mbus: long frame length fields disagree (0x03, 0x04)"},
      {"68 03 03 69 08 01", "mbus: long frame second start byte is 0x69, want 0x68"},
      {"68 02 02 68 08 01", "mbus: long frame length 2 is below the minimum of 3"},
      {"68 04 04 68 08 01 72 01 7C", "mbus: long frame declares 10 bytes, 9 present"},
      {"68 03 03 68 08 01 72 7B 00", "mbus: long frame stop byte is 0x00, want 0x16"},
      {"68 04 04 68 08 01 72 DF 00 16", "mbus: long frame checksum 0x00, want 0x5A"},
      {"00 10 08 05 0D 16", "mbus: 0x00 is not a frame start byte"},
  };
  for (const Case& c : cases) {
    auto f = ParseFrame(FrameBytes(c.hex));
    ASSERT_FALSE(f) << c.hex;
    EXPECT_EQ(f.error().Message(), c.error) << c.hex;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus
