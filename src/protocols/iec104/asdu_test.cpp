#include "protocols/iec104/asdu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

using tarveloquin::testing::BytesFromHex;

ASDU MustDecodeAsdu(const char* hex) {
  auto a = DecodeASDU(BytesFromHex(hex));
  EXPECT_TRUE(a.has_value()) << hex << ": " << (a ? "" : a.error().Message());
  return a.value_or(ASDU{});
}

TEST(Iec104Asdu, NormalizedMeasurement) {
  const ASDU a = MustDecodeAsdu("09 01 03 00 01 00 C9 00 00 00 40 00");
  EXPECT_EQ(a.type, TypeID::kMMeNa1);
  EXPECT_EQ(a.cause, kCauseSpontaneous);
  EXPECT_EQ(a.commonAddr, 1);
  ASSERT_EQ(a.points.size(), 1u);
  const Point& p = a.points[0];
  EXPECT_EQ(p.ioa, 201u);
  EXPECT_EQ(p.name, "M_ME_NA_1");
  EXPECT_EQ(p.cause, "spontaneous");
  EXPECT_EQ(std::get<double>(p.value), 0.5);
  EXPECT_TRUE(p.quality.Good());
  EXPECT_FALSE(p.time.has_value());
}

TEST(Iec104Asdu, SequenceReadsOneAddress) {
  // SQ set, three single points from IOA 100: one address, then three elements.
  const ASDU a = MustDecodeAsdu("01 83 14 00 01 00 64 00 00 01 00 81");
  ASSERT_EQ(a.points.size(), 3u);
  EXPECT_TRUE(a.sequence);
  EXPECT_EQ(a.points[0].ioa, 100u);
  EXPECT_EQ(a.points[1].ioa, 101u);
  EXPECT_EQ(a.points[2].ioa, 102u);
  EXPECT_EQ(std::get<bool>(a.points[0].value), true);
  EXPECT_EQ(std::get<bool>(a.points[1].value), false);
  EXPECT_TRUE(a.points[2].quality.invalid);
  EXPECT_EQ(a.points[2].cause, "interrogation");

  // A sequence past the last address wraps within the 24 bits.
  const ASDU top = MustDecodeAsdu("01 82 14 00 01 00 FF FF FF 01 00");
  ASSERT_EQ(top.points.size(), 2u);
  EXPECT_EQ(top.points[0].ioa, 16777215u);
  EXPECT_EQ(top.points[1].ioa, 0u);
}

