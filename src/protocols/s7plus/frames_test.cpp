#include "protocols/s7plus/frames.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "protocols/isotcp/isotcp.hpp"
#include "protocols/s7plus/client.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

const Item kSpeed{.symbol = "Motor.Speed", .type = "real"};

// Response data of GetMultiVariables (sequence 2, session 0x12C) with `body`.
Bytes MultiReply(const Bytes& body) {
  Bytes out{0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x2C};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string ErrorOf(const base::Result<tags::AnyValue>& r) {
  return r.has_value() ? "value " + tags::FormatValue(*r) : r.error().Message();
}

TEST(S7PlusFrames, VariableLengthIntegers) {
  struct Case {
    Bytes bytes;
    std::uint64_t unsignedValue;
    std::int64_t signedValue;
    std::size_t used;
  };
  const Case cases[] = {
      {{0x00}, 0, 0, 1},
      {{0x7F}, 127, -1, 1},
      {{0x40}, 64, -64, 1},
      {{0x3F}, 63, 63, 1},
      {{0x81, 0x00}, 128, 128, 2},
      {{0x81, 0x80, 0x00}, 16384, 16384, 3},
      {{0xFF, 0x7F}, 16383, -1, 2},
      {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF, 0xFFFFFFFF, 5},
      // Nine bytes still follow the sign rule (bit 62 set: 2^62 - 2^63).
      {{0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       std::uint64_t{1} << 62,
       -(std::int64_t{1} << 62),
       9},
      {{0x81, 0x00, 0x55}, 128, 128, 2},  // what follows is not read
  };
  for (const Case& c : cases) {
    auto u = GetVaruint(c.bytes);
    auto s = GetVarint(c.bytes);
    ASSERT_TRUE(u.has_value() && s.has_value()) << c.unsignedValue;
    EXPECT_EQ(u->value, c.unsignedValue);
    EXPECT_EQ(s->value, c.signedValue) << c.unsignedValue;
    EXPECT_EQ(u->used, c.used);
    EXPECT_EQ(s->used, c.used);
  }
  // Ten bytes: taken as they stand, no sign rule.
  Bytes ten(9, 0xFF);
  ten.push_back(0x7F);
  EXPECT_EQ(GetVaruint(ten)->value, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(GetVarint(ten)->value, -1);
  EXPECT_EQ(GetVaruint(ten)->used, 10u);
  for (const Bytes& bad : {Bytes{}, Bytes{0x81}, Bytes(10, 0x80), Bytes(12, 0x80)}) {
    EXPECT_EQ(GetVaruint(bad).error().Message(), "s7plus: truncated varuint");
    EXPECT_EQ(GetVarint(bad).error().Message(), "s7plus: truncated varint");
  }
  const std::pair<std::uint64_t, Bytes> encoded[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {16384, {0x81, 0x80, 0x00}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& [value, bytes] : encoded) {
    Bytes out;
    PutVaruint(out, value);
    EXPECT_EQ(out, bytes) << value;
    EXPECT_EQ(GetVaruint(out)->value, value);
  }
}

// The worked messages: the CreateObject of sequence 1 and the read of Motor.Speed with sequence 2
// in session 0x12C, each as the whole TCP write; the called TSAPs of rack and slot.
TEST(S7PlusFrames, RequestsAsGoldenBytes) {
  EXPECT_EQ(isotcp::DataPacket(BuildTelegram(kVersionSetup, BuildCreateObject(1))),
            (Bytes{0x03, 0x00, 0x00, 0x1D, 0x02, 0xF0, 0x80, 0x72, 0x01, 0x00,
                   0x0E, 0x31, 0x00, 0x00, 0x04, 0xCA, 0x00, 0x00, 0x00, 0x01,
                   0x00, 0x00, 0x00, 0x00, 0x01, 0x72, 0x01, 0x00, 0x00}));
  const Bytes data = BuildGetMultiRequest(2, 0x12C, std::span<const Item>(&kSpeed, 1));
  EXPECT_EQ(data,
            (Bytes{0x31, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x2C,
                   0x01, 0x0B, 0x4D, 0x6F, 0x74, 0x6F, 0x72, 0x2E, 0x53, 0x70, 0x65, 0x65, 0x64}));
  EXPECT_EQ(GetMultiRequestSize(std::span<const Item>(&kSpeed, 1)), data.size());
  const Bytes packet = isotcp::DataPacket(BuildTelegram(kVersionData, data));
  ASSERT_EQ(packet.size(), 41u);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 11),
            (Bytes{0x03, 0x00, 0x00, 0x29, 0x02, 0xF0, 0x80, 0x72, 0x02, 0x00, 0x1A}));
  EXPECT_EQ(Bytes(packet.end() - 4, packet.end()), (Bytes{0x72, 0x02, 0x00, 0x00}));

  // The longest request that fits one telegram fills a TPKT to its last byte.
  const Item longest{.symbol = std::string(kMaxRequestData - kHeaderSize - 1 - 3, 'a'),
                     .type = "real"};
  ASSERT_EQ(GetMultiRequestSize(std::span<const Item>(&longest, 1)), kMaxRequestData);
  EXPECT_EQ(
      isotcp::DataPacket(BuildTelegram(kVersionData, BuildGetMultiRequest(
                                                         1, 0, std::span<const Item>(&longest, 1))))
          .size(),
      65535u);

  EXPECT_EQ(WithDefaults({.host = "plc"}).remoteTsap, 0x0301);
  EXPECT_EQ(WithDefaults({.host = "plc", .rack = 1, .slot = 2}).remoteTsap, 0x0322);
  const Config defaults = WithDefaults({.host = "plc"});
  EXPECT_EQ(defaults.port, 102);
  EXPECT_EQ(defaults.localTsap, 0x0100);
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(5));
}

TEST(S7PlusFrames, TelegramDecoding) {
  Bytes digest{0x01, 0x20};
  digest.insert(digest.end(), 32, 0xEE);
  const Bytes plain = MultiReply({0x00});
  Bytes protectedData = digest;
  protectedData.insert(protectedData.end(), plain.begin(), plain.end());
  struct Case {
    std::string name;
    Bytes payload;
    std::string error;  // empty: decodes to `data`
    Bytes data;
    std::uint8_t version = 0x02;
  };
  const Case cases[] = {
      {"empty", {}, "s7plus: not an S7CommPlus telegram (id 0x00)"},
      {"short", {0x72, 0x02, 0x00}, "s7plus: not an S7CommPlus telegram (id 0x72)"},
      {"other id", {0x32, 0x02, 0x00, 0x00}, "s7plus: not an S7CommPlus telegram (id 0x32)"},
      {"keep-alive", {0x72, 0xFF, 0x12, 0x34}, "", {}, 0xFF},
      {"length past the telegram",
       {0x72, 0x02, 0x00, 0x05, 1, 2, 3},
       "s7plus: data length 5 exceeds telegram (7 bytes)"},
      {"no trailer", {0x72, 0x02, 0x00, 0x02, 0xAB, 0xCD}, "", {0xAB, 0xCD}},
      {"wrong trailer", {0x72, 0x02, 0x00, 0x01, 0xAB, 0x00, 0x00, 0x00, 0x09}, "", {0xAB}},
      {"any other version", {0x72, 0x07, 0x00, 0x01, 0xAB}, "", {0xAB}, 0x07},
      {"version 3 plain", BuildTelegram(0x03, plain), "", plain, 0x03},
      {"version 3 digest", BuildTelegram(0x03, protectedData), "", plain, 0x03},
      {"integrity id only", BuildTelegram(0x03, Bytes{0x81, 0x01}),
       "s7plus: malformed integrity block"},
      {"digest of 16", BuildTelegram(0x03, Bytes{0x01, 0x10, 0x00}),
       "s7plus: unexpected integrity digest length 16"},
      {"digest cut short", BuildTelegram(0x03, Bytes(digest.begin(), digest.end() - 1)),
       "s7plus: unexpected integrity digest length 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = DecodeFrame(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(frame.has_value()) << frame.error().Message();
      EXPECT_EQ(frame->version, c.version);
      EXPECT_EQ(frame->data, c.data);
    } else {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().Message(), c.error);
    }
  }
  EXPECT_EQ(ParseResponseData(Bytes(12, 0x32)).error().Message(),
            "s7plus: response data part too short (12 bytes)");
  EXPECT_EQ(ParseResponseData(Bytes(13, 0x31)).error().Message(),
            "s7plus: expected a response opcode, got 0x31");
  Bytes old = MultiReply({0xAA});
  old[0] = 0x02;
  auto response = ParseResponseData(old);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->function, kGetMultiVariables);
  EXPECT_EQ(response->seq, 2);
  EXPECT_EQ(response->session, 0x12Cu);
  EXPECT_EQ(Bytes(response->body.begin(), response->body.end()), Bytes{0xAA});
}

