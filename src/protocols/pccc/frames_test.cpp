// Golden bytes of the commands and the Execute PCCC frame, the reply parsers' outcomes word for
// word, and tshark's decode of a conversation.
#include "protocols/pccc/frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocols/enip/enip.hpp"
#include "protocols/pccc/test_controller.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

Address PcccAt(const char* text) { return ParseAddress(text).value(); }

TEST(PcccFrames, ReadOfN7ZeroIsTheSixtyThreeByteFrame) {
  const Bytes command = BuildReadCmd(1, PcccAt("N7:0"), 2);
  EXPECT_EQ(command, (Bytes{0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0x07, 0x89, 0x00, 0x00}));
  const Bytes cip = ExecutePccc(command);
  Bytes want = {0x4B, 0x02, 0x20, 0x67, 0x24, 0x01, 0x07, 0x4D, 0x00, 0x01, 0x02, 0x03, 0x04};
  want.insert(want.end(), command.begin(), command.end());
  EXPECT_EQ(cip, want);
  const Bytes frame = enip::SendRRDataFrame(0x5EC0, 0, cip);
  ASSERT_EQ(frame.size(), 63u);
  const enip::Header h = enip::DecodeHeader(frame);
  EXPECT_EQ(h.command, enip::kSendRRData);
  EXPECT_EQ(h.length, 39);
  EXPECT_EQ(h.context, 0u);
  EXPECT_EQ(Bytes(frame.begin() + 40, frame.end()), cip);
}

TEST(PcccFrames, AddressFieldsAndTransactionNumbers) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"N300:1000 three-byte form",
       BuildReadCmd(5, PcccAt("N300:1000"), 2),
       {0x0F, 0x00, 0x05, 0x00, 0xA2, 0x02, 0xFF, 0x2C, 0x01, 0x89, 0xFF, 0xE8, 0x03, 0x00}},
      {"file 254 in one byte",
       BuildReadCmd(1, PcccAt("N254:0"), 2),
       {0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0xFE, 0x89, 0x00, 0x00}},
      {"file 255 in three",
       BuildReadCmd(1, PcccAt("N255:0"), 2),
       {0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0xFF, 0xFF, 0x00, 0x89, 0x00, 0x00}},
      {"element 255 in three",
       BuildReadCmd(1, PcccAt("N7:255"), 2),
       {0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0x07, 0x89, 0xFF, 0xFF, 0x00, 0x00}},
      {"TNS wraps to 0",
       BuildReadCmd(NextTns(0xFFFF), PcccAt("N7:0"), 2),
       {0x0F, 0x00, 0x00, 0x00, 0xA2, 0x02, 0x07, 0x89, 0x00, 0x00}},
      {"TNS 0x1234 little-endian",
       BuildReadCmd(0x1234, PcccAt("F8:3"), 4),
       {0x0F, 0x00, 0x34, 0x12, 0xA2, 0x04, 0x08, 0x8A, 0x03, 0x00}},
      {"T4:0.ACC sub-element 2",
       BuildReadCmd(1, PcccAt("T4:0.ACC"), 2),
       {0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0x04, 0x86, 0x00, 0x02}},
      {"bit not sent",
       BuildReadCmd(1, PcccAt("B3:0/2"), 2),
       {0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0x03, 0x85, 0x00, 0x00}},
      {"write F8:3",
       BuildWriteCmd(9, PcccAt("F8:3"), Bytes{0xC3, 0xF5, 0x48, 0x40}),
       {0x0F, 0x00, 0x09, 0x00, 0xAA, 0x04, 0x08, 0x8A, 0x03, 0x00, 0xC3, 0xF5, 0x48, 0x40}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(NextTns(0), 1);
}

std::string PcccOutcome(const base::Result<ByteView>& r) {
  if (!r) return r.error().Message();
  return "data " + std::to_string(r->size());
}

