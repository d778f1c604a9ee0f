#include "protocols/hostlink/frames.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::hostlink {
namespace {

TEST(HostLinkFrames, Requests) {
  EXPECT_EQ(BuildRead(0, {"D", 100}, 2), "@00RD0100000255*\r");
  EXPECT_EQ(BuildRead(0, {"D", 100}, 2).size(), 17u);
  EXPECT_EQ(BuildRead(5, {"D", 100}, 2), "@05RD0100000250*\r");
  const std::uint16_t word[] = {0x1234};
  // W goes through the CIO header code.
  EXPECT_EQ(BuildWrite(0, {"W", 3}, word), "@00WR0003123442*\r");
  EXPECT_EQ(BuildRead(0, {"CIO", 3}, 1).substr(3, 2), "RR");
  EXPECT_EQ(BuildRead(0, {"A", 3}, 1).substr(3, 2), "RJ");
  EXPECT_EQ(BuildWrite(0, {"H", 3}, word).substr(3, 2), "WH");
}

TEST(HostLinkFrames, ReadReplies) {
  auto words = ParseReadReply("@00RD000001002A24*\r");
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(*words, (std::vector<std::uint16_t>{1, 42}));
  auto none = ParseReadReply("@00RD0056*\r");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto crlf = ParseReadReply("@00RD000001002A24*\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->size(), 2u);
  // Data digits may be lower case; the FCS may not.
  auto lower = ParseReadReply("@00RD00abcd52*\r");
  ASSERT_TRUE(lower) << lower.error().Message();
  EXPECT_EQ(*lower, (std::vector<std::uint16_t>{0xABCD}));
}

// A refusal is a well-formed answer; every other error is a garbled reply.
TEST(HostLinkFrames, ReplyErrors) {
  struct Case {
    std::string_view reply, error;
    bool refused = false;
  };
  const Case cases[] = {
      {"@00RD1354*\r", "hostlink: end code 13: FCS error", true},
      {"@00RD0157*\r", "hostlink: end code 01: see Host Link end-code table", true},
      {"@00RD1552*\r", "hostlink: end code 15: entry number / address out of range", true},
      {"@00RD0000085e*\r", "hostlink: FCS 5e, want 5E"},
      {"@00RD000008\r", "hostlink: frame missing '*' terminator"},
      {"00RD0056*\r", "hostlink: malformed frame"},
      {"@0*\r", "hostlink: malformed frame"},
      {"@00RD00000000F0*\r", "hostlink: FCS F0, want 56"},
      {"@00RD0000000056*\r", "hostlink: reply data not word-aligned"},
      {"@00RD0000G120*\r", "hostlink: bad hex word"},
      {"@00R12*\r", "hostlink: read reply too short"},
  };
  for (const Case& c : cases) {
    auto words = ParseReadReply(c.reply);
    ASSERT_FALSE(words) << c.reply;
    EXPECT_EQ(words.error().Message(), c.error) << c.reply;
    EXPECT_EQ(Refused(c.reply), c.refused) << c.reply;
  }
  EXPECT_FALSE(Refused("@00RD000001002A24*\r"));
}

TEST(HostLinkFrames, WriteReplies) {
  EXPECT_TRUE(ParseWriteReply("@00WR0045*\r"));
  auto refused = ParseWriteReply("@00WR1541*\r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "hostlink: end code 15: entry number / address out of range");
  auto shortReply = ParseWriteReply("@00W17*\r");
  ASSERT_FALSE(shortReply);
  EXPECT_EQ(shortReply.error().Message(), "hostlink: write reply too short");
}

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
