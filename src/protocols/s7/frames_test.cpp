#include "protocols/s7/frames.hpp"

#include <gtest/gtest.h>

#include "protocols/isotcp/isotcp.hpp"
#include "protocols/s7/test_replies.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

const Item kDbw20{.transport = kTsByte, .count = 2, .db = 1, .area = kDataBlocks, .address = 160};
const Item kM10Bit3{.transport = kTsBit, .count = 1, .area = kFlags, .address = 83};
const Item kT5{.transport = kTimers, .count = 1, .area = kTimers, .address = 5};

// The worked messages, with reference 5.
TEST(S7Frames, RequestsAsGoldenBytes) {
  EXPECT_EQ(BuildSetup(5), (Bytes{0x32, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x08, 0x00, 0x00, 0xF0,
                                  0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0xC0}));
  EXPECT_EQ(BuildRead(5, kDbw20),
            (Bytes{0x32, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x0E, 0x00, 0x00, 0x04, 0x01,
                   0x12, 0x0A, 0x10, 0x02, 0x00, 0x02, 0x00, 0x01, 0x84, 0x00, 0x00, 0xA0}));
  EXPECT_EQ(isotcp::DataPacket(BuildRead(5, kDbw20)).size(), 31u);
  const std::uint8_t on = 1;
  EXPECT_EQ(BuildWrite(5, kM10Bit3, kDataBit, 1, ByteView(&on, 1)),
            (Bytes{0x32, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x0E, 0x00, 0x05,
                   0x05, 0x01, 0x12, 0x0A, 0x10, 0x01, 0x00, 0x01, 0x00, 0x00,
                   0x83, 0x00, 0x00, 0x53, 0x00, 0x03, 0x00, 0x01, 0x01}));
  const Bytes t5 = BuildRead(5, kT5);
  EXPECT_EQ(Bytes(t5.begin() + 10, t5.end()), (Bytes{0x04, 0x01, 0x12, 0x0A, 0x10, 0x1D, 0x00, 0x01,
                                                     0x00, 0x00, 0x1D, 0x00, 0x00, 0x05}));
}

TEST(S7Frames, AckChecksInOrder) {
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(11, 0x32), "s7: response too short (11 bytes)"},
      {Bytes{0x33, 0x03, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "s7: bad protocol id 0x33"},
      {Bytes{0x32, 0x07, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "s7: unexpected ROSCTR 0x07"},
      {AckFor(1, {}, {}, 0x85, 0x00), "s7: PDU error class=0x85 code=0x00"},
      {Bytes{0x32, 0x03, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0}, "s7: truncated response"},
  };
  for (const auto& [reply, message] : cases) {
    auto got = ParseAck(reply);
    ASSERT_FALSE(got.has_value()) << message;
    EXPECT_EQ(got.error().Message(), message);
  }
  const Bytes good = AckFor(9, {0x04, 0x01}, {0xFF, 0x04, 0x00, 0x10, 0x12, 0x34}, 0, 0);
  auto ack = ParseAck(good);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->reference, 9);
  auto bytes = ParseReadData(ack->data);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{0x12, 0x34}));
}

