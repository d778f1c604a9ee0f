#include "protocols/fetchwrite/frames.hpp"

#include <gtest/gtest.h>

#include "protocols/isotcp/isotcp.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

// DB7 from word 300, 2 words, in every area the driver uses: bytes 8 to 13 carry area, block,
// start and length.
TEST(FetchWriteFrames, HeadersAsGoldenBytes) {
  for (std::uint8_t area = 1; area <= 6; ++area) {
    SCOPED_TRACE(static_cast<int>(area));
    const int db = area == 1 ? 7 : 0;
    EXPECT_EQ(BuildHeader(kOpFetch, area, db, 300, 2),
              (Bytes{0x53, 0x35, 0x10, 0x01, 0x03, 0x05, 0x03, 0x08, area,
                     static_cast<std::uint8_t>(db), 0x01, 0x2C, 0x00, 0x02, 0xFF, 0x02}));
  }
  const std::uint8_t data[] = {0x12, 0x34};
  EXPECT_EQ(BuildWrite(1, 1, 0, 1, data),
            (Bytes{0x53, 0x35, 0x10, 0x01, 0x03, 0x03, 0x03, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00,
                   0x01, 0xFF, 0x02, 0x12, 0x34}));
}

TEST(FetchWriteFrames, Acknowledgements) {
  Bytes ack = {0x53, 0x35, 0x10, 0x01, 0x03, 0x06, 0x0F, 0x03,
               0x00, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto got = ParseAck(ack);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->op, kOpFetchAck);
  EXPECT_EQ(got->error, 0);
  ack[8] = 0x02;
  EXPECT_EQ(ParseAck(ack)->error, 0x02);
  EXPECT_EQ(ParseAck(Bytes(ack.begin(), ack.begin() + 15)).error().Message(),
            "fetchwrite: response header too short (15 bytes)");
  ack[1] = 0x37;
  EXPECT_EQ(ParseAck(ack).error().Message(), "fetchwrite: bad response id 0x5337");

  const std::pair<std::uint8_t, std::string> errors[] = {
      {0x01, "fetchwrite: PLC error 0x01: no data / area does not exist"},
      {0x02, "fetchwrite: PLC error 0x02: requested block too small / length error"},
      {0x03, "fetchwrite: PLC error 0x03: wrong ORG format / area not allowed"},
      {0x04, "fetchwrite: PLC error 0x04: no valid ORG block"},
      {0x05, "fetchwrite: PLC error 0x05: PLC not in a state to respond"},
      {0x09, "fetchwrite: PLC error 0x09"},
  };
  for (const auto& [number, text] : errors) EXPECT_EQ(AckError(number).Message(), text);
}

// A FETCH and a WRITE with their acknowledgements as one conversation on port 102: tshark decodes
// the TPKT and COTP layers, and the S5 header with its own H1 decoder, without an expert note.
TEST(FetchWriteFrames, TsharkDecodesTheTransport) {
  tarveloquin::testing::TempDir dir;
  const Bytes cc{0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00};
  Bytes fetchAck = {0x53, 0x35, 0x10, 0x01, 0x03, 0x06, 0x0F, 0x03, 0x00, 0xFF,
                    0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
  Bytes writeAck(fetchAck.begin(), fetchAck.begin() + 16);
  writeAck[5] = kOpWriteAck;
  const std::uint8_t data[] = {0x12, 0x34};
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {isotcp::ConnectRequest(0x0100, 0x0200), true},
      {cc, false},
      {isotcp::DataPacket(BuildHeader(kOpFetch, 1, 7, 300, 2)), true},
      {isotcp::DataPacket(fetchAck), false},
      {isotcp::DataPacket(BuildWrite(2, 0, 10, 2, data)), true},
      {isotcp::DataPacket(writeAck), false},
  };
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, 102, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field :
       {"TPKT, Version: 3, Length: 22", "TPKT, Version: 3, Length: 23",
        "TPKT, Version: 3, Length: 27", "TPKT, Version: 3, Length: 25",
        "PDU Type: CR Connect Request (0x0e)", "PDU Type: CC Connect Confirm (0x0d)",
        "PDU Type: DT Data (0x0f)", "Source TSAP: 0100", "Destination TSAP: 0200",
        "Last data unit: Yes",
        // Its own decoder of the S5 header agrees with ours.
        "Opcode: Read Request (0x05)", "Memory type: DB (0x01)", "Memory block number: 7",
        "Address within memory block: 300", "Length in words: 2", "Opcode: Read Response (0x06)",
        "Opcode: Write Request (0x03)", "Memory type: MB (0x02)", "Opcode: Write Response (0x04)",
        "Response value: No error (0)"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::fetchwrite
