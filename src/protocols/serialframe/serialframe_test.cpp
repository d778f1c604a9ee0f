#include "protocols/serialframe/serialframe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::serialframe {
namespace {

Bytes FrameHex(std::string_view hex) { return testing::BytesFromHex(hex); }
Bytes FrameText(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(SerialFrame, RtuAndAsciiEncodings) {
  EXPECT_EQ(Crc16(FrameText("123456789")), 0x4B37);  // the catalogued check value
  EXPECT_EQ(Crc16Dnp(FrameText("123456789")), 0xEA82);
  EXPECT_EQ(Crc16Arc(FrameText("123456789")), 0xBB3D);
  EXPECT_EQ(Crc16Arc({}), 0x0000);
  EXPECT_EQ(Crc16Dnp(FrameHex("05 64 0D C4 0A 00 01 00")), 0xBA75);  // a DNP3 link header
  const Bytes rtu = EncodeRTU(1, FrameHex("03 00 64 00 0A"));
  EXPECT_EQ(base::HexSpaced(rtu), "01 03 00 64 00 0A 84 12");
  EXPECT_TRUE(CheckCRC(rtu));
  EXPECT_EQ(CarriedCRC(rtu), 0x1284);
  Bytes bad = rtu;
  bad[3] ^= 1;
  EXPECT_FALSE(CheckCRC(bad));
  EXPECT_EQ(Lrc(FrameHex("01 03 00 64 00 0A")), 0x8E);
  EXPECT_EQ(Sum8(FrameHex("53 FD 52 FF FF")), 0xA0);  // modulo 256
  const Bytes ascii = EncodeASCII(1, FrameHex("03 00 64 00 0A"));
  EXPECT_EQ(std::string(ascii.begin(), ascii.end()), ":01030064000A8E\r\n");
  auto back = DecodeASCII(ascii);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 1);
  EXPECT_EQ(base::HexSpaced(back->second), "03 00 64 00 0A");
}

TEST(SerialFrame, AsciiFaults) {
  struct AsciiCase {
    std::string_view frame;
    AsciiFault fault;
    std::uint8_t bad = 0;
  };
  const AsciiCase cases[] = {
      {"01030064000A8E\r\n", AsciiFault::kNoStart},
      {":01030064000A8E", AsciiFault::kNoEnd},
      {":01030064000A8\r\n", AsciiFault::kOdd},
      {":0103006400ZA8E\r\n", AsciiFault::kNotHex, 'Z'},
      {":0103\r\n", AsciiFault::kTooShort},
      {":01030064000A8F\r\n", AsciiFault::kLrc},
  };
  for (const auto& c : cases) {
    auto r = DecodeASCII(FrameText(c.frame));
    ASSERT_FALSE(r) << c.frame;
    EXPECT_EQ(r.error().fault, c.fault) << c.frame;
    EXPECT_EQ(r.error().bad, c.bad) << c.frame;
  }
  // Lower-case digits decode; the offset of a bad digit is told.
  EXPECT_EQ(DecodeHexPairs(FrameText("0aFf")).value(), FrameHex("0A FF"));
  auto bad = DecodeHexPairs(FrameText("0a0g"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().at, 3u);
  // A lone last digit is never dropped: the text does not decode.
  auto odd = DecodeHexPairs(FrameText("0a0"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().at, 2u);
  EXPECT_EQ(odd.error().byte, '0');
}

TEST(SerialFrame, MbapHeader) {
  const Bytes frame = EncodeMBAP(1, 1, FrameHex("03 00 64 00 0A"));
  EXPECT_EQ(base::HexSpaced(frame), "00 01 00 00 00 06 01 03 00 64 00 0A");
  auto h = ParseMBAPHeader(frame);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->transaction, 1);
  EXPECT_EQ(h->PduSize(), 5u);
  // Read takes any fields; Parse only a protocol id of 0 and a length of 2..254.
  for (std::string_view hex : {"00 01 00 05 00 06 01", "00 01 00 00 00 00 01",
                               "00 01 00 00 00 FF 01", "00 01 00 00 00 06"}) {
    EXPECT_FALSE(ParseMBAPHeader(FrameHex(hex))) << hex;
  }
  auto raw = ReadMBAPHeader(FrameHex("12 34 00 05 00 00 09"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->transaction, 0x1234);
  EXPECT_EQ(raw->protocol, 5);
  EXPECT_EQ(raw->length, 0);
  EXPECT_EQ(raw->PduSize(), 0u);  // never the wrapped size of a length of 0
  EXPECT_FALSE(ReadMBAPHeader(FrameHex("00 01 00 00 00 06")));
}

TEST(SerialFrame, SilentInterval) {
  using std::chrono::microseconds;
  // 11 bits a character at 9600 baud: 3.5 characters take 4010 us.
  EXPECT_EQ(std::chrono::duration_cast<microseconds>(SilentInterval(9600, 8, 1, "even")).count(),
            4010);
  // Above 19200 baud the standard fixes it at 1.75 ms.
  EXPECT_EQ(SilentInterval(115200, 8, 1, "none"), microseconds(1750));
}

}  // namespace
}  // namespace tarveloquin::protocols::serialframe
