#include "protocols/hartip/frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarveloquin::protocols::hartip {
namespace {

const Address kDevice26A1{.isLong = true, .deviceType = 0x26A1, .deviceId = 0x123456};

TEST(HartFrames, EncodesGoldenFrames) {
  const Frame identify{
      .delimiter = kDelimShortRequest, .address = {.polling = 5}, .command = 0, .master = true};
  EXPECT_EQ(identify.Encode(), (Bytes{0x02, 0x85, 0x00, 0x00, 0x87}));
  const Frame readPV{
      .delimiter = kDelimLongRequest, .address = kDevice26A1, .command = 1, .master = true};
  EXPECT_EQ(readPV.Encode(), (Bytes{0x82, 0xA6, 0xA1, 0x12, 0x34, 0x56, 0x01, 0x00, 0xF4}));
  const Frame secondary{.delimiter = kDelimLongRequest,
                        .address = kDevice26A1,
                        .command = 1,
                        .master = false,
                        .burst = true};
  EXPECT_EQ(secondary.Encode()[1], 0x66);
}

// A long reply to command 1: status 00 00, unit 7, value 1.5.
Bytes LongReply() {
  Frame f{.delimiter = 0x86,
          .address = kDevice26A1,
          .command = 1,
          .data = {0x00, 0x00, 0x07, 0x3F, 0xC0, 0x00, 0x00},
          .master = true};
  return f.Encode();
}

TEST(HartFrames, DecodesRepliesBehindPreambleAndExpansion) {
  const Bytes plain = LongReply();
  for (int preamble : {0, 1, 5, 20}) {
    Bytes wire(static_cast<std::size_t>(preamble), 0xFF);
    wire.insert(wire.end(), plain.begin(), plain.end());
    wire.push_back(0x55);  // after the checksum: ignored
    auto f = DecodeFrame(wire);
    ASSERT_TRUE(f) << preamble << ": " << f.error().Message();
    EXPECT_EQ(f->address, kDevice26A1);
    EXPECT_EQ(f->command, 1);
    EXPECT_TRUE(f->master);
    EXPECT_FALSE(f->burst);
    EXPECT_EQ(f->data, (Bytes{0x00, 0x00, 0x07, 0x3F, 0xC0, 0x00, 0x00}));
  }

  // One expansion byte (delimiter bit 5) puts the command one byte later.
  Bytes expanded = {0xA6, 0xA6, 0xA1, 0x12, 0x34, 0x56, 0xEE, 0x03, 0x02, 0x00, 0x40};
  std::uint8_t sum = 0;
  for (std::uint8_t b : expanded) sum ^= b;
  expanded.push_back(sum);
  auto f = DecodeFrame(expanded);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->command, 3);
  EXPECT_EQ(f->data, (Bytes{0x00, 0x40}));

  // A short reply, burst flag set.
  auto shortReply = DecodeFrame(Bytes{0x06, 0x45, 0x00, 0x00, 0x43});
  ASSERT_TRUE(shortReply) << shortReply.error().Message();
  EXPECT_FALSE(shortReply->address.isLong);
  EXPECT_EQ(shortReply->address.polling, 5);
  EXPECT_TRUE(shortReply->burst);
  EXPECT_FALSE(shortReply->master);
}

TEST(HartFrames, RefusesBrokenFrames) {
  Bytes badSum = LongReply();
  badSum.back() ^= 0x01;
  const std::uint8_t goodSum = LongReply().back();
  const struct {
    const char* name;
    Bytes wire;
    std::string want;
  } cases[] = {
      {"empty", {}, "hart: frame too short"},
      {"preamble only", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "hart: frame too short"},
      {"three bytes", {0xFF, 0x02, 0x80, 0x00}, "hart: frame too short"},
      {"long under nine",
       {0x86, 0xA6, 0xA1, 0x12, 0x34, 0x56, 0x01, 0x00},
       "hart: long frame too short"},
      {"no byte count",
       {0xE6, 0xA6, 0xA1, 0x12, 0x34, 0x56, 1, 2, 3},
       "hart: frame truncated before the command"},
      {"ten claimed, four there",
       {0x06, 0x80, 0x01, 10, 1, 2, 3, 4, 0x00},
       "hart: frame says 10 data bytes, 4 are there"},
      {"checksum missing too",
       {0x06, 0x80, 0x01, 10, 1, 2, 3, 4},
       "hart: frame says 10 data bytes, 3 are there"},
      {"checksum", badSum,
       fmt::format("hart: checksum {:02X}, computed {:02X}", goodSum ^ 1, goodSum)},
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.wire);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().Message(), c.want) << c.name;
  }
}

TEST(HartFrames, Addresses) {
  for (const char* text : {"26a1-123456", "26A1-123456", "26A1-1234567", " 26A1-123456"}) {
    auto a = ParseAddress(text);
    if (std::string(text).front() == ' ') {
      EXPECT_FALSE(a) << text;  // the driver trims first
      continue;
    }
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(*a, kDevice26A1) << text;
    EXPECT_EQ(a->String(), "26A1-123456");
  }
  auto high = ParseAddress("FFFF-000001");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->deviceType, 0x3FFF);
  EXPECT_EQ(high->deviceId, 1u);
  EXPECT_EQ(high->String(), "3FFF-000001");
  for (const char* bad : {"26A1F-1", "26A1", "", "-123456", "26A1-", "xyz-1"}) {
    auto a = ParseAddress(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(
        a.error().Message(),
        fmt::format("hart: address \"{}\" is not TTTT-IIIIII (device type and id in hex)", bad));
  }
  EXPECT_EQ((Address{.polling = 5}).String(), "polling address 5");
}

