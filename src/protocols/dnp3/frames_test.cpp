#include "protocols/dnp3/frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "protocols/dnp3/test_outstation.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

Bytes Dnp3Hex(std::string_view hex) { return tarveloquin::testing::BytesFromHex(hex); }

// A fragment of n octets 0, 1, 2 ...
Bytes CountingFragment(std::size_t n) {
  Bytes f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(i);
  return f;
}

TEST(Dnp3Frames, ReadOfAI3IsTheKnownFrame) {
  const Bytes request = BuildReadRequest(0, 30, 0, 3, 3);
  const auto frames = BuildSegments(10, 1, request, 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(base::HexSpaced(frames[0]),
            "05 64 0D C4 0A 00 01 00 75 BA C0 C0 01 1E 00 00 03 03 9F 2F");
  auto parsed = ParseLinkFrame(frames[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->source, 1);
  EXPECT_EQ(parsed->destination, 10);
  EXPECT_EQ(parsed->control, 0xC4);
  EXPECT_EQ(base::HexSpaced(parsed->data), "C0 C0 01 1E 00 00 03 03");
}

TEST(Dnp3Frames, SegmentsAndBlocks) {
  struct Case {
    std::size_t octets;
    std::uint8_t seq;
    std::vector<std::uint8_t> headers;  // transport header of each frame
    std::vector<std::uint8_t> lengths;  // LENGTH of each frame
  };
  const Case cases[] = {
      {0, 5, {0xC5}, {6}},
      {249, 7, {0xC7}, {255}},
      {250, 7, {0x47, 0x88}, {255, 7}},
      {250, 63, {0x7F, 0x80}, {255, 7}},  // 63 then 0
      {15, 0, {0xC0}, {21}},              // 16 octets of user data: one block
      {16, 0, {0xC0}, {22}},              // 17: a block of 16 and one of 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.octets);
    const Bytes fragment = CountingFragment(c.octets);
    const auto frames = BuildSegments(10, 1, fragment, c.seq);
    ASSERT_EQ(frames.size(), c.headers.size());
    Bytes joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i][2], c.lengths[i]);
      EXPECT_EQ(frames[i].size(), FrameLen(frames[i][2]));
      auto parsed = ParseLinkFrame(frames[i]);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      ASSERT_FALSE(parsed->data.empty());
      EXPECT_EQ(parsed->data[0], c.headers[i]);
      joined.insert(joined.end(), parsed->data.begin() + 1, parsed->data.end());
    }
    EXPECT_EQ(joined, fragment);
  }
  // 249 octets: 250 of user data, 15 blocks of 16 and one of 10, each with its CRC.
  EXPECT_EQ(BuildSegments(10, 1, CountingFragment(249), 0)[0].size(), 10u + 250 + 2 * 16);
  // Block layout of 16 and 17 octets of user data.
  const Bytes sixteen = BuildLinkFrame(10, 1, CountingFragment(16));
  EXPECT_EQ(sixteen.size(), 10u + 16 + 2);
  const Bytes seventeen = BuildLinkFrame(10, 1, CountingFragment(17));
  ASSERT_EQ(seventeen.size(), 10u + 16 + 2 + 1 + 2);
  EXPECT_EQ(seventeen[10 + 16 + 2], 16);  // the second block's one octet
}