TEST(PcccFrames, ReplyParsers) {
  struct Case {
    const char* name;
    Bytes cip;
    std::string want;
  };
  const Case cases[] = {
      {"read data", PcccCipReply(1, 0, {0x2A, 0x00}), "data 2"},
      {"write, no data", PcccCipReply(1, 0, {}), "data 0"},
      {"STS 0x10", PcccCipReply(1, 0x10, {}), "pccc: error STS 0x10: illegal command or format"},
      {"STS 0x20", PcccCipReply(1, 0x20, {}),
       "pccc: error STS 0x20: host has a problem and will not communicate"},
      {"STS 0x30", PcccCipReply(1, 0x30, {}),
       "pccc: error STS 0x30: remote node host is missing, disconnected, or shut down"},
      {"STS 0x40", PcccCipReply(1, 0x40, {}),
       "pccc: error STS 0x40: host could not complete function due to hardware fault"},
      {"STS 0x50", PcccCipReply(1, 0x50, {}), "pccc: error STS 0x50: see DF1 status table"},
      {"EXT 0x01", PcccCipReply(1, 0xF0, {0x01}),
       "pccc: error STS 0xF0 EXT 0x01: illegal address format: a field has an illegal value"},
      {"EXT 0x05", PcccCipReply(1, 0xF0, {0x05}),
       "pccc: error STS 0xF0 EXT 0x05: illegal address format: symbol not found (file/element)"},
      {"EXT 0x06", PcccCipReply(1, 0xF0, {0x06}),
       "pccc: error STS 0xF0 EXT 0x06: illegal address format: symbol is of improper format"},
      {"EXT 0x0A", PcccCipReply(1, 0xF0, {0x0A}),
       "pccc: error STS 0xF0 EXT 0x0A: protection violation: attempt to access protected data"},
      {"EXT 0x11", PcccCipReply(1, 0xF0, {0x11}),
       "pccc: error STS 0xF0 EXT 0x11: see DF1 extended status table"},
      {"STS 0xF0 without EXT", PcccCipReply(1, 0xF0, {}), "pccc: reply missing extended status"},
      {"CIP status before any PCCC field",
       {0xCB, 0x00, 0x08, 0x00},
       "pccc: Execute-PCCC CIP status 0x08"},
      {"CIP reply too short", {0xCB, 0x00, 0x00}, "pccc: CIP reply too short"},
      {"additional status cut", {0xCB, 0x00, 0x00, 0x02, 0x00, 0x00}, "pccc: CIP reply truncated"},
      {"requester ID of 7 with 5 left",
       {0xCB, 0x00, 0x00, 0x00, 0x07, 0x4D, 0x00, 0x01, 0x02},
       "pccc: malformed requestor id in reply"},
      {"no requester ID", {0xCB, 0x00, 0x00, 0x00}, "pccc: malformed requestor id in reply"},
      {"requester ID of length 0",
       {0xCB, 0x00, 0x00, 0x00, 0x00, 0x4F, 0x00, 0x01, 0x00},
       "pccc: malformed requestor id in reply"},
      {"PCCC reply of 3 bytes",
       {0xCB, 0x00, 0x00, 0x00, 0x01, 0x4F, 0x00, 0x01},
       "pccc: reply too short (3 bytes)"},
      {"additional status skipped",
       {0xCB, 0x00, 0x00, 0x01, 0x34, 0x12, 0x01, 0x4F, 0x00, 0x01, 0x00, 0xAA},
       "data 1"},
  };
  for (const Case& c : cases) {
    auto pccc = ParsePCCCReply(c.cip);
    const std::string got = pccc ? PcccOutcome(ParseReply(*pccc)) : pccc.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A session, a read of N7:0 and of N300:1000, a write of F8:3 and a read of T4:0.ACC, decoded by
// tshark as ENIP/CIP Execute PCCC without an expert note. (tshark 4.0 reads the three-byte file
// and element form as single bytes, so N300:1000's fields are checked by the golden bytes only.)
TEST(PcccFrames, TsharkDecodesTheConversation) {
  tarveloquin::testing::TempDir dir;
  const std::uint32_t session = 0x5EC0;
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {enip::RegisterSessionRequest(), true},
      {enip::RegisterReply(session), false},
  };
  std::uint16_t tns = 0;
  auto exchange = [&](const Bytes& command, const Bytes& replyData, std::uint8_t sts = 0) {
    frames.push_back({enip::SendRRDataFrame(session, 0, ExecutePccc(command)), true});
    frames.push_back({enip::SendRRDataFrame(session, 0, PcccCipReply(tns, sts, replyData)), false});
  };
  tns = NextTns(tns);
  exchange(BuildReadCmd(tns, PcccAt("N7:0"), 2), {0x2A, 0x00});
  tns = NextTns(tns);
  exchange(BuildReadCmd(tns, PcccAt("N300:1000"), 2), {0x05}, kExtendedStatus);
  tns = NextTns(tns);
  exchange(BuildWriteCmd(tns, PcccAt("F8:3"), Bytes{0xC3, 0xF5, 0x48, 0x40}), {});
  tns = NextTns(tns);
  exchange(BuildReadCmd(tns, PcccAt("T4:0.ACC"), 2), {0x10, 0x00});
  frames.push_back({enip::UnRegisterSessionRequest(session), true});
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, enip::kDefaultPort, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field : {"Command: Register Session (0x0065)",
                            "Command: Send RR Data (0x006f)",
                            "Command: Unregister Session (0x0066)",
                            "Sender Context: 0000000000000000",
                            "Length: 39",
                            "Service: Execute PCCC (0x4b)",
                            "Requestor ID Length: 0x07",
                            "CIP Vendor ID: 0x004d",
                            "CIP Serial Number: 0x04030201",
                            "Command Code: 0x0f",
                            "Response Code: 0x4f",
                            "Transaction Code: 0x0001",
                            "Transaction Code: 0x0004",
                            "Function Code: Protected typed logical read with three address "
                            "fields (0xa2)",
                            "Function Code: Protected typed logical write with three address "
                            "fields (0xaa)",
                            "File Type: Integer Data File (0x89)",
                            "File Number: 0x04",
                            "Sub-Element Number: 0x02",
                            "Data: c3f54840",
                            "Data: 2a00",
                            "Status: Error code in the EXT STS byte (0xf0)"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::pccc