TEST(S7Frames, DataItems) {
  struct Case {
    Bytes data;
    std::string error;  // empty: the bytes after the header
    std::size_t size = 0;
  };
  const Case cases[] = {
      {{0xFF, 0x04}, "s7: read data part too short"},
      {{0x0A, 0x00, 0x00, 0x00}, "s7: item error 0x0A: object does not exist"},
      {{0x04, 0x00, 0x00, 0x00}, "s7: item error 0x04"},
      {{0xFF, 0x04, 0x00, 0x18, 1, 2}, "s7: read data truncated: want 3 bytes, have 2"},
      {{0xFF, 0x03, 0x00, 0x01, 1}, "", 1},        // bits, rounded up
      {{0xFF, 0x09, 0x00, 0x02, 1, 2}, "", 2},     // octets
      {{0xFF, 0x04, 0x00, 0x10, 1, 2, 3}, "", 2},  // bytes beyond are not part of the item
  };
  for (const Case& c : cases) {
    auto got = ParseReadData(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(ParseWriteData({}).error().Message(), "s7: write response missing return code");
  EXPECT_EQ(ParseWriteData(Bytes{0x05}).error().Message(), "s7: item error 0x05: invalid address");
  EXPECT_TRUE(ParseWriteData(Bytes{0xFF}).has_value());
  EXPECT_EQ(ParseSetup(Bytes{0xF0, 0, 0, 1, 0, 1, 0}).error().Message(),
            "s7: malformed setup response");
  EXPECT_EQ(ParseSetup(Bytes{0xF1, 0, 0, 1, 0, 1, 0, 240}).error().Message(),
            "s7: malformed setup response");
  EXPECT_EQ(ParseSetup(Bytes{0xF0, 0, 0, 1, 0, 1, 0, 31}).error().Message(),
            "s7: implausible negotiated PDU size 31");
  EXPECT_EQ(ParseSetup(Bytes{0xF0, 0, 0, 1, 0, 1, 0, 32}).value(), 32);
}

// A reply to several items: odd items padded but for the last, a failed item four bytes and its
// error its own; a reply laid out for other items (another count, an item of another length,
// bytes after the last) is refused whole.
TEST(S7Frames, ItemsOfAReplyToSeveral) {
  const Bytes params{0x04, 0x03};
  const Bytes data{0xFF, 0x04, 0x00, 0x08, 0xAB, 0x00,   // one byte, padded
                   0x0A, 0x00, 0x00, 0x00,               // object does not exist
                   0xFF, 0x09, 0x00, 0x02, 0x12, 0x34};  // timer, last
  const Item three[] = {{.count = 1}, {.count = 4}, kT5};
  auto items = ParseReadItems(params, data, three);
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(Bytes((*items)[0]->begin(), (*items)[0]->end()), Bytes{0xAB});
  EXPECT_EQ((*items)[1].error().Message(), "s7: item error 0x0A: object does not exist");
  EXPECT_EQ(Bytes((*items)[2]->begin(), (*items)[2]->end()), (Bytes{0x12, 0x34}));

  const std::tuple<Bytes, Bytes, std::string> refused[] = {
      {{0x04, 0x01}, {0xFF, 0x04, 0x00, 0x08, 0xAB, 0x00}, "s7: 1 items answered for 2 asked"},
      {{0x05, 0x02}, {}, "s7: malformed read response"},
      {{0x04, 0x02}, {0xFF, 0x04, 0x00, 0x08, 0xAB}, "s7: read data part too short"},
      {{0x04, 0x02},
       {0xFF, 0x04, 0x00, 0x08, 0xAB, 0x00, 0xFF, 0x04, 0x00, 0x10, 0x01},
       "s7: read data truncated: want 2 bytes, have 1"},
      // The second item one byte, where two were asked for: the first's neighbour, perhaps.
      {{0x04, 0x02},
       {0xFF, 0x04, 0x00, 0x08, 0xAB, 0x00, 0xFF, 0x04, 0x00, 0x08, 0xCD},
       "s7: item 2 answered with 1 bytes, 2 asked for"},
      {{0x04, 0x02},
       {0xFF, 0x04, 0x00, 0x10, 0xAB, 0xCD, 0xFF, 0x04, 0x00, 0x10, 0x01, 0x02},
       "s7: item 1 answered with 2 bytes, 1 asked for"},
      {{0x04, 0x02},
       {0xFF, 0x04, 0x00, 0x08, 0xAB, 0x00, 0xFF, 0x04, 0x00, 0x10, 0x01, 0x02, 0xFF, 0x04},
       "s7: read data holds 2 bytes after the 2 items asked"},
  };
  const Item two[] = {{.count = 1}, {.count = 2}};
  for (const auto& [params, data, error] : refused) {
    auto got = ParseReadItems(params, data, two);
    ASSERT_FALSE(got.has_value()) << error;
    EXPECT_EQ(got.error().Message(), error);
  }
  // The request names each item after the count.
  const Item both[] = {kDbw20, kT5};
  const Bytes request = BuildReadItems(5, both);
  EXPECT_EQ(Bytes(request.begin() + 6, request.begin() + 12),
            (Bytes{0x00, 0x1A, 0x00, 0x00, 0x04, 0x02}));
  const Bytes t5 = BuildRead(5, kT5);
  EXPECT_EQ(Bytes(request.end() - 12, request.end()), Bytes(t5.end() - 12, t5.end()));
}

// The worked messages and their replies as one conversation that tshark decodes field by field
// without an expert note.
TEST(S7Frames, TsharkDecodesTheConversation) {
  tarveloquin::testing::TempDir dir;
  const std::uint8_t on = 1;
  const Bytes cc{0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00};
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {isotcp::ConnectRequest(0x0100, 0x0102), true},
      {cc, false},
      {isotcp::DataPacket(BuildSetup(1)), true},
      {isotcp::DataPacket(AckFor(1, {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0xC0}, {})), false},
      {isotcp::DataPacket(BuildRead(5, kDbw20)), true},
      {isotcp::DataPacket(AckFor(5, {0x04, 0x01}, {0xFF, 0x04, 0x00, 0x10, 0x12, 0x34})), false},
      {isotcp::DataPacket(BuildWrite(6, kM10Bit3, kDataBit, 1, ByteView(&on, 1))), true},
      {isotcp::DataPacket(AckFor(6, {0x05, 0x01}, {0xFF})), false},
      {isotcp::DataPacket(BuildRead(7, kT5)), true},
  };
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, 102, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field :
       {"Function: Setup communication (0xf0)", "PDU length: 960", "Function: Read Var (0x04)",
        "DB 1.DBX 20.0 BYTE 2", "Function: Write Var (0x05)", "M 10.3 BIT 1",
        "Return code: Success (0xff)", "Protocol Data Unit Reference: 5"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::s7