TEST(Dnp3Frames, LinkFrameChecks) {
  const Bytes good = BuildLinkFrame(10, 1, CountingFragment(40));
  // LENGTH 3 with a correct header CRC, then with a wrong one.
  const Bytes length3 = testpeer::StationFrame(0x44, 1, 10, {});
  Bytes short3 = length3;
  short3[2] = 3;
  const std::uint16_t crc = serialframe::Crc16Dnp(ByteView(short3).first(8));
  short3[8] = static_cast<std::uint8_t>(crc);
  short3[9] = static_cast<std::uint8_t>(crc >> 8);
  Bytes short3BadCrc = short3;
  short3BadCrc[8] ^= 0xFF;
  Bytes badBlock = good;
  badBlock[10 + 18 + 3] ^= 0x01;  // an octet of the second block
  Bytes truncated = good;
  truncated.resize(good.size() - 1);
  Bytes badStart = good;
  badStart[1] = 0x65;

  struct Case {
    const char* name;
    Bytes frame;
    std::string error;
  };
  const Case cases[] = {
      {"short", Dnp3Hex("05 64 05"), "dnp3: link frame too short (3 bytes)"},
      {"start", badStart, "dnp3: bad start bytes 05 65"},
      {"length 3", short3, "dnp3: bad link length 3"},
      {"length 3, bad CRC", short3BadCrc, ""},  // the CRC error comes first
      {"block CRC", badBlock, ""},
      {"truncated", truncated, "dnp3: truncated data block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseLinkFrame(c.frame);
    ASSERT_FALSE(parsed);
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(
      ParseLinkFrame(short3BadCrc).error().Message().starts_with("dnp3: link header CRC 0x"));
  // The stored CRC first, the computed one second.
  const std::uint16_t stored = static_cast<std::uint16_t>(badBlock[10 + 16 + 2 + 16] |
                                                          (badBlock[10 + 16 + 2 + 16 + 1] << 8));
  const std::uint16_t computed = serialframe::Crc16Dnp(ByteView(badBlock).subspan(10 + 18, 16));
  EXPECT_EQ(ParseLinkFrame(badBlock).error().Message(),
            fmt::format("dnp3: data block CRC 0x{:04X}, want 0x{:04X}", stored, computed));
  // LENGTH 5: a header alone, no user data.
  auto empty = ParseLinkFrame(length3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(FrameLen(3), 10u);
  EXPECT_EQ(FrameLen(5), 10u);
  EXPECT_EQ(FrameLen(255), 292u);
}

TEST(Dnp3Frames, RequestFragments) {
  struct Case {
    Bytes got;
    std::string want;
  };
  const Case cases[] = {
      {BuildReadRequest(0, 30, 0, 3, 3), "C0 01 1E 00 00 03 03"},
      {BuildReadRequest(17, 30, 1, 255, 255), "C1 01 1E 01 00 FF FF"},
      {BuildReadRequest(2, 30, 1, 300, 300), "C2 01 1E 01 01 2C 01 2C 01"},
      {BuildClassRead(3, 0), "C3 01 3C 01 06"},
      {BuildCROB(4, 7, true), "C4 05 0C 01 17 01 07 03 01 00 00 00 00 00 00 00 00 00"},
      {BuildCROB(4, 7, false), "C4 05 0C 01 17 01 07 04 01 00 00 00 00 00 00 00 00 00"},
      {BuildAnalogOutput(5, 2, -1.9, false), "C5 05 29 01 17 01 02 FF FF FF FF 00"},
      {BuildAnalogOutput(5, 2, 1.5, true), "C5 05 29 03 17 01 02 00 00 C0 3F 00"},
      {BuildConfirm(9, true), "D9 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::HexSpaced(c.got), c.want);
}

TEST(Dnp3Frames, ResponseObjects) {
  struct Case {
    const char* name;
    std::string fragment;
    std::vector<Point> points;
    std::string error;
  };
  const Case cases[] = {
      {"g30v1 -1.0",
       "C0 81 00 00 1E 01 00 03 03 01 FF FF FF FF",
       {{.group = 30, .variation = 1, .index = 3, .value = -1, .flags = 1, .online = true}},
       ""},
      {"g30v1 offline",
       "C0 81 00 00 1E 01 00 03 03 00 05 00 00 00",
       {{.group = 30, .variation = 1, .index = 3, .value = 5, .flags = 0, .online = false}},
       ""},
      {"packed binaries",
       "C0 81 00 00 01 01 00 00 09 05 02",
       {{1, 1, 0, 1, true, true, 0, true},
        {1, 1, 1, 0, false, true, 0, true},
        {1, 1, 2, 1, true, true, 0, true},
        {1, 1, 3, 0, false, true, 0, true},
        {1, 1, 4, 0, false, true, 0, true},
        {1, 1, 5, 0, false, true, 0, true},
        {1, 1, 6, 0, false, true, 0, true},
        {1, 1, 7, 0, false, true, 0, true},
        {1, 1, 8, 0, false, true, 0, true},
        {1, 1, 9, 1, true, true, 0, true}},
       ""},
      {"qualifier 0x17",
       "C0 81 00 00 1E 04 17 02 07 0A 00 04 F6 FF",
       {{.group = 30, .variation = 4, .index = 7, .value = 10, .online = true},
        {.group = 30, .variation = 4, .index = 4, .value = -10, .online = true}},
       ""},
      {"qualifier 0x01",
       "C0 81 00 00 14 05 01 2C 01 2C 01 FF FF FF FF",
       {{.group = 20, .variation = 5, .index = 300, .value = 4294967295.0, .online = true}},
       ""},
      {"g1v2 and trailing octets",
       "C0 81 00 00 01 02 00 04 04 81 00 00",
       {{1, 2, 4, 1, true, true, 0x81, true}},
       ""},
      {"g30v5 float",
       "C0 81 00 00 1E 05 00 00 00 01 00 00 C0 3F",
       {{.group = 30, .variation = 5, .index = 0, .value = 1.5, .flags = 1, .online = true}},
       ""},
      {"g12v1",
       "C0 81 00 00 0C 01 00 02 02 41 01 00 00 00 00 00 00 00 00 00",
       {{12, 1, 2, 1, true, true, 0, true}},
       ""},
      {"g41v1 status",
       "C0 81 00 00 29 01 00 01 01 07 00 00 00 04",
       {{.group = 41, .variation = 1, .index = 1, .value = 7, .flags = 4, .online = false}},
       ""},
      {"g30v6 refused",
       "C0 81 00 00 1E 06 00 03 03 01 00 00 00 00 00 00 00 00",
       {},
       "dnp3: unsupported object g30v6"},
      {"too short", "C0 81 00", {}, "dnp3: application response too short"},
      {"function", "C0 01 00 00", {}, "dnp3: unexpected function code 0x01 in response"},
      {"qualifier", "C0 81 00 00 1E 01 28 01", {}, "dnp3: unsupported qualifier 0x28"},
      {"range", "C0 81 00 00 1E 01 00 03", {}, "dnp3: truncated range"},
      {"count", "C0 81 00 00 1E 01 17", {}, "dnp3: truncated count"},
      {"negative", "C0 81 00 00 1E 01 00 05 03", {}, "dnp3: negative object count"},
      {"packed", "C0 81 00 00 01 01 00 00 09 05", {}, "dnp3: truncated packed binary data"},
      {"prefix", "C0 81 00 00 1E 04 17 02 07 0A 00", {}, "dnp3: truncated index prefix"},
      {"object", "C0 81 00 00 1E 01 00 03 03 01 FF", {}, "dnp3: truncated object data for g30v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    auto st = ParseResponse(Dnp3Hex(c.fragment), r);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(r.points, c.points);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  // IIN1 in the low octet; points decoded before an error are kept.
  Response r;
  ASSERT_FALSE(ParseResponse(Dnp3Hex("C0 81 02 04 1E 04 00 01 01 05 00 1E 06 00 00 00"), r));
  EXPECT_EQ(r.iin, 0x0402);
  ASSERT_EQ(r.points.size(), 1u);
  EXPECT_EQ(r.points[0].value, 5);
}

TEST(Dnp3Frames, TsharkDecodesRequestsCleanly) {
  Bytes objects = testpeer::AnalogObject(3, -1);
  std::vector<tarveloquin::testing::TsharkFrame> frames;
  for (const Bytes& req :
       {BuildReadRequest(0, 30, 0, 3, 3), BuildReadRequest(1, 20, 0, 300, 300),
        BuildClassRead(2, 0), BuildCROB(3, 1, true), BuildAnalogOutput(4, 2, 12.5, true)}) {
    for (const Bytes& f : BuildSegments(10, 1, req, req[0] & 0x0F)) frames.push_back({f, true});
  }
  frames.push_back(
      {testpeer::OutstationFrames(10, 1, testpeer::ResponseFragment(0, objects)), false});
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, 20000, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field : {"Distributed Network Protocol 3.0", "Destination: 10", "Source: 1",
                            "Function Code: Read (0x01)", "Function Code: Direct Operate (0x05)",
                            "Function Code: Response (0x81)"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
