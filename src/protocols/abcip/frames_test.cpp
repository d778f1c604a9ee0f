#include "protocols/abcip/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "protocols/abcip/test_controller.hpp"
#include "protocols/abcip/test_replies.hpp"
#include "protocols/enip/enip.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

const Bytes kMotorSpeedRead = {0x4C, 0x06, 0x91, 0x0A, 0x4D, 0x6F, 0x74, 0x6F,
                               0x72, 0x53, 0x70, 0x65, 0x65, 0x64, 0x01, 0x00};

TEST(AbcipFrames, MotorSpeedReadGoldenBytes) {
  EXPECT_EQ(BuildReadTag(EncodeTagPath("MotorSpeed").value(), 1), kMotorSpeedRead);
  Bytes send = {0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x05, 0x10, 0x00};
  send.insert(send.end(), kMotorSpeedRead.begin(), kMotorSpeedRead.end());
  send.insert(send.end(), {0x01, 0x00, 0x01, 0x00});
  EXPECT_EQ(UnconnectedSend(kMotorSpeedRead, 0), send);

  const Bytes frame = enip::SendRRDataFrame(0x11223344, 1, send);
  ASSERT_EQ(frame.size(), 70u);
  Bytes want = {0x6F, 0x00, 46,   0x00, 0x44, 0x33, 0x22, 0x11, 0,    0,    0,    0,   0x01, 0,
                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   0,    0,
                0x05, 0x00, 0x02, 0x00, 0,    0,    0,    0,    0xB2, 0x00, 0x1E, 0x00};
  want.insert(want.end(), send.begin(), send.end());
  EXPECT_EQ(frame, want);
}