// One element of each kind of value: the value, quality and the command fields.
TEST(Iec104Asdu, Elements) {
  struct Case {
    const char* name;
    TypeID type;
    const char* hex;
    PointValue value;
    Quality quality;
    int qualifier = 0;
    bool select = false;
    bool transient = false;
    int sequence = 0;
  };
  const Case cases[] = {
      {"single point blocked, substituted",
       TypeID::kMSpNa1,
       "31",
       true,
       {.substituted = true, .blocked = true}},
      {"double point on, not topical",
       TypeID::kMDpNa1,
       "42",
       std::int64_t{2},
       {.notTopical = true}},
      {"double point indeterminate", TypeID::kMDpNa1, "03", std::int64_t{3}, {}},
      {"step 0x7F", TypeID::kMStNa1, "7F 00", std::int64_t{-1}, {}},
      {"step 0xFF transient", TypeID::kMStNa1, "FF 00", std::int64_t{-1}, {}, 0, false, true},
      {"step 0x3F", TypeID::kMStNa1, "3F 00", std::int64_t{63}, {}},
      {"step 0x40 overflow", TypeID::kMStNa1, "40 01", std::int64_t{-64}, {.overflow = true}},
      {"bitstring all ones", TypeID::kMBoNa1, "FF FF FF FF 00", std::int64_t{4294967295}, {}},
      {"counter all ones", TypeID::kMItNa1, "FF FF FF FF 00", std::int64_t{-1}, {}},
      {"counter flags",
       TypeID::kMItNa1,
       "0A 00 00 00 E5",
       std::int64_t{10},
       {.invalid = true, .adjusted = true, .carry = true},
       0,
       false,
       false,
       5},
      {"scaled -2", TypeID::kMMeNb1, "FE FF 80", -2.0, {.invalid = true}},
      {"normalized -1", TypeID::kMMeNa1, "00 80 00", -1.0, {}},
      {"float 1.5", TypeID::kMMeNc1, "00 00 C0 3F 00", 1.5, {}},
      {"single command select", TypeID::kCScNa1, "8D", true, {}, 3, true},
      {"double command off", TypeID::kCDcNa1, "09", std::int64_t{1}, {}, 2},
      {"regulating step higher", TypeID::kCRcNa1, "02", std::int64_t{2}, {}},
      {"set point normalized", TypeID::kCSeNa1, "00 40 85", 0.5, {}, 5, true},
      {"set point scaled", TypeID::kCSeNb1, "40 9C 00", -25536.0, {}},
      {"set point float", TypeID::kCSeNc1, "00 00 20 41 01", 10.0, {}, 1},
      {"bitstring command", TypeID::kCBoNa1, "01 02 03 04", std::int64_t{0x04030201}, {}},
      {"end of initialization", TypeID::kMEiNa1, "81", std::int64_t{1}, {}},
      {"interrogation", TypeID::kCIcNa1, "14", std::int64_t{20}, {}},
      {"read", TypeID::kCRdNa1, "", PointValue{}, {}},
      {"test", TypeID::kCTsNa1, "AA 55", std::int64_t{0x55AA}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes e = BytesFromHex(c.hex);
    ASSERT_EQ(ElementSize(c.type), e.size());
    const Point p = DecodeElement(c.type, e);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.quality, c.quality);
    EXPECT_EQ(p.qualifier, c.qualifier);
    EXPECT_EQ(p.select, c.select);
    EXPECT_EQ(p.transient, c.transient);
    EXPECT_EQ(p.sequence, c.sequence);
    EXPECT_EQ(p.name, String(c.type));
  }
}

TEST(Iec104Asdu, HeaderBitsAndNames) {
  const ASDU a = MustDecodeAsdu("2D 01 47 05 34 12 01 00 00 01");
  EXPECT_EQ(a.cause, 7);
  EXPECT_TRUE(a.negative);
  EXPECT_FALSE(a.test);
  EXPECT_EQ(a.originator, 5);
  EXPECT_EQ(a.commonAddr, 0x1234);
  EXPECT_EQ(CauseName(a.cause), "activationConfirmation");
  EXPECT_EQ(MustDecodeAsdu("2D 01 86 00 01 00 01 00 00 01").test, true);

  EXPECT_EQ(CauseName(21), "interrogationGroup1");
  EXPECT_EQ(CauseName(36), "interrogationGroup16");
  EXPECT_EQ(CauseName(38), "counterInterrogationGroup1");
  EXPECT_EQ(CauseName(41), "counterInterrogationGroup4");
  EXPECT_EQ(CauseName(47), "unknownIOA");
  EXPECT_EQ(CauseName(50), "cause50");
  EXPECT_EQ(String(TypeID{21}), "type21");
  EXPECT_EQ(String(TypeID::kCRpNa1), "C_RP_NA_1");

  // A type outside the table: the header, no points, no error.
  const ASDU unknown = MustDecodeAsdu("15 02 03 00 01 00 01 00 00 00 02 00 00 00");
  EXPECT_EQ(static_cast<int>(unknown.type), 21);
  EXPECT_TRUE(unknown.points.empty());
}

TEST(Iec104Asdu, DecodeErrors) {
  struct Case {
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"09 01 03 00 01", "iec104: ASDU of 5 bytes is shorter than its header"},
      {"09 02 03 00 01 00 C9 00 00 00 40 00 CA 00", "iec104: M_ME_NA_1: object 1 has no address"},
      {"09 01 03 00 01 00 C9 00 00 00 40", "iec104: M_ME_NA_1: object 0 is truncated"},
      {"0D 82 03 00 01 00 C9 00 00 00 00 80 3F 00 00 00",
       "iec104: M_ME_NC_1: object 1 is truncated"},
  };
  for (const Case& c : cases) {
    auto a = DecodeASDU(BytesFromHex(c.hex));
    ASSERT_FALSE(a.has_value()) << c.hex;
    EXPECT_EQ(a.error().Message(), c.error);
  }
  // Trailing bytes after the last object are ignored.
  EXPECT_EQ(MustDecodeAsdu("09 01 03 00 01 00 C9 00 00 00 40 00 FF FF").points.size(), 1u);
}

