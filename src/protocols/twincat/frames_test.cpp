// Golden frames of the commands the client sends, their reply parsers, the error table, and
// tshark's decode of a whole conversation.
#include "protocols/twincat/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/twincat/test_router.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

const NetID kTarget{{192, 168, 1, 10, 1, 1}};
const NetID kSource{{192, 168, 1, 20, 1, 1}};

AmsHeader TwincatRequest(std::uint16_t command, std::uint32_t invokeId) {
  return {.target = kTarget,
          .targetPort = 851,
          .source = kSource,
          .sourcePort = 33000,
          .command = command,
          .state = kStateCommand,
          .invokeId = invokeId};
}

// The AMS/TCP and AMS headers of a request from kSource:33000 to kTarget:851.
Bytes TwincatHeader(std::uint16_t command, std::uint32_t dataLength, std::uint8_t invokeId) {
  const auto n = static_cast<std::uint8_t>(dataLength);
  return {0x00,
          0x00,
          static_cast<std::uint8_t>(32 + n),
          0x00,
          0x00,
          0x00,  // AMS/TCP
          192,
          168,
          1,
          10,
          1,
          1,
          0x53,
          0x03,  // target, 851
          192,
          168,
          1,
          20,
          1,
          1,
          0xE8,
          0x80,  // source, 33000
          static_cast<std::uint8_t>(command),
          0x00,
          0x04,
          0x00,  // command, flags
          n,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,  // length, error
          invokeId,
          0x00,
          0x00,
          0x00};
}

Bytes Joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TwincatFrames, RequestsGoldenBytes) {
  struct Case {
    std::string what;
    std::uint16_t command;
    Bytes data;
    Bytes want;  // the data after the headers
  };
  const Case cases[] = {
      {"ReadDeviceInfo", kReadDeviceInfo, {}, {}},
      {"Read by handle 0x1A, 4 bytes",
       kRead,
       ReadRequest(kSymbolValueByHandle, 0x1A, 4),
       {0x05, 0xF0, 0, 0, 0x1A, 0, 0, 0, 4, 0, 0, 0}},
      {"Write by handle 0x1A",
       kWrite,
       WriteRequest(kSymbolValueByHandle, 0x1A, Bytes{0x78, 0x56}),
       {0x05, 0xF0, 0, 0, 0x1A, 0, 0, 0, 2, 0, 0, 0, 0x78, 0x56}},
      {"handle of MAIN.x",
       kReadWrite,
       HandleRequest("MAIN.x"),
       {0x03, 0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 'M', 'A', 'I', 'N', '.', 'x', 0}},
      {"release 0x1A",
       kWrite,
       ReleaseRequest(0x1A),
       {0x06, 0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x1A, 0, 0, 0}},
  };
  std::uint8_t invokeId = 1;
  for (const Case& c : cases) {
    const Bytes frame = BuildFrame(TwincatRequest(c.command, invokeId), c.data);
    EXPECT_EQ(frame,
              Joined(TwincatHeader(c.command, static_cast<std::uint32_t>(c.want.size()), invokeId),
                     c.want))
        << c.what;
    auto parsed = ParseFrame(frame);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed->header.target, kTarget);
    EXPECT_EQ(parsed->header.invokeId, invokeId);
    EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()), c.want);
    ++invokeId;
  }
}

TEST(TwincatFrames, FrameChecks) {
  Bytes frame = ReplyTo(TwincatRequest(kRead, 3), ReadReplyData({1, 2}));
  frame.push_back(0xEE);  // bytes past the data are ignored
  auto parsed = ParseFrame(frame);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->data.size(), 10u);
  frame[0] = 0x12;
  frame[1] = 0x0A;
  EXPECT_EQ(ParseFrame(frame).error().Message(),
            "twincat: AMS/TCP reserved bytes are 0x120A, want 0x0000");
  frame[0] = frame[1] = 0;
  frame[26] = 40;  // the AMS data length
  EXPECT_EQ(ParseFrame(frame).error().Message(), "twincat: AMS data length 40 exceeds the frame");
}