TEST(AbcipFrames, SessionFramesGoldenBytes) {
  EXPECT_EQ(enip::RegisterSessionRequest(), (Bytes{0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(enip::UnRegisterSessionRequest(0x01020304),
            (Bytes{0x66, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AbcipFrames, UnconnectedSendPadsAndRoutes) {
  // A 3-byte request gets a pad byte before the route; slot 300 routes as its low byte, 44.
  const Bytes odd = {0x4C, 0x00, 0x01};
  EXPECT_EQ(UnconnectedSend(odd, 300), (Bytes{0x52, 0x02, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x05, 0x03,
                                              0x00, 0x4C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 44}));
  const Bytes write =
      BuildWriteTag(EncodeTagPath("Motor").value(), kReal, 1, Bytes{0xC3, 0xF5, 0x48, 0x40});
  EXPECT_EQ(write, (Bytes{0x4D, 0x04, 0x91, 0x05, 'M', 'o', 't', 'o', 'r', 0x00, 0xCA, 0x00, 0x01,
                          0x00, 0xC3, 0xF5, 0x48, 0x40}));
}

TEST(AbcipFrames, ParseCIPReplyCases) {
  struct Case {
    std::string name;
    Bytes reply;
    Bytes data;  // when `error` is empty
    bool partial;
    std::string error;
  };
  const Bytes readReply = ReadTagReply(kDint, {1, 0, 0, 0});
  Bytes wrapped = CipReplyOf(kUnconnectedSendService, 0, readReply);
  const Case cases[] = {
      {"direct", readReply, {0xC4, 0x00, 1, 0, 0, 0}, false, ""},
      {"in the Unconnected Send reply", wrapped, {0xC4, 0x00, 1, 0, 0, 0}, false, ""},
      {"partial",
       CipReplyOf(kReadTagService, 0x06, {0xC4, 0x00, 1, 0}),
       {0xC4, 0x00, 1, 0},
       true,
       ""},
      {"extra status skipped",
       CipReplyOf(kReadTagService, 0, {7}, {0x1234, 0x5678}),
       {7},
       false,
       ""},
      {"status 0x04 with a status word",
       CipReplyOf(kReadTagService, 0x04, {}, {0x0000}),
       {},
       false,
       "controllogix: CIP status 0x04: path segment error (tag may not exist)"},
      {"status 0x1F by code alone",
       CipReplyOf(kReadTagService, 0x1F, {}),
       {},
       false,
       "controllogix: CIP status 0x1F"},
      {"routing failed",
       CipReplyOf(kUnconnectedSendService, 0x01, {}, {0x0204}),
       {},
       false,
       "controllogix: CIP status 0x01: connection failure"},
      {"too short", {0xCC, 0x00, 0x00}, {}, false, "controllogix: CIP reply too short"},
      {"truncated",
       {0xCC, 0x00, 0x00, 0x02, 0x00, 0x00},
       {},
       false,
       "controllogix: CIP reply truncated"},
      {"empty wrapper",
       CipReplyOf(kUnconnectedSendService, 0, {}),
       {},
       false,
       "controllogix: CIP reply too short"},
  };
  for (const Case& c : cases) {
    auto got = ParseCIPReply(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(Bytes(got->data.begin(), got->data.end()), c.data) << c.name;
      EXPECT_EQ(got->partial, c.partial) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(AbcipFrames, UnwrapSendRRDataPerVariant) {
  auto body = [](std::uint16_t count, Bytes items) {
    Bytes b = {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(count), 0};
    b.insert(b.end(), items.begin(), items.end());
    return b;
  };
  struct Case {
    std::string name;
    Bytes body;
    std::string logix;  // the data as text, or the error
    std::string pccc;
  };
  auto text = [](const base::Result<enip::ByteView>& r) {
    return r ? std::string(r->begin(), r->end()) : r.error().Message();
  };
  const Case cases[] = {
      {"null then data", body(2, {0, 0, 0, 0, 0xB2, 0, 2, 0, 'o', 'k'}), "ok", "ok"},
      {"both data items: the second", body(2, {0xB2, 0, 1, 0, 'a', 0xB2, 0, 1, 0, 'b'}), "b", "b"},
      {"three items", body(3, {0, 0, 0, 0, 0xB2, 0, 1, 0, 'x', 0, 0, 0, 0}),
       "controllogix: expected 2 CPF items, got 3", "x"},
      {"empty", {}, "controllogix: SendRRData body too short", "pccc: SendRRData body too short"},
      {"item header cut", body(2, {0, 0, 0}), "controllogix: truncated CPF item",
       "pccc: truncated CPF item"},
      {"item overruns", body(2, {0, 0, 9, 0, 1}), "controllogix: CPF item overruns packet",
       "pccc: CPF item overruns packet"},
      {"no data item", body(2, {0, 0, 0, 0, 0xB1, 0, 0, 0}),
       "controllogix: no unconnected data item in reply", "pccc: no data item in reply"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(enip::UnwrapSendRRData(enip::kLogix, c.body)), c.logix) << c.name;
    EXPECT_EQ(text(enip::UnwrapSendRRData(enip::kPccc, c.body)), c.pccc) << c.name;
  }
}

// A session, the MotorSpeed read, a REAL write and the paths of the examples, decoded by tshark
// as ENIP/CIP without an expert note.
TEST(AbcipFrames, TsharkDecodesTheConversation) {
  tarveloquin::testing::TempDir dir;
  const std::uint32_t session = 0x11223344;
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {enip::RegisterSessionRequest(), true},
      {RegisterReply(session), false},
  };
  std::uint64_t context = 0;
  auto exchange = [&](const Bytes& request, const Bytes& reply) {
    ++context;
    frames.push_back({enip::SendRRDataFrame(session, context, UnconnectedSend(request, 0)), true});
    frames.push_back({RRDataReply(session, context, reply), false});
  };
  exchange(kMotorSpeedRead, ReadTagReply(kDint, {0x2A, 0, 0, 0}));
  exchange(BuildWriteTag(EncodeTagPath("Motor").value(), kReal, 1, Bytes{0xC3, 0xF5, 0x48, 0x40}),
           CipReplyOf(kWriteTagService, 0, {}));
  for (const char* name :
       {"A.B[300]", "X[70000]", "Program:MainProgram.Count", "Grid[1][2]", "Recipe[3]"}) {
    exchange(BuildReadTag(EncodeTagPath(name).value(), 1),
             CipReplyOf(kReadTagService, 0x04, {}, {0x0000}));
  }
  frames.push_back({enip::UnRegisterSessionRequest(session), true});
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, enip::kDefaultPort, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  // Read Tag and Write Tag are the controller's own services: tshark names their codes only.
  for (const char* field :
       {"Command: Register Session (0x0065)", "Command: Send RR Data (0x006f)",
        "Command: Unregister Session (0x0066)", "Sender Context: 0200000000000000",
        "Service: Unconnected Send (0x52)", "Route Path: Port: Backplane, Address: 0",
        "Service: Unknown Service (0x4c) (Request)", "Service: Unknown Service (0x4d) (Request)",
        "ANSI Symbol: MotorSpeed", "ANSI Symbol: Program:MainProgram", "ANSI Symbol: Count",
        "Path Segment: 0x28 (8-Bit Member Segment)", "Path Segment: 0x29 (16-Bit Member Segment)",
        "Path Segment: 0x2a (32-Bit Member Segment)", "General Status: Success (0x00)",
        "General Status: Path segment error (0x04)", "Additional Status: 0x0000"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

// A Multiple Service Packet of three Read Tags, its golden bytes, and the scripted controller's
// reply with the second tag refused, decoded by tshark without an expert note.
TEST(AbcipFrames, MultipleServicePacketDecodes) {
  std::vector<Bytes> reads;
  for (const char* name : {"MotorSpeed", "Missing", "Level"}) {
    reads.push_back(BuildReadTag(EncodeTagPath(name).value(), 1));
  }
  const Bytes packet = BuildMultipleService(reads);
  Bytes want = {0x0A, 0x02, 0x20, 0x02, 0x24, 0x01, 0x03, 0x00, 0x08, 0x00, 0x18, 0x00, 0x26, 0x00};
  for (const Bytes& r : reads) want.insert(want.end(), r.begin(), r.end());
  EXPECT_EQ(packet, want);
  EXPECT_EQ(packet.size(), MultipleServiceSize(3, reads[0].size() + reads[1].size() + 12));

  FakeController fake;
  fake.Set("MotorSpeed", kDint, {0x2A, 0, 0, 0});
  fake.Set("Level", kReal, {0xC3, 0xF5, 0x48, 0x40});
  const Bytes reply = fake.Answer(packet);
  auto parsed = ParseMultipleReply(reply, reads);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->status, kEmbeddedServiceErrorStatus);
  ASSERT_EQ(parsed->replies.size(), 3u);
  EXPECT_EQ(Bytes(parsed->replies[1].begin(), parsed->replies[1].end()),
            CipReplyOf(kReadTagService, 0x04, {}, {0x0000}));
  EXPECT_FALSE(ParseMultipleReply(reply, std::span<const Bytes>(reads).first(2)).has_value());
  // An embedded reply to another service (a Write Tag's, 0xCD) answers no Read Tag.
  Bytes other = reply;
  other[static_cast<std::size_t>(parsed->replies[1].data() - reply.data())] = 0xCD;
  auto wrong = ParseMultipleReply(other, reads);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "controllogix: multiple service reply 2 answers service 0x4D, 0x4C was asked");

  tarveloquin::testing::TempDir dir;
  const std::uint32_t session = 0x11223344;
  const std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {enip::RegisterSessionRequest(), true},
      {RegisterReply(session), false},
      {enip::SendRRDataFrame(session, 1, UnconnectedSend(packet, 0)), true},
      {RRDataReply(session, 1, reply), false},
      {enip::UnRegisterSessionRequest(session), true},
  };
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, enip::kDefaultPort, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field : {"Service: Multiple Service Packet (Request)", "Number of Services: 3",
                            "Offset: 38", "Service Packet #2: 'Missing' - Service (0x4c)",
                            "Service: Multiple Service Packet (Response)",
                            "General Status: Embedded service error (0x1e)",
                            "Service Packet #1: Success: 'MotorSpeed' - Service (0x4c)",
                            "Service Packet #2: Path segment error: 'Missing' - Service (0x4c)",
                            "Service Packet #3: Success: 'Level' - Service (0x4c)"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::abcip