TEST(Iec104Asdu, Cp56) {
  tarveloquin::testing::ScopedTz tz("Europe/Berlin");
  // Sunday 2024-03-10 14:05:07.250 local time (UTC+1 that day).
  const base::Time t = base::Time::FromUnixMilli(1710075907250, base::Time::Zone::kLocal);
  EXPECT_EQ(base::HexSpaced(EncodeCP56(t)), "52 1C 05 0E EA 03 18");
  EXPECT_EQ(DecodeCP56(EncodeCP56(t)), t);

  // Time-tagged single point: the last 7 bytes are its time.
  const ASDU a = MustDecodeAsdu("1E 01 03 00 01 00 0A 00 00 01 52 1C 05 0E EA 03 18");
  ASSERT_EQ(a.points.size(), 1u);
  ASSERT_TRUE(a.points[0].time.has_value());
  EXPECT_EQ(*a.points[0].time, t);
  EXPECT_TRUE(TimeTagged(TypeID::kMItTb1));
  EXPECT_FALSE(TimeTagged(TypeID::kMItNa1));

  // Clock synchronisation carries the time and its milliseconds as the value.
  const Point cs = DecodeElement(TypeID::kCCsNa1, EncodeCP56(t));
  EXPECT_EQ(std::get<std::int64_t>(cs.value), 1710075907250);

  // 61000 ms rolls into the next minute; day and month 0 read as 1; IV and SU are not read.
  EXPECT_EQ(DecodeCP56(BytesFromHex("48 EE 85 8E 00 00 18")),
            base::Time::FromUnixMilli(1704114361000,
                                      base::Time::Zone::kLocal));  // 2024-01-01 14:06:01 +01
}

TEST(Iec104Asdu, NormalizedAndEncoders) {
  EXPECT_EQ(Normalized(2.0), 32767);
  EXPECT_EQ(Normalized(1.0), 32767);
  EXPECT_EQ(Normalized(-1.0), -32768);
  EXPECT_EQ(Normalized(-3.0), -32768);
  EXPECT_EQ(Normalized(0.5), 16384);
  EXPECT_EQ(Normalized(-0.5), -16384);
  EXPECT_EQ(Normalized(0.0), 0);
  EXPECT_EQ(Normalized(std::nan("")), 0);

  EXPECT_EQ(base::HexSpaced(EncSetScaled(40000, 0, false)), "40 9C 00");
  EXPECT_EQ(base::HexSpaced(EncSetScaled(-1, 0, false)), "FF FF 00");
  EXPECT_EQ(base::HexSpaced(EncSetFloat(10.0f, 1, true)), "00 00 20 41 81");
  EXPECT_EQ(base::HexSpaced(EncBitstring(0x04030201)), "01 02 03 04");
  EXPECT_EQ(EncSCO(true, 0, false), 0x01);
  EXPECT_EQ(EncSCO(true, 3, true), 0x8D);
  EXPECT_EQ(EncDCO(true, 0, false), 0x02);
  EXPECT_EQ(EncDCO(false, 2, false), 0x09);
  EXPECT_EQ(EncQOS(0x85, false), 0x05);

  const Outgoing head{
      .type = TypeID::kCScNa1, .originator = 3, .commonAddr = 0x1234, .ioa = 0x050607};
  const std::uint8_t sco = EncSCO(true, 0, false);
  EXPECT_EQ(base::HexSpaced(EncodeASDU(head, ByteView(&sco, 1))), "2D 01 06 03 34 12 07 06 05 01");
  const Outgoing read{.type = TypeID::kCRdNa1, .cause = kCauseRequest, .commonAddr = 1, .ioa = 201};
  EXPECT_EQ(base::HexSpaced(EncodeASDU(read, {})), "66 01 05 00 01 00 C9 00 00");
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
