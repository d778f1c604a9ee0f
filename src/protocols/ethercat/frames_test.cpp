#include "protocols/ethercat/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using tarveloquin::testing::BytesFromHex;

TEST(EthercatFrames, EncodesTheCountFrame) {
  const Datagram brd{.cmd = kBRD, .idx = 1, .data = Bytes(1)};
  EXPECT_EQ(Encode({&brd, 1}), BytesFromHex("0d10 07 01 0000 0000 0100 0000 00 0000"));
}

TEST(EthercatFrames, TwoDatagramsShareTheFrameAndOnlyTheFirstSaysAnotherFollows) {
  const std::vector<Datagram> two = {
      {.cmd = kFPRD, .idx = 9, .adp = 0x1001, .ado = 0x0130, .data = Bytes(2)},
      {.cmd = kAPWR, .idx = 9, .adp = 0xFFFF, .ado = 0x0010, .data = {0x02, 0x10}, .wkc = 3},
  };
  const Bytes frame = Encode(two);
  EXPECT_EQ(frame, BytesFromHex("1c10"
                                "04 09 0110 3001 0280 0000 0000 0000"
                                "02 09 ffff 1000 0200 0000 0210 0300"));
  auto back = Decode(frame);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].adp, 0xFFFF);
  EXPECT_EQ((*back)[1].data, (Bytes{0x02, 0x10}));
  EXPECT_EQ((*back)[1].wkc, 3);
}

TEST(EthercatFrames, LogicalCommandsCarryOneAddress) {
  const Datagram lrd{.cmd = kLRD, .idx = 2, .log = 0x00012345, .data = Bytes(1)};
  const Bytes frame = Encode({&lrd, 1});
  EXPECT_EQ(frame, BytesFromHex("0d10 0a 02 45230100 0100 0000 00 0000"));
  auto back = Decode(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front().log, 0x00012345u);
  EXPECT_EQ(CmdName(kLRD), "command 10");
  EXPECT_EQ(CmdName(kFPRD), "FPRD");
  EXPECT_EQ(CmdName(0), "command 0");
}

TEST(EthercatFrames, PadBytesAreIgnored) {
  const Bytes frame = BytesFromHex("0d10 07 01 0000 0000 0100 0000 00 0300");
  Bytes padded = frame;
  padded.resize(padded.size() + 20, 0xAA);
  auto plain = Decode(frame);
  auto withPad = Decode(padded);
  ASSERT_TRUE(plain && withPad);
  ASSERT_EQ(withPad->size(), 1u);
  EXPECT_EQ(withPad->front().wkc, 3);
  EXPECT_EQ(Encode(*withPad), Encode(*plain));
}

TEST(EthercatFrames, DecodeErrors) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;  // empty: decodes
    std::size_t datagrams;
  };
  const Case cases[] = {
      {"empty", "", "ethercat: short frame", 0},
      {"one byte", "0d", "ethercat: short frame", 0},
      {"type 2", "0d20 07 01 0000 0000 0100 0000 00 0000",
       "ethercat: frame type 2 is not datagrams", 0},
      {"type 0", "0d00", "ethercat: frame type 0 is not datagrams", 0},
      {"length past the bytes", "0e10 07 01 0000 0000 0100 0000 00 0000",
       "ethercat: frame shorter than its length field", 0},
      {"data past the frame", "0c10 07 01 0000 0000 0100 0000 0000",
       "ethercat: datagram runs past the frame", 0},
      {"second runs past", "1910 07 01 0000 0000 0180 0000 00 0000 07 01 0000 0000 0500 0000 0000",
       "ethercat: datagram runs past the frame", 1},
      {"fewer than 12 bytes left", "0b10 07 01 0000 0000 0000 0000 00", "", 0},
      {"bit 15 clear ends the walk",
       "1910 07 01 0000 0000 0100 0000 00 0000 07 02 0000 0000 0000 "
       "0000 0000",
       "", 1},
      {"bits 11-14 and interrupt ignored", "0d10 07 01 0000 0000 0178 ffff 00 0000", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Datagram> partial;
    auto got = Decode(BytesFromHex(c.hex), &partial);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), c.datagrams);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(partial.size(), c.datagrams);
    }
  }
}

TEST(EthercatFrames, TsharkReadsTheFramesAsDatagrams) {
  auto ethernet = [](const Bytes& payload) {
    Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x88, 0xA4};
    f.insert(f.end(), payload.begin(), payload.end());
    f.resize(std::max<std::size_t>(f.size(), 60));
    return tarveloquin::testing::TsharkFrame{f};
  };
  const Datagram brd{.cmd = kBRD, .idx = 1, .data = Bytes(1)};
  const std::vector<Datagram> two = {
      {.cmd = kFPRD, .idx = 2, .adp = 0x1001, .ado = 0x0130, .data = Bytes(2)},
      {.cmd = kAPWR, .idx = 2, .adp = 0xFFFF, .ado = 0x0010, .data = {0x02, 0x10}},
  };
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      {ethernet(Encode({&brd, 1})), ethernet(Encode(two))}, 0, dir.Path(),
      {tarveloquin::testing::TsharkTransport::kEthernet, ""});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("EtherCAT datagram") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no EtherCAT dissector";
  }
  EXPECT_EQ(decoded.expert, "");
  EXPECT_NE(decoded.text.find("BRD"), std::string::npos) << decoded.text;
  EXPECT_NE(decoded.text.find("FPRD"), std::string::npos) << decoded.text;
  EXPECT_NE(decoded.text.find("APWR"), std::string::npos) << decoded.text;
}

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