TEST(TwincatFrames, ReplyParsers) {
  const std::string arrow = " \u2014 ";
  struct Case {
    std::string what;
    std::string got;
  };
  auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().Message(); };
  Bytes info = {0, 0, 0, 0, 3, 1, 0xB8, 0x0F, 'P', 'l', 'c'};
  info.resize(24, 0);
  auto parsedInfo = ParseDeviceInfoReply(info);
  ASSERT_TRUE(parsedInfo.has_value());
  EXPECT_EQ(parsedInfo->build, 4024);
  EXPECT_EQ(parsedInfo->name, "Plc");
  auto read = ParseReadReply(ReadReplyData({0x78, 0x56, 0x34, 0x12}), kSymbolValueByHandle, 0x1A);
  EXPECT_EQ(*read, (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(*ParseHandleReply(ReadReplyData({0x1A, 0, 0, 0}), "MAIN.x"), 0x1Au);

  const Case cases[] = {
      {"info no result", msg(ParseDeviceInfoReply(Bytes{0, 0}))},
      {"info result", msg(ParseDeviceInfoReply(ResultOnly(0x7)))},
      {"info short", msg(ParseDeviceInfoReply(Bytes(23, 0)))},
      {"read no result", msg(ParseReadReply(Bytes{0}, 0xF005, 0x1A))},
      {"read result", msg(ParseReadReply(ResultOnly(0x700), 0xF005, 0x1A))},
      {"read short", msg(ParseReadReply(Bytes(7, 0), 0xF005, 0x1A))},
      {"read declares more", msg(ParseReadReply(Bytes{0, 0, 0, 0, 4, 0, 0, 0, 1}, 0xF005, 0))},
      {"write short", msg(ParseWriteReply(Bytes{0, 0, 0}, 0xF005, 0x1A))},
      {"write result", msg(ParseWriteReply(ResultOnly(0x704), 0xF005, 0x1A))},
      {"handle no result", msg(ParseHandleReply(Bytes{}, "MAIN.x"))},
      {"handle result", msg(ParseHandleReply(ResultOnly(0x710), "MAIN.x"))},
      {"handle short", msg(ParseHandleReply(Bytes(7, 0), "MAIN.x"))},
      {"handle declares 2", msg(ParseHandleReply(Bytes{0, 0, 0, 0, 2, 0, 0, 0, 1, 2}, "MAIN.x"))},
      {"handle cut", msg(ParseHandleReply(Bytes{0, 0, 0, 0, 4, 0, 0, 0, 1, 2}, "MAIN.x"))},
  };
  const std::vector<std::string> want = {
      "twincat: ReadDeviceInfo reply has no result code",
      "twincat: ReadDeviceInfo failed: target machine not found" + arrow +
          "is an AMS route configured for this client?",
      "twincat: short ReadDeviceInfo reply",
      "twincat: Read reply has no result code",
      "twincat: Read(0xF005:0x1A) failed: ADS error 1792 (0x700)",
      "twincat: short Read reply",
      "twincat: Read reply declares 4 bytes but carries 1",
      "twincat: short Write reply",
      "twincat: Write(0xF005:0x1A) failed: reading or writing not permitted",
      "twincat: handle reply for \"MAIN.x\" has no result code",
      "twincat: resolving symbol \"MAIN.x\" failed: symbol not found" + arrow +
          "check the variable name and that the project is downloaded",
      "twincat: short handle reply for \"MAIN.x\"",
      "twincat: handle reply for \"MAIN.x\" carries 2 bytes, want 4",
      "twincat: handle reply for \"MAIN.x\" carries 4 bytes, want 4",
  };
  ASSERT_EQ(std::size(cases), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(cases[i].got, want[i]) << cases[i].what;
}

TEST(TwincatFrames, ErrorTableAndCommandNames) {
  int known = 0;
  for (std::uint32_t code = 0; code < 0x800; ++code) {
    if (AdsErrorText(code).rfind("ADS error ", 0) != 0) ++known;
  }
  EXPECT_EQ(known, 59);
  EXPECT_EQ(AdsErrorText(0x711),
            "symbol version invalid \u2014 the PLC was rebuilt, so cached handles are stale");
  EXPECT_EQ(AdsErrorText(0x71A), "ADS error 1818 (0x71A)");
  EXPECT_EQ(AdsErrorText(0x70B), "invalid parameter values");
  const base::Error err = AdsError(0x6, "Read");
  EXPECT_EQ(err.Message(),
            "twincat: Read failed: target port not found \u2014 is the PLC runtime "
            "started?");
  EXPECT_TRUE(base::Is(err, kAdsError));
  EXPECT_EQ(AdsCode(base::Wrapf(err, "tag x")), 0x6u);
  EXPECT_EQ(AdsCode(base::Error("twincat: short Read reply")), std::nullopt);
  EXPECT_EQ(CommandName(kReadWrite), "ReadWrite");
  EXPECT_EQ(CommandName(8), "DeviceNotification");
  EXPECT_EQ(CommandName(0), "command-0x0000");
  EXPECT_EQ(CommandName(0x1234), "command-0x1234");
}

TEST(TwincatFrames, TsharkDecodesTheConversation) {
  tarveloquin::testing::TempDir dir;
  Bytes info = {0, 0, 0, 0, 3, 1, 0xB8, 0x0F, 'P', 'l', 'c'};
  info.resize(24, 0);
  const std::vector<std::pair<AmsHeader, Bytes>> requests = {
      {TwincatRequest(kReadDeviceInfo, 1), {}},
      {TwincatRequest(kReadWrite, 2), HandleRequest("MAIN.fSpeed")},
      {TwincatRequest(kRead, 3), ReadRequest(kSymbolValueByHandle, 0x1A, 4)},
      {TwincatRequest(kWrite, 4),
       WriteRequest(kSymbolValueByHandle, 0x1A, Bytes{0, 0, 0x20, 0x41})},
      {TwincatRequest(kWrite, 5), ReleaseRequest(0x1A)},
  };
  const std::vector<Bytes> replies = {info, ReadReplyData({0x1A, 0, 0, 0}),
                                      ReadReplyData({0, 0, 0x20, 0x41}), ResultOnly(0),
                                      ResultOnly(0)};
  std::vector<tarveloquin::testing::TsharkFrame> frames;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    frames.push_back({BuildFrame(requests[i].first, requests[i].second), true});
    frames.push_back({ReplyTo(requests[i].first, replies[i]), false});
  }
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, kDefaultPort, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field :
       {"AMS Target Net Id: 192.168.1.10.1.1", "AMS Sender Net Id: 192.168.1.20.1.1",
        "AMS Sender port: 33000", "AMS Target port: 851", "CmdId: ADS Read Device Info (1)",
        "Device Name: Plc", "ADS ReadWrite Request", "IndexGroup: 0x0000f003", "CBWriteLength: 12",
        "ADS Read Request", "IndexGroup: 0x0000f005", "IndexOffset: 0x0000001a",
        "ADS Write Request", "IndexGroup: 0x0000f006", "InvokeId: 0x00000005",
        "StateFlags: 0x0005"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

// A sum read of three variables: its golden bytes, the reply with the second one refused (its
// slot still there), each rejection of the reply, and tshark's decode without an expert note.
TEST(TwincatFrames, SumRead) {
  const SumItem items[] = {{kSymbolValueByHandle, 0x1A, 4},
                           {kSymbolValueByHandle, 0x1B, 2},
                           {kSymbolValueByHandle, 0x1C, 1}};
  const Bytes request = SumReadRequest(items);
  const Bytes want = {0x80, 0xF0, 0, 0, 3,    0, 0, 0, 19, 0, 0, 0, 36, 0, 0, 0,  //
                      0x05, 0xF0, 0, 0, 0x1A, 0, 0, 0, 4,  0, 0, 0,               //
                      0x05, 0xF0, 0, 0, 0x1B, 0, 0, 0, 2,  0, 0, 0,               //
                      0x05, 0xF0, 0, 0, 0x1C, 0, 0, 0, 1,  0, 0, 0};
  EXPECT_EQ(request, want);
  const Bytes payload = {0,    0,    0,    0,    0x11, 0x07, 0,   0, 0, 0, 0, 0,  // the results
                         0x78, 0x56, 0x34, 0x12, 0,    0,    0x01};               // the slots
  auto parsed = ParseSumReadReply(ReadReplyData(payload), items);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ(*(*parsed)[0], (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ((*parsed)[1].error().Message(),
            ParseReadReply(ResultOnly(0x711), kSymbolValueByHandle, 0x1B).error().Message());
  EXPECT_EQ(*(*parsed)[2], (Bytes{0x01}));
  // A reply of any other length is no answer to these three items: one result code short (the
  // first two items' results and slots), a slot cut or one byte added.
  const Bytes twoOfThree = {0, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x22, 0x11};
  Bytes added = payload;
  added.push_back(0);
  Bytes declaredShort = ReadReplyData(payload);
  declaredShort[4] = 18;
  struct Case {
    Bytes reply;
    std::string error;
  };
  const Case cases[] = {
      {ResultOnly(0x701), AdsError(0x701, "ReadWrite(0xF080:0x3)").Message()},
      {Bytes{0, 0, 0, 0, 4, 0, 0, 0}, "twincat: ReadWrite reply declares 4 bytes but carries 0"},
      {ReadReplyData(Bytes(8, 0)), "twincat: sum read reply of 3 items carries 8 bytes, want 19"},
      {ReadReplyData(twoOfThree), "twincat: sum read reply of 3 items carries 14 bytes, want 19"},
      {ReadReplyData(Bytes(payload.begin(), payload.end() - 1)),
       "twincat: sum read reply of 3 items carries 18 bytes, want 19"},
      {ReadReplyData(added), "twincat: sum read reply of 3 items carries 20 bytes, want 19"},
      {declaredShort, "twincat: ReadWrite reply declares 18 bytes but carries 19"},
  };
  for (const Case& c : cases) {
    auto got = ParseSumReadReply(c.reply, items);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }

  tarveloquin::testing::TempDir dir;
  // The reply one result short is a well-formed ADS frame: only its length betrays it.
  const AmsHeader header = TwincatRequest(kReadWrite, 7);
  const AmsHeader again = TwincatRequest(kReadWrite, 8);
  const std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {BuildFrame(header, request), true},
      {ReplyTo(header, ReadReplyData(payload)), false},
      {BuildFrame(again, request), true},
      {ReplyTo(again, ReadReplyData(twoOfThree)), false}};
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, kDefaultPort, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  // tshark shows a sum read's list and results as the call's data.
  for (const char* field : {"ADS ReadWrite Request", "IndexGroup: 0x0000f080",
                            "IndexOffset: 0x00000003", "CBReadLength: 19", "CBWriteLength: 36",
                            "ADS ReadWrite Response", "CbLength: 19", "CbLength: 14"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::twincat
