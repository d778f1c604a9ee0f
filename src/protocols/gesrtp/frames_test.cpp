#include "protocols/gesrtp/frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocols/gesrtp/test_plc.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

Bytes SrtpHeaderWith(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
  Bytes b(kHeaderSize, 0);
  for (auto [at, v] : set) b[at] = v;
  return b;
}

TEST(SrtpFrames, GoldenRequests) {
  // R100 as float32: two words from word 99.
  auto r100 = SpanOf(*ParseAddress("R100"), 4);
  ASSERT_TRUE(r100);
  EXPECT_EQ(BuildRequest(1, kServiceRead, *r100), SrtpHeaderWith({{0, 0x02},
                                                                  {2, 1},
                                                                  {9, 1},
                                                                  {17, 1},
                                                                  {30, 1},
                                                                  {31, 0xC0},
                                                                  {36, 0x10},
                                                                  {37, 0x0E},
                                                                  {40, 1},
                                                                  {41, 1},
                                                                  {42, 0x04},
                                                                  {43, 0x08},
                                                                  {44, 99},
                                                                  {46, 2}}));
  // A float32 written to R100: length in words, the data count in octets, the data after.
  const std::uint8_t data[] = {0x00, 0x00, 0x20, 0x41};
  Bytes write = SrtpHeaderWith({{0, 0x02},
                                {2, 7},
                                {4, 4},
                                {9, 1},
                                {17, 1},
                                {30, 7},
                                {31, 0xC0},
                                {36, 0x10},
                                {37, 0x0E},
                                {40, 1},
                                {41, 1},
                                {42, 0x07},
                                {43, 0x08},
                                {44, 99},
                                {46, 2}});
  write.insert(write.end(), std::begin(data), std::end(data));
  EXPECT_EQ(BuildRequest(7, kServiceWrite, *r100, data), write);
  EXPECT_EQ(BuildInit(), Bytes(kHeaderSize, 0));

  struct Case {
    std::string address;
    std::size_t octets;
    std::uint8_t code;
    std::uint16_t offset, length;
  };
  const Case spans[] = {
      {"AQ12", 2, 0x0C, 11, 1},     {"AI1", 8, 0x0A, 0, 4}, {"I9", 1, 0x10, 1, 1},
      {"I1", 2, 0x10, 0, 2},        {"Q17", 4, 0x12, 2, 4}, {"R65536", 2, 0x08, 65535, 1},
      {"I65536", 1, 0x10, 8191, 1}, {"R1", 3, 0x08, 0, 2},
  };
  for (const Case& c : spans) {
    SCOPED_TRACE(c.address);
    auto s = SpanOf(*ParseAddress(c.address), c.octets);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->offset, c.offset);
    EXPECT_EQ(s->length, c.length);
  }
  EXPECT_EQ(SpanOf(*ParseAddress("R1"), 0).error().Message(), "gesrtp: count must be positive");
}

TEST(SrtpFrames, RepliesAndStatusTexts) {
  const Bytes reply = SrtpReply(9, {0x11, 0x22, 0x33}, 0, 0);
  auto h = ParseReplyHeader(reply);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->seq, 9);
  EXPECT_EQ(h->following, 0);
  EXPECT_EQ(h->data[0], 0x11);
  EXPECT_EQ(h->data[2], 0x33);
  auto longer = ParseReplyHeader(SrtpReply(1, Bytes(300, 1)));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->following, 300);
  EXPECT_EQ(ParseReplyHeader(Bytes(55, 0)).error().Message(),
            "gesrtp: response header too short (55 bytes)");

  PeerBytes init(kHeaderSize, 0);
  EXPECT_EQ(CheckInit(init).error().Message(), "gesrtp: unexpected init response 0x00 (want 0x01)");
  init[0] = 0x01;
  EXPECT_TRUE(CheckInit(init));

  struct Case {
    std::uint8_t major, minor;
    std::string text;
  };
  const Case statuses[] = {
      {0x01, 0x00, "gesrtp: PLC status 0x01/0x00: service request error"},
      {0x04, 0x02, "gesrtp: PLC status 0x04/0x02: invalid memory type or address out of range"},
      {0x05, 0xFF, "gesrtp: PLC status 0x05/0xFF: request not supported"},
      {0x0E, 0x8D, "gesrtp: PLC status 0x0E/0x8D: see GE SRTP status table"},
  };
  for (const Case& c : statuses) EXPECT_EQ(StatusError(c.major, c.minor).Message(), c.text);
}

}  // namespace
}  // namespace tarveloquin::protocols::gesrtp
