#include "protocols/fins/frames.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "protocols/fins/test_replies.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::fins {
namespace {

Address FinsAddr(std::string_view text) { return *ParseAddress(text); }

TEST(FinsFrames, GoldenRequests) {
  const Header h{.da1 = 0x14, .sa1 = 0x01, .sid = 1};
  EXPECT_EQ(BuildRead(h, FinsAddr("D100"), 2),
            (Bytes{0x80, 0x00, 0x02, 0x00, 0x14, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x82,
                   0x00, 0x64, 0x00, 0x00, 0x02}));
  const std::uint8_t on = 1;
  const Bytes bit = BuildWrite(h, FinsAddr("CIO5.15"), 1, ByteView(&on, 1));
  EXPECT_EQ(Bytes(bit.begin() + 10, bit.end()),
            (Bytes{0x01, 0x02, 0x30, 0x00, 0x05, 0x0F, 0x00, 0x01, 0x01}));
  EXPECT_EQ(NodeAddressRequest(),
            (Bytes{'F', 'I', 'N', 'S', 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const auto tcp = TcpHeader(kTcpFrame, 18);
  EXPECT_EQ(Bytes(tcp.begin(), tcp.end()),
            (Bytes{'F', 'I', 'N', 'S', 0, 0, 0, 26, 0, 0, 0, 2, 0, 0, 0, 0}));
}

TEST(FinsFrames, Responses) {
  const Bytes request = BuildRead({.da1 = 1, .sa1 = 1, .sid = 9}, FinsAddr("D100"), 2);
  const std::uint8_t words[] = {0x12, 0x34, 0x56, 0x78};
  const Bytes response = FinsResponseTo(request, 0, words);
  auto data = ParseResponse(response);
  ASSERT_TRUE(data);
  EXPECT_EQ(Bytes(data->begin(), data->end()), Bytes(std::begin(words), std::end(words)));
  auto echo = EchoOf(FinsResponseTo(request, 0));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->sid, 9);
  EXPECT_EQ(echo->command, kMemoryRead);

  struct Case {
    Bytes response;
    std::string error;
  };
  const Case cases[] = {
      {FinsResponseTo(request, 0x1103), "fins: end code 0x1103: address out of range"},
      {FinsResponseTo(request, 0x1001), "fins: end code 0x1001: see FINS end-code table"},
      {FinsResponseTo(request, 0x2002), "fins: end code 0x2002: data protected / read-only"},
      {Bytes(13, 0), "fins: response too short (13 bytes)"},
      {Bytes{}, "fins: response too short (0 bytes)"},
  };
  for (const Case& c : cases) {
    auto r = ParseResponse(c.response);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// A multiple read's response data item by item, checked against what was asked.
TEST(FinsFrames, MultipleReadResponses) {
  const Address items[] = {FinsAddr("D100"), FinsAddr("CIO5.15")};
  struct Case {
    Bytes data;
    std::string want;
  };
  const Case cases[] = {
      {{0x82, 0x12, 0x34, 0x30, 0x01}, "4660,1"},
      {{0x82, 0x12, 0x34, 0x30, 0x00}, "4660,0"},
      {{0x82, 0x12, 0x34, 0x30}, "fins: response holds 4 bytes, short of item 2"},
      {{0x82, 0x12, 0x34, 0xB0, 0x01}, "fins: response item 2 has area code 0xB0, 0x30 asked for"},
      {{0x82, 0x12, 0x34, 0x30, 0x01, 0x00}, "fins: response holds 6 bytes, 5 asked for"},
  };
  for (const Case& c : cases) {
    auto r = ParseMultipleRead(items, c.data);
    EXPECT_EQ(r ? fmt::format("{}", fmt::join(*r, ",")) : r.error().Message(), c.want);
  }
  // The command is refused whatever the relay and CPU error flags say.
  const Bytes request = BuildFins({}, kMultipleRead, MultipleReadParams(items));
  for (std::uint16_t code : {0x0401, 0x0402, 0x8441, 0x0481}) {
    EXPECT_TRUE(CommandRefused(EndCodeOf(FinsResponseTo(request, code)).value_or(0))) << code;
  }
  for (std::uint16_t code : {0x0000, 0x1103, 0x0040}) {
    EXPECT_FALSE(CommandRefused(EndCodeOf(FinsResponseTo(request, code)).value_or(0))) << code;
  }
}

TEST(FinsFrames, TcpPackets) {
  struct Case {
    Bytes header;
    std::string error;
  };
  const Case cases[] = {
      {{'F', 'I', 'N', 'X', 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0}, "fins: bad FINS/TCP magic"},
      {{'F', 'I', 'N', 'S', 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 0}, "fins: bad FINS/TCP length 7"},
      {{'F', 'I', 'N', 'S', 0, 0, 0x08, 0x09, 0, 0, 0, 2, 0, 0, 0, 0},
       "fins: bad FINS/TCP length 2057"},
      {{'F', 'I', 'N', 'S', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0, 0, 0},
       "fins: bad FINS/TCP length 4294967295"},
  };
  for (const Case& c : cases) {
    auto h = ParseTcpHeader(c.header);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), c.error);
  }
  auto largest =
      ParseTcpHeader(Bytes{'F', 'I', 'N', 'S', 0, 0, 0x08, 0x08, 0, 0, 0, 2, 0, 0, 0, 0});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->payload, 2048u);

  auto nodes = ParseNodeAddress(kTcpNodeResponse, Bytes{0, 0, 0, 5, 0, 0, 0, 10});
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->client, 5);
  EXPECT_EQ(nodes->server, 10);
  auto shortNodes = ParseNodeAddress(kTcpNodeResponse, Bytes{0, 0, 0, 5});
  ASSERT_FALSE(shortNodes);
  EXPECT_EQ(shortNodes.error().Message(), "fins: unexpected node-address response");
}

std::vector<testing::TsharkFrame> FinsConversation(bool tcp) {
  const Header h{.da1 = 0x14, .sa1 = 0x01, .sid = 1};
  const Bytes read = BuildRead(h, FinsAddr("D100"), 2);
  const std::uint8_t words[] = {0x12, 0x34, 0x56, 0x78};
  const std::uint8_t on = 1;
  const Bytes write =
      BuildWrite({.da1 = 0x14, .sa1 = 0x01, .sid = 2}, FinsAddr("CIO5.15"), 1, ByteView(&on, 1));
  const Address items[] = {FinsAddr("D100"), FinsAddr("CIO5.15"), FinsAddr("W3")};
  const Bytes multiple =
      BuildFins({.da1 = 0x14, .sa1 = 0x01, .sid = 3}, kMultipleRead, MultipleReadParams(items));
  const std::uint8_t values[] = {0x82, 0x12, 0x34, 0x30, 0x01, 0xB1, 0x00, 0x07};
  std::vector<Bytes> frames = {read,     FinsResponseTo(read, 0, words),
                               write,    FinsResponseTo(write, 0),
                               multiple, FinsResponseTo(multiple, 0, values)};
  std::vector<testing::TsharkFrame> out;
  if (tcp) {
    out.push_back({NodeAddressRequest(), true});
    out.push_back({FinsTcpPacket(Bytes{0, 0, 0, 1, 0, 0, 0, 0x14}, kTcpNodeResponse), false});
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out.push_back({tcp ? FinsTcpPacket(frames[i]) : frames[i], i % 2 == 0});
  }
  return out;
}

TEST(FinsFrames, TsharkDecodesTheConversation) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "FINS/TCP" : "UDP");
    tarveloquin::testing::TempDir dir;
    auto decoded = tarveloquin::testing::DecodeWithTshark(
        FinsConversation(tcp), 9600, dir.Path(),
        {.transport = tcp ? tarveloquin::testing::TsharkTransport::kTcp
                          : tarveloquin::testing::TsharkTransport::kUdp});
    if (!decoded.available) GTEST_SKIP() << decoded.error;
    ASSERT_TRUE(decoded.error.empty()) << decoded.error;
    EXPECT_EQ(decoded.expert, "") << decoded.text;
    std::vector<std::string> fields = {"Command CODE: Memory Area Read (0x0101)",
                                       "Memory Area Code: DM : Word contents (0x82)",
                                       "Beginning address: 0x0064",
                                       "Command CODE: Memory Area Write (0x0102)",
                                       "CIO Area : Bit status (0x30)",
                                       "Beginning address bits: 0x0f",
                                       "Destination node number: SYSMAC NET / LINK (0x14)",
                                       "Service ID: 0x02",
                                       "Command CODE: Multiple Memory Area Read (0x0104)",
                                       "Beginning address: 0x0005 (CIO5)",
                                       "Work Area : Word contents (0xb1)",
                                       "Response data: 1234",
                                       "Response data: 01",
                                       "Response data: 0007"};
    if (tcp) {
      fields.push_back("Command: Node Address Data Send (Server to Client) (0x00000001)");
      fields.push_back("Command: Frame Send (0x00000002)");
    }
    for (const std::string& field : fields) {
      EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
