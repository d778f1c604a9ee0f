#include "protocols/iec61850/data.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

base::Result<Data> DecodeHex(const Bytes& element) {
  auto one = DecodeOne(element);
  if (!one) return base::Fail(one.error());
  return DecodeData(one->element.tag, one->element.value);
}

TEST(MmsData, Decodes) {
  struct Case {
    Bytes in;
    Data want;
  };
  const Case cases[] = {
      {{0x83, 0x01, 0x01}, Data(true)},
      {{0x83, 0x00}, Data(false)},
      {{0x84, 0x02, 0x06, 0x80}, Data(BitString{{true, false}, 6})},
      {{0x84, 0x00}, Data(BitString{})},
      {{0x84, 0x01, 0x09}, Data(BitString{{}, 9})},
      {{0x85, 0x02, 0xFF, 0x7F}, Data(std::int64_t{-129})},
      {{0x86, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Data(~std::uint64_t{0})},
      {{0x87, 0x05, 0x08, 0x3D, 0xCC, 0xCC, 0xCD}, Data(0.1)},
      {{0x87, 0x09, 0x0B, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, Data(0.1)},
      {{0x89, 0x02, 0x0A, 0x1B}, Data(Bytes{0x0A, 0x1B})},
      {{0x8A, 0x02, 'o', 'k'}, Data("ok")},
      {{0x90, 0x01, 'x'}, Data("x")},
      {{0x91, 0x08, 0, 0, 0, 0, 0x80, 0, 0, 0x0A}, Data(base::Time::FromUnix(0, 500000000))},
      {{0x8C, 0x06, 0, 0, 0x03, 0xE8, 0, 1}, Data(base::Time::FromUnix(441763200 + 86400 + 1))},
      {{0xA2, 0x07, 0x85, 0x01, 0x05, 0x8A, 0x02, 'o', 'k'},
       Data(Structure{{Data(5), Data("ok")}})},
      {{0xA1, 0x06, 0x83, 0x01, 0x00, 0x85, 0x01, 0x07}, Data(Array{{Data(false), Data(7)}})},
  };
  for (const Case& c : cases) {
    auto got = DecodeHex(c.in);
    ASSERT_TRUE(got.has_value()) << base::HexSpaced(c.in) << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << base::HexSpaced(c.in) << " gave " << FormatData(*got);
  }
  EXPECT_EQ(DecodeHex({0x84, 0x02, 0x06, 0x80})->As<BitString>().String(), "10");
}

TEST(MmsData, DecodingRefusals) {
  Bytes deep;
  for (int i = 0; i < 40; ++i) deep = Enc(0xA2, deep);
  Bytes fine;
  for (int i = 0; i < 32; ++i) fine = Enc(0xA1, fine);
  EXPECT_TRUE(DecodeHex(fine).has_value());
  struct Case {
    Bytes in;
    const char* error;
  };
  const Case cases[] = {
      {{0x87, 0x04, 0x08, 0, 0, 0}, "mms: floating-point of 4 bytes"},
      {{0x91, 0x06, 0, 0, 0, 0, 0, 0}, "mms: short UTC time"},
      {{0x8C, 0x04, 0, 0, 0, 0}, "mms: binary time of unexpected length"},
      {{0xA2, 0x05, 0x85, 0x01, 0x05, 0x8B, 0x00}, "mms: data tag 0x8B is not decoded"},
      {{0xA1, 0x04, 0xA2, 0x02, 0x8B, 0x00}, "mms: data tag 0x8B is not decoded"},
      {{0xA2, 0x03, 0x85, 0x05, 0x01}, "ber: element of 5 bytes in 1 remaining"},
      {{0x85, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "mms: integer of 9 bytes"},
      {{0x86, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "mms: unsigned of 9 bytes"},
      {deep, "mms: data nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    auto got = DecodeHex(c.in);
    ASSERT_FALSE(got.has_value()) << base::HexSpaced(c.in);
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(MmsData, Encodes) {
  struct Case {
    const char* type;
    Data value;
    std::string want;  // hex, or the error
  };
  const std::string long256(256, 'a');
  const Case cases[] = {
      // basic types
      {"INT16", Data(40000), "iec61850: 40000 is outside INT16 (-32768 to 32767)"},
      {"INT8U", Data(2.5), "iec61850: an INT8U takes a whole number, not 2.5"},
      {"int16u", Data(7), "86 01 07"},
      {"INT32U", Data(-1), "iec61850: -1 is outside INT32U (0 to 4294967295)"},
      {"INT64", Data(9223372036854775808.0),
       "iec61850: 9.223372036854776e+18 is outside INT64 (-9223372036854775808 to "
       "9223372036854775807)"},
      {"INT64", Data(std::uint64_t{9223372036854775808u}),
       "iec61850: 9223372036854775808 is outside INT64 (-9223372036854775808 to "
       "9223372036854775807)"},
      {"INT64", Data(std::int64_t{-9223372036854775807 - 1}), "85 08 80 00 00 00 00 00 00 00"},
      {"ENUM", Data("3"), "85 01 03"},
      {"DBPOS", Data(true), "84 02 06 80"},
      {"DBPOS", Data(" Off "), "84 02 06 40"},
      {"DBPOS", Data(3), "84 02 06 C0"},
      {"DBPOS", Data("01"), "84 02 06 40"},
      {"DBPOS", Data(4),
       "iec61850: a DBPOS takes 2 bits as 0s and 1s or a number from 0 to 3, not 4"},
      {"DBPOS", Data(BitString{{true, false, true}}), "iec61850: a DBPOS is 2 bits, not 3"},
      {"QUALITY", Data(0), "84 03 03 00 00"},
      {"visstring10", Data("abc"), "8A 03 61 62 63"},
      {"VISSTRING", Data(long256),
       ("iec61850: \"" + long256 + "\" is 256 characters; a VISSTRING holds 255")},
      {"VISSTRING", Data("caf\xC3\xA9"),
       "iec61850: a VISSTRING holds printable ASCII only; '\xC3\xA9' is not"},
      {"VISSTRING", Data(), "iec61850: a VISSTRING takes text"},
      {"VISSTRING", Data(12), "8A 02 31 32"},
      {"FLOAT32", Data(1e39), "iec61850: 1e+39 is outside FLOAT32"},
      {"FLOAT32", Data("abc"), "iec61850: a FLOAT32 takes a number, not abc"},
      {"FLOAT64", Data(0.1), "87 09 0B 3F B9 99 99 99 99 99 9A"},
      {"TIMESTAMP", Data("1970-01-01T00:00:01Z"), "91 08 00 00 00 01 00 00 00 0A"},
      {"TIMESTAMP", Data("1000"), "91 08 00 00 00 01 00 00 00 0A"},
      {"TIMESTAMP", Data(1500), "91 08 00 00 00 01 80 00 00 0A"},
      {"TIMESTAMP", Data("soon"),
       "iec61850: a TIMESTAMP takes RFC 3339 time (2026-11-25T10:00:00Z) or milliseconds since "
       "1970, not \"soon\""},
      {"TIMESTAMP", Data(Array{}),
       "iec61850: a TIMESTAMP takes RFC 3339 time or milliseconds since 1970"},
      {"boolean", Data("yes"), "iec61850: a BOOLEAN takes true / false or a number, not yes"},
      {"BOOLEAN", Data(" False "), "83 01 00"},
      {"BOOLEAN", Data(2), "83 01 FF"},
      // plain words
      {"float", Data(3.5), "87 05 08 40 60 00 00"},
      {"real", Data(1e39), "mms: 1e+39 is outside real"},
      {"int", Data(2.5), "85 01 03"},
      {"int", Data(-2.5), "85 01 FD"},
      {"int", Data(9.3e18), "mms: 9.3e+18 is outside int"},
      {"int", Data(std::uint64_t{1} << 63), "mms: 9223372036854775808 is outside int"},
      {"uint", Data(-1), "mms: -1 is outside uint"},
      {"uint", Data(std::uint64_t{1} << 63), "86 09 00 80 00 00 00 00 00 00 00"},
      {"int", Data("12"), "mms: int takes a number, not 12"},
      {"double", Data(std::nan("")), "mms: double takes a number, not NaN"},
      {"uint64", Data(1), "mms: unknown type \"uint64\""},
      {"bool", Data("yes"), "mms: bool takes a number, not yes"},
      {"bool", Data(0.0), "83 01 00"},
      {"string", Data(1.5), "8A 03 31 2E 35"},
      {"mmsstring", Data("x"), "90 01 78"},
      {"bytes", Data("0a1B"), "89 02 0A 1B"},
      {"octet-string", Data("0a1g"), "mms: \"0a1g\" is not hexadecimal octets"},
      {"bytes", Data("abc"), "mms: \"abc\" is not hexadecimal octets"},
      {"utctime", Data("never"), "mms: time \"never\" is not RFC 3339"},
      {"utctime", Data(base::Time::FromUnix(1, 500000000)), "91 08 00 00 00 01 80 00 00 0A"},
      {"bitstring", Data(""), "84 01 00"},
      {"bit-string", Data("101"), "84 02 05 A0"},
      {"bitstring", Data(3), "mms: a bit string is written as 0s and 1s"},
      {"structure", Data(Array{{Data(Bytes{0x85, 0x01, 0x05}), Data(Bytes{0x83, 0x01, 0x00})}}),
       "A2 06 85 01 05 83 01 00"},
      {"structure", Data(Array{{Data(5)}}), "mms: a structure is written from its encoded members"},
  };
  for (const Case& c : cases) {
    auto got = EncodeData(c.type, c.value);
    const std::string shown = got ? base::HexSpaced(*got) : got.error().Message();
    EXPECT_EQ(shown, c.want) << c.type << " " << FormatData(c.value);
  }
}

TEST(MmsData, BasicTypesAndReadings) {
  EXPECT_EQ(LookupBasicType(" int32u ")->name, "INT32U");
  auto vis = LookupBasicType("VisString64");
  ASSERT_TRUE(vis.has_value());
  EXPECT_EQ(vis->name, "VISSTRING64");
  EXPECT_EQ(vis->size, 64);
  for (const char* none : {"VISSTRING0", "VISSTRING256", "VISSTRING", "VISSTRINGX", "INT128"}) {
    EXPECT_EQ(LookupBasicType(none).has_value(), std::string(none) == "VISSTRING") << none;
  }
  const std::vector<std::string> names = BasicTypeNames();
  ASSERT_EQ(names.size(), 15u);
  EXPECT_EQ(names.front(), "BOOLEAN");
  EXPECT_EQ(names.back(), "TIMESTAMP");

  const BitString on{{true, false}, 6};
  EXPECT_EQ(LookupBasicType("DBPOS")->Reading(Data(on)), Data(std::uint64_t{2}));
  EXPECT_EQ(LookupBasicType("BOOLEAN")->Reading(Data(on)), Data(true));
  EXPECT_EQ(LookupBasicType("VISSTRING")->Reading(Data(on)), Data("10"));
  EXPECT_EQ(LookupBasicType("TIMESTAMP")->Reading(Data(base::Time::FromUnix(0, 500000000))),
            Data("1970-01-01T00:00:00.5Z"));
  EXPECT_EQ(LookupBasicType("INT16")->Reading(Data(7)), Data(7));
}

}  // namespace
}  // namespace tarveloquin::protocols::iec61850