// Every entry of the value table and every failure of a value item.
TEST(S7PlusFrames, ValueItems) {
  struct Case {
    std::string type;
    Bytes item;
    tags::AnyValue want;  // null: fails with `error`
    std::string error;
    std::size_t used = 0;
  };
  const Case cases[] = {
      {"bool", {0x00, 0x01, 0x02}, true, "", 3},
      {"bool", {0x00, 0x01, 0x00}, false, "", 3},
      {"usint", {0x00, 0x02, 0xFF}, std::uint64_t{255}, "", 3},
      {"uint", {0x00, 0x03, 0xFF, 0xFE}, std::uint64_t{65534}, "", 4},
      {"udint", {0x00, 0x04, 0x81, 0x00}, std::uint64_t{128}, "", 4},
      {"sint", {0x00, 0x06, 0x80}, std::int64_t{-128}, "", 3},
      {"int", {0x00, 0x07, 0xFF, 0xFE}, std::int64_t{-2}, "", 4},
      {"dint", {0x00, 0x08, 0x7F}, std::int64_t{-1}, "", 3},
      {"dint", {0x00, 0x08, 0x81, 0x00}, std::int64_t{128}, "", 4},
      {"byte", {0x00, 0x0A, 0x7F}, std::uint64_t{127}, "", 3},
      {"word", {0x00, 0x0B, 0xFF, 0xFE}, std::uint64_t{65534}, "", 4},
      {"dword", {0x00, 0x0C, 0xDE, 0xAD, 0xBE, 0xEF}, std::uint64_t{0xDEADBEEF}, "", 6},
      {"lword",
       {0x00, 0x0D, 0x80, 0, 0, 0, 0, 0, 0, 0x01},
       std::uint64_t{0x8000000000000001},
       "",
       10},
      {"real", {0x00, 0x0E, 0x42, 0x28, 0x00, 0x00}, 42.0, "", 6},
      {"real", {0x00, 0x0E, 0x3F, 0x80, 0x00, 0x00, 0x99}, 1.0, "", 6},
      {"lreal",
       {0x00, 0x0F, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18},
       3.141592653589793,
       "",
       10},
      {"string", {0x00, 0x15, 0x00}, nullptr, "unsupported type \"string\""},
      {"real", {0x00}, nullptr, "s7plus: short value item"},
      {"real", {0x10, 0x0E, 0, 0, 0, 0}, nullptr, "s7plus: array value where scalar expected"},
      {"int",
       {0x00, 0x08, 0x05},
       nullptr,
       "s7plus: type mismatch: requested int (0x07) but got datatype 0x08"},
      {"bool", {0x00, 0x01}, nullptr, "s7plus: short bool"},
      {"dword", {0x00, 0x0C, 1, 2, 3}, nullptr, "s7plus: short fixed value"},
      {"real", {0x00, 0x0E, 1, 2, 3}, nullptr, "s7plus: short real"},
      {"lreal", {0x00, 0x0F, 1, 2, 3, 4, 5, 6, 7}, nullptr, "s7plus: short lreal"},
      {"udint", {0x00, 0x04, 0x81}, nullptr, "s7plus: truncated varuint"},
      {"dint", {0x00, 0x08, 0x81}, nullptr, "s7plus: truncated varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.error);
    auto got = DecodeValue(c.type, c.item);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->value, c.want);
      EXPECT_EQ(got->value.GetKind(), c.want.GetKind());
      EXPECT_EQ(got->used, c.used);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(S7PlusFrames, PrimaryLayout) {
  const Item two[] = {{"A", "int"}, {"B", "bool"}, {"C", "real"}};
  // A refused item takes one byte; the next is decoded from the very next one.
  auto got = ParseGetMultiResponse(Bytes{0x0A, 0x00, 0x00, 0x01, 0x02}, two);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(ErrorOf(got[0]), "s7plus: item error 0x0a for \"A\"");
  EXPECT_EQ(ErrorOf(got[1]), "value true");
  EXPECT_EQ(ErrorOf(got[2]), "s7plus: response truncated at item 2");
  // A value that does not decode stops the parse.
  got = ParseGetMultiResponse(Bytes{0x00, 0x00, 0x08, 0x05, 0x00, 0x00, 0x01, 0x01}, two);
  EXPECT_EQ(ErrorOf(got[0]), "s7plus: type mismatch: requested int (0x07) but got datatype 0x08");
  EXPECT_EQ(ErrorOf(got[1]), "s7plus: skipped after decode error at item 0");
  EXPECT_EQ(ErrorOf(got[2]), "s7plus: skipped after decode error at item 0");
  got = ParseGetMultiResponse(Bytes{}, two);
  EXPECT_EQ(ErrorOf(got[0]), "s7plus: response truncated at item 0");
  EXPECT_EQ(ErrorOf(got[1]), "s7plus: response truncated at item 1");
}

TEST(S7PlusFrames, ReplyLayouts) {
  const Item speed[] = {kSpeed};
  const Item total[] = {{"Total", "lreal"}};
  const Item pair[] = {{"A", "int"}, {"B", "dint"}};
  struct Case {
    std::string name;
    Bytes data;
    std::span<const Item> items;
    std::vector<std::string> want;  // "value …" or the error
  };
  const Case cases[] = {
      {"primary", MultiReply({0x00, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00}), speed, {"value 42"}},
      {"primary lreal",
       MultiReply({0x00, 0x00, 0x0F, 0x40, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
       total,
       {"value 42"}},
      {"alternative: 0x0E read as a status first",
       {0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00,
        0x00, 0x01, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00, 0x00, 0x00},
       speed,
       {"value 42"}},
      {"alternative refused",
       {0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00,
        0x05, 0x01, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00, 0x00, 0x00},
       speed,
       {"s7plus: the PLC refused the read (return value 0x5)"}},
      {"alternative error list and trailing number",
       {0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
        0x02, 0x00, 0x08, 0x7F, 0x00, 0x01, 0x81, 0x05, 0x00, 0x81, 0x01},
       pair,
       {"s7plus: item error 0x85 for \"A\"", "value -1"}},
      {"alternative without an answer for one item",
       {0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x08, 0x7F,
        0x00, 0x00},
       pair,
       {"s7plus: the response has no value for \"A\"", "value -1"}},
      {"neither layout: bytes left over",
       MultiReply({0x0A, 0x00, 0x00, 0x08, 0x7F, 0x00, 0x01}),
       pair,
       {"s7plus: the response holds 2 bytes after the 2 items asked",
        "s7plus: the response holds 2 bytes after the 2 items asked"}},
      {"primary, one item more than asked",
       MultiReply(
           {0x00, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x41, 0x20, 0x00, 0x00}),
       speed,
       {"s7plus: the response holds 7 bytes after the 1 items asked"}},
      {"alternative not usable: item answered twice",
       {0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01,
        0x00, 0x07, 0x00, 0x01, 0x01, 0x00, 0x07, 0x00, 0x02, 0x00, 0x00},
       pair,
       {"s7plus: item error 0x07 for \"A\"",
        "s7plus: type mismatch: requested dint (0x08) but got datatype 0x01"}},
      {"header too short",
       Bytes(12, 0x32),
       pair,
       {"s7plus: response data part too short (12 bytes)",
        "s7plus: response data part too short (12 bytes)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseGetMultiReply(c.data, c.items);
    std::vector<std::string> texts;
    for (const auto& r : got) texts.push_back(ErrorOf(r));
    EXPECT_EQ(texts, c.want);
  }
}

// The CR with the TSAPs of rack 0 slot 1, the CreateObject and the read of Motor.Speed as one
// conversation: tshark has no S7CommPlus dissector, so it checks the TPKT and COTP layers.
TEST(S7PlusFrames, TsharkDecodesTheTransport) {
  tarveloquin::testing::TempDir dir;
  const Bytes cc{0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00};
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {isotcp::ConnectRequest(0x0100, WithDefaults({.host = "plc"}).remoteTsap), true},
      {cc, false},
      {isotcp::DataPacket(BuildTelegram(kVersionSetup, BuildCreateObject(1))), true},
      {isotcp::DataPacket(BuildTelegram(
           kVersionData, BuildGetMultiRequest(2, 0x12C, std::span<const Item>(&kSpeed, 1)))),
       true},
  };
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, 102, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field :
       {"Length: 22", "PDU Type: CR Connect Request (0x0e)", "Source TSAP: 0100",
        "Destination TSAP: 0301", "Length: 29", "Length: 41", "PDU Type: DT Data (0x0f)"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::s7plus