TEST(HartFrames, StatusBytes) {
  const struct {
    std::uint8_t first;
    std::string want;  // empty: no error
  } cases[] = {
      {0x00, ""},
      {0x08, ""},
      {0x40, "hart: response code 64: command not implemented"},
      {0x05, "hart: response code 5: too few data bytes received"},
      {99, "hart: response code 99"},
      {0x82, "hart: communication error 0x02 (buffer overflow)"},
      {0xC8, "hart: communication error 0x48 (vertical parity, longitudinal parity)"},
      {0x84, "hart: communication error 0x04 (unspecified)"},
      {0xFA,
       "hart: communication error 0x7A (vertical parity, overrun, framing, longitudinal "
       "parity, buffer overflow)"},
  };
  for (const auto& c : cases) {
    const Bytes data = {c.first, 0x10, 0xAA, 0xBB};
    auto split = SplitStatus(data);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->status.deviceStatus, 0x10);
    EXPECT_EQ(split->rest.size(), 2u);
    EXPECT_EQ(split->status.commError, (c.first & 0x80) != 0);
    auto err = split->status.Error();
    if (c.want.empty()) {
      EXPECT_TRUE(err) << int(c.first);
    } else {
      ASSERT_FALSE(err) << int(c.first);
      EXPECT_EQ(err.error().Message(), c.want);
    }
  }
  auto split = SplitStatus(Bytes{0x00});
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Message(), "hart: response without status bytes");
}

TEST(HartFrames, ResponseCodeTable) {
  int rows = 0;
  for (int code = 0; code < 256; ++code) {
    if (!ResponseCodeText(static_cast<std::uint8_t>(code)).empty()) ++rows;
  }
  EXPECT_EQ(rows, 24);
  EXPECT_EQ(ResponseCodeText(36), "delayed response conflict");
  EXPECT_EQ(ResponseCodeText(15), "");
}

TEST(HartFrames, PackedAscii) {
  const Bytes abc = {0x04, 0x20, 0xE0, 0x82, 0x08, 0x20};
  EXPECT_EQ(PackASCII("abc", 8), abc);
  EXPECT_EQ(UnpackASCII(abc), "ABC");
  EXPECT_EQ(PackASCII("", 16).size(), 12u);
  EXPECT_EQ(UnpackASCII(PackASCII("", 16)), "");
  EXPECT_EQ(PackASCII("a", 32).size(), 24u);
  EXPECT_EQ(UnpackASCII(PackASCII("TT-101", 8)), "TT-101");
  EXPECT_EQ(UnpackASCII(PackASCII("0123456789ABCDEFGH", 16)), "0123456789ABCDEF");
  // A rest shorter than three bytes is ignored.
  EXPECT_EQ(UnpackASCII(Bytes{0x04, 0x20, 0xE0, 0x82}), "ABC");
}

TEST(HartFrames, Latin1AndFloats) {
  EXPECT_EQ(TrimLatin1(Bytes{'A', 'B', 'C', 0, 'x'}), "ABC");
  EXPECT_EQ(TrimLatin1(Bytes(32, ' ')), "");
  EXPECT_EQ(TrimLatin1(Bytes{'C', 'a', 'f', 0xE9, ' ', ' '}), "Caf\xC3\xA9");

  std::uint8_t four[4];
  PutF32(four, 1.5f);
  EXPECT_EQ(Bytes(four, four + 4), (Bytes{0x3F, 0xC0, 0x00, 0x00}));
  EXPECT_EQ(F32(four), 1.5f);
  PutF32(four, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(F32(four)));
  PutF32(four, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(Bytes(four, four + 4), (Bytes{0xFF, 0x80, 0x00, 0x00}));
}

TEST(HartFrames, UnitTable) {
  int rows = 0;
  for (int code = 0; code < 256; ++code) {
    if (UnitName(static_cast<std::uint8_t>(code)) != fmt::format("unit{}", code)) ++rows;
  }
  EXPECT_EQ(rows, 187);
  EXPECT_EQ(UnitName(35), "K");
  EXPECT_EQ(UnitName(250), "notUsed");
  EXPECT_EQ(UnitName(200), "unit200");
  EXPECT_EQ(UnitName(0), "unit0");
  EXPECT_EQ(UnitName(176), "mm/s");
  EXPECT_EQ(UnitName(235), "gal/d");
  EXPECT_EQ(UnitName(253), "special");
}

TEST(HartFrames, MessageHeader) {
  const Bytes msg = EncodeMessage(kIdTokenPassing, 0x0102, Bytes{0xAA, 0xBB});
  EXPECT_EQ(msg, (Bytes{1, 0, 3, 0, 0x01, 0x02, 0x00, 0x0A, 0xAA, 0xBB}));
  auto h = DecodeHeader(msg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 3);
  EXPECT_EQ(h->seq, 0x0102);
  EXPECT_EQ(h->byteCount, 10);
  const struct {
    Bytes wire;
    std::string want;
  } cases[] = {
      {{1, 1, 0, 0, 0, 1, 0}, "hartip: short header"},
      {{2, 1, 0, 0, 0, 1, 0, 8}, "hartip: version 2, this driver speaks version 1"},
      {{1, 1, 0, 0, 0, 1, 0, 7}, "hartip: byte count 7 is shorter than the header"},
  };
  for (const auto& c : cases) {
    auto bad = DecodeHeader(c.wire);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), c.want);
  }
  EXPECT_EQ(SessionStatusWords(4), "the server has no free session");
  EXPECT_EQ(SessionStatusWords(9), "status 9");
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
