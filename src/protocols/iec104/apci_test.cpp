#include "protocols/iec104/apci.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

using tarveloquin::testing::BytesFromHex;

TEST(Iec104Apci, Frames) {
  const Bytes asdu = BytesFromHex("64 01 06 00 01 00 00 00 00 14");
  EXPECT_EQ(base::HexSpaced(EncodeI(0, 0, asdu)),
            "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14");
  EXPECT_EQ(base::HexSpaced(EncodeI(32767, 1, {})), "68 04 FE FF 02 00");
  EXPECT_EQ(base::HexSpaced(EncodeS(3)), "68 04 01 00 06 00");
  EXPECT_EQ(base::HexSpaced(EncodeS(32767)), "68 04 01 00 FE FF");
  EXPECT_EQ(base::HexSpaced(EncodeU(kStartDtAct)), "68 04 07 00 00 00");
  EXPECT_EQ(base::HexSpaced(EncodeU(kTestFrCon)), "68 04 83 00 00 00");

  // Every encoded frame decodes back to its numbers.
  for (std::uint16_t n : {0, 1, 127, 128, 255, 256, 16384, 32767}) {
    const Bytes i = EncodeI(n, static_cast<std::uint16_t>(32767 - n), asdu);
    auto a = DecodeAPDU(ByteView(i).subspan(2));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->kind, FrameKind::kI);
    EXPECT_EQ(a->ns, n);
    EXPECT_EQ(a->nr, 32767 - n);
    EXPECT_EQ(Bytes(a->asdu.begin(), a->asdu.end()), asdu);
    const Bytes s = EncodeS(n);
    auto sa = DecodeAPDU(ByteView(s).subspan(2));
    ASSERT_TRUE(sa.has_value());
    EXPECT_EQ(sa->kind, FrameKind::kS);
    EXPECT_EQ(sa->nr, n);
  }
  auto u = DecodeAPDU(BytesFromHex("43 00 00 00"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->kind, FrameKind::kU);
  EXPECT_EQ(u->function, kTestFrAct);
  EXPECT_EQ(DecodeAPDU(BytesFromHex("01 00 00")).error().Message(),
            "iec104: APDU shorter than its control field");

  EXPECT_EQ(SeqDiff(0, 32767), 1);
  EXPECT_EQ(SeqDiff(5, 3), 2);
  EXPECT_EQ(SeqDiff(3, 5), 32766);
}

TEST(Iec104Apci, Header) {
  EXPECT_EQ(CheckApduHeader(0x68, 4).value(), 4u);
  EXPECT_EQ(CheckApduHeader(0x68, 253).value(), 253u);
  EXPECT_EQ(CheckApduHeader(0x68, 3).error().Message(), "iec104: bad APDU length 3");
  EXPECT_EQ(CheckApduHeader(0x68, 254).error().Message(), "iec104: bad APDU length 254");
  EXPECT_EQ(CheckApduHeader(0x0a, 4).error().Message(), "iec104: bad start byte 0x0A");
}

// A conversation as the client speaks it, decoded by tshark as 104apci/104asdu without an expert
// note: STARTDT, an interrogation and a command out; a measurement in, acknowledged.
TEST(Iec104Apci, TsharkDecodesTheConversation) {
  tarveloquin::testing::TempDir dir;
  const Outgoing gi{.type = TypeID::kCIcNa1, .commonAddr = 1};
  const std::uint8_t qoi = 20;
  const Outgoing sc{.type = TypeID::kCScNa1, .commonAddr = 1, .ioa = 5000};
  const std::uint8_t sco = EncSCO(true, 0, false);
  const Outgoing sp{.type = TypeID::kCSeNc1, .commonAddr = 1, .ioa = 6000};
  const Outgoing cs{.type = TypeID::kCCsNa1, .commonAddr = 1};
  const Bytes time = EncodeCP56(base::Time::FromUnixMilli(1710075907250));
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {EncodeU(kStartDtAct), true},
      {EncodeU(kStartDtCon), false},
      {EncodeI(0, 0, EncodeASDU(gi, ByteView(&qoi, 1))), true},
      {EncodeI(0, 1, BytesFromHex("09 01 03 00 01 00 C9 00 00 00 40 00")), false},
      {EncodeS(1), true},
      {EncodeI(1, 1, EncodeASDU(sc, ByteView(&sco, 1))), true},
      {EncodeI(2, 1, EncodeASDU(sp, EncSetFloat(2.5f, 0, false))), true},
      {EncodeI(3, 1, EncodeASDU(cs, time)), true},
      {EncodeU(kTestFrAct), true},
      {EncodeU(kTestFrCon), false},
  };
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, 2404, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("104apci") == std::string::npos &&
      decoded.text.find("IEC 60870-5-104") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no IEC 60870-5-104 dissector";
  }
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* want :
       {"STARTDT act", "STARTDT con", "C_IC_NA_1", "M_ME_NA_1", "C_SC_NA_1", "C_SE_NC_1",
        "C_CS_NA_1", "TESTFR act", "TESTFR con", "IOA: 201", "IOA: 5000"}) {
    EXPECT_NE(decoded.text.find(want), std::string::npos) << want << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
