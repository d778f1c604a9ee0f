#include "protocols/memobus/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

Bytes MemobusHex(std::string_view hex) { return tarveloquin::testing::BytesFromHex(hex); }
Bytes MemobusText(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(MemobusFrames, GoldenRequests) {
  const Bytes read = ReadWordsPdu(kReadHolding, 100, 10);
  EXPECT_EQ(base::HexSpaced(serialframe::EncodeRTU(1, read)), "01 03 00 64 00 0A 84 12");
  const Bytes ascii = serialframe::EncodeASCII(1, read);
  EXPECT_EQ(std::string(ascii.begin(), ascii.end()), ":01030064000A8E\r\n");
  EXPECT_EQ(base::HexSpaced(serialframe::EncodeMBAP(1, 1, read)),
            "00 01 00 00 00 06 01 03 00 64 00 0A");
  // MB00100F on: bit address 100 × 16 + 15.
  EXPECT_EQ(base::HexSpaced(serialframe::EncodeRTU(1, WriteBitPdu(100 * 16 + 15, true))),
            "01 05 06 4F FF 00 BD 65");
  EXPECT_EQ(base::HexSpaced(WriteBitPdu(3, false)), "05 00 03 00 00");
  EXPECT_EQ(base::HexSpaced(ReadBitsPdu(kReadInputBits, 0xFFFF, 1)), "02 FF FF 00 01");
  EXPECT_EQ(base::HexSpaced(WriteRegisterPdu(5000, 0x0008)), "06 13 88 00 08");
  const std::uint16_t two[] = {0x1234, 0xABCD};
  EXPECT_EQ(base::HexSpaced(WriteRegistersPdu(kWriteRegisters, 10, two)),
            "10 00 0A 00 02 04 12 34 AB CD");
  EXPECT_EQ(base::HexSpaced(ReadWordsPdu(kReadHoldingExt, 32000, 127)), "09 7D 00 00 7F");
  EXPECT_EQ(base::HexSpaced(LoopbackPdu(0xA55A)), "08 00 00 A5 5A");
}

TEST(MemobusFrames, ReplyFrames) {
  struct FrameCase {
    std::string name;
    Framing framing;
    Bytes frame;
    std::string pdu;  // hex of the PDU, or
    std::string error;
  };
  const FrameCase cases[] = {
      {"rtu", Framing::kRTU, MemobusHex("01 03 02 00 07 F9 86"), "03 02 00 07", ""},
      {"rtu short", Framing::kRTU, MemobusHex("01 03 02"), "",
       "memobus: RTU reply of 3 bytes is too short"},
      {"rtu crc", Framing::kRTU, MemobusHex("01 03 02 00 07 F9 87"), "",
       "memobus: RTU CRC 0x87F9, want 0x86F9"},
      {"ascii", Framing::kASCII, MemobusText(":0103020G07F3\r\n"), "",
       "memobus: ASCII reply contains non-hex characters"},
      {"ascii ok", Framing::kASCII, MemobusText(":0103020007f3\r\n"), "03 02 00 07", ""},
      {"ascii no colon", Framing::kASCII, MemobusText("0103020007F3\r\n"), "",
       "memobus: ASCII reply does not start with ':'"},
      {"ascii short", Framing::kASCII, MemobusText(":0103\r\n"), "",
       "memobus: ASCII reply has an odd or short payload"},
      {"ascii odd", Framing::kASCII, MemobusText(":0103020007F\r\n"), "",
       "memobus: ASCII reply has an odd or short payload"},
      {"ascii lrc", Framing::kASCII, MemobusText(":0103020007F4\r\n"), "",
       "memobus: ASCII LRC 0xF4, want 0xF3"},
      {"tcp", Framing::kTCP, MemobusHex("00 01 00 00 00 05 01 03 02 00 07"), "03 02 00 07", ""},
      {"tcp short", Framing::kTCP, MemobusHex("00 01 00 00 00 01 01"), "",
       "memobus: TCP reply of 7 bytes is too short"},
      {"tcp protocol", Framing::kTCP, MemobusHex("00 01 00 01 00 05 01 03 02 00 07"), "",
       "memobus: protocol identifier is 1, want 0"},
      {"tcp length", Framing::kTCP, MemobusHex("00 01 00 00 00 06 01 03 02 00 07"), "",
       "memobus: MBAP length 6 does not fit the 11 bytes received"},
      {"tcp zero length", Framing::kTCP, MemobusHex("00 01 00 00 00 00 01 03"), "",
       "memobus: MBAP length 0 does not fit the 8 bytes received"},
  };
  for (const auto& c : cases) {
    auto r = c.framing == Framing::kRTU     ? ParseRTU(c.frame)
             : c.framing == Framing::kASCII ? ParseASCII(c.frame)
                                            : ParseTCP(c.frame);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->station, 1) << c.name;
      EXPECT_EQ(base::HexSpaced(r->pdu), c.pdu) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(ExpectedReplyLen(0x83, 0x02), 5u);
  EXPECT_EQ(ExpectedReplyLen(0x09, 200), 205u);
  EXPECT_EQ(ExpectedReplyLen(0x0B, 0), 8u);
  EXPECT_FALSE(ExpectedReplyLen(0x07, 0));
  EXPECT_EQ(CannotSize(0x07).Message(), "memobus: cannot size a reply to function 0x07");
}

TEST(MemobusFrames, ReplyPdus) {
  auto ex = CheckException(MemobusHex("83 02"));
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().Message(),
            "memobus: controller rejected function 0x03: illegal data address");
  EXPECT_TRUE(base::Is(ex.error(), kRejected));
  EXPECT_EQ(CheckException(MemobusHex("85 07")).error().Message(),
            "memobus: controller rejected function 0x05: code 7");
  EXPECT_EQ(CheckException(MemobusHex("03")).error().Message(),
            "memobus: reply PDU of 1 bytes is too short");
  EXPECT_TRUE(CheckException(MemobusHex("03 00")));

  EXPECT_EQ(ParseWordsReply(MemobusHex("03 04 00 01 00 02 FF"), 2).value(),
            (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(ParseWordsReply(MemobusHex("03"), 1).error().Message(), "memobus: short read reply");
  EXPECT_EQ(ParseWordsReply(MemobusHex("03 02 00 01"), 2).error().Message(),
            "memobus: read reply declares 2 bytes for 2 registers");
  EXPECT_EQ(ParseWordsReply(MemobusHex("03 04 00 01"), 1).error().Message(),
            "memobus: read reply declares 4 bytes for 1 registers");

  EXPECT_EQ(ParseBitsReply(MemobusHex("01 02 05 01"), 9).value(),
            (std::vector<bool>{true, false, true, false, false, false, false, false, true}));
  EXPECT_EQ(ParseBitsReply(MemobusHex("01"), 1).error().Message(), "memobus: short bit read reply");
  EXPECT_EQ(ParseBitsReply(MemobusHex("01 02 05"), 1).error().Message(),
            "memobus: bit reply declares 2 bytes but is shorter");
  EXPECT_EQ(ParseBitsReply(MemobusHex("01 01 05"), 9).error().Message(),
            "memobus: bit reply declares 1 bytes for 9 bits");

  EXPECT_EQ(ParseLoopbackReply(MemobusHex("08 00 00 A5 5A")).value(), 0xA55A);
  EXPECT_EQ(ParseLoopbackReply(MemobusHex("08 00 00 A5")).error().Message(),
            "memobus: short loopback reply");
}

// Whether a reply answers its request: the case names the rejection path; an empty error passes.
TEST(MemobusFrames, RepliesAnswerTheirRequest) {
  struct Case {
    std::string name, request, reply, error;
  };
  const Case cases[] = {
      {"read", "03 00 64 00 02", "03 04 00 01 00 02", ""},
      {"read, other count", "03 00 64 00 02", "03 02 00 01",
       "memobus: reply carries 2 data bytes, the request asks for 4"},
      {"read, count past the data", "03 00 64 00 01", "03 02 00 01 00 02",
       "memobus: reply carries 4 data bytes, the request asks for 2"},
      {"input read", "04 00 05 00 01", "04 02 00 07", ""},
      {"extended read", "09 00 64 00 01", "09 04 00 01 00 02",
       "memobus: reply carries 4 data bytes, the request asks for 2"},
      {"bits", "01 00 10 00 09", "01 02 05 01", ""},
      {"bits, other count", "02 0F F3 00 01", "02 02 01 00",
       "memobus: reply carries 2 data bytes, the request asks for 1"},
      {"write register", "06 00 64 00 2A", "06 00 64 00 2A", ""},
      {"write register, other value", "06 00 64 00 2A", "06 00 64 00 2B",
       "memobus: reply echoes 00 64 00 2B, the request sent 00 64 00 2A"},
      {"write registers", "10 00 0A 00 02 04 00 00 3F C0", "10 00 0A 00 02", ""},
      {"write registers, other address", "10 00 0A 00 02 04 00 00 3F C0", "10 00 0B 00 02",
       "memobus: reply echoes 00 0B 00 02, the request sent 00 0A 00 02"},
      {"write registers, short", "0B 00 64 00 02 04 00 01 00 02", "0B 00 64",
       "memobus: reply echoes 00 64, the request sent 00 64 00 02"},
      {"write bit", "05 06 42 FF 00", "05 06 42 FF 00", ""},
      {"write bit, other state", "05 06 42 FF 00", "05 06 42 00 00",
       "memobus: reply echoes 06 42 00 00, the request sent 06 42 FF 00"},
      {"loopback, the value is the caller's", "08 00 00 A5 5A", "08 00 00 A5 5B", ""},
      {"loopback, other sub-function", "08 00 00 A5 5A", "08 00 01 A5 5A",
       "memobus: reply echoes 00 01, the request sent 00 00"},
      {"exception", "03 00 64 00 02", "83 02", ""},
  };
  for (const Case& c : cases) {
    auto st = CheckAnswers(MemobusHex(c.request), MemobusHex(c.reply));
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.name;
  }
}

TEST(MemobusFrames, TsharkDecodesTheMbapFramesAsModbusTcp) {
  const std::uint16_t one[] = {0x0008};
  const std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {serialframe::EncodeMBAP(1, 1, ReadWordsPdu(kReadHolding, 100, 10)), true},
      {serialframe::EncodeMBAP(1, 1,
                               MemobusHex("03 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                          "00 00 00 00 00 00")),
       false},
      {serialframe::EncodeMBAP(2, 1, WriteRegistersPdu(kWriteRegisters, 5000, one)), true},
      {serialframe::EncodeMBAP(2, 1, MemobusHex("10 13 88 00 01")), false},
      {serialframe::EncodeMBAP(3, 1, WriteBitPdu(100 * 16 + 15, true)), true},
      {serialframe::EncodeMBAP(3, 1, WriteBitPdu(100 * 16 + 15, true)), false},
      {serialframe::EncodeMBAP(4, 1, ReadWordsPdu(kReadInput, 0xFF, 1)), true},
      {serialframe::EncodeMBAP(4, 1, MemobusHex("84 02")), false},
  };
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, 502, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  for (const std::string field :
       {"Modbus/TCP", "Transaction Identifier: 1", "Function Code: Read Holding Registers (3)",
        "Reference Number: 100", "Word Count: 10", "Function Code: Write Multiple Registers (16)",
        "Reference Number: 5000", "Function Code: Write Single Coil (5)", "Reference Number: 1615",
        "Exception Code: Illegal data address (2)"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::memobus
