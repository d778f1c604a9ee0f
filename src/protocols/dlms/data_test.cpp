// The codec against the worked examples of the DLMS data types, as one table of hex fixtures.
#include "protocols/dlms/data.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.hpp"
#include "protocols/dlms/obis.hpp"
#include "protocols/dlms/test_hex.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

Value OctetString(Bytes b) { return {.type = kOctetString, .bytes = std::move(b)}; }
Value Structure(std::vector<Value> items) {
  return {.type = kStructure, .items = std::move(items)};
}

TEST(DlmsData, DecodeTable) {
  struct Case {
    const char* hex;
    std::string text;  // String() of the value, or the error
    std::size_t used;  // 0: fails
    DataType type = kNull;
  };
  const Case cases[] = {
      {"06 00 00 30 39", "12345", 5, kDoubleLongUnsigned},
      {"10 FF FE", "-2", 3, kLong},
      {"16 1E", "30", 2, kEnum},
      {"0F 80", "-128", 2, kInteger},
      {"14 FF FF FF FF FF FF FF FF", "-1", 9, kLong64},
      {"15 FF FF FF FF FF FF FF FF", "1.8446744073709552e+19", 9, kLong64Unsigned},
      {"04 0A C0 40", "C0 40", 4, kBitString},
      {"19 07 E9 0C 10 03 0A 1E 00 FF 80 00 00", "07 E9 0C 10 03 0A 1E 00 FF 80 00 00", 13,
       kDateTime},
      {"19 07 E9 0C 10 03 0A 1E 00 FF 80 00", "dlms: truncated date-time (need 12 bytes, have 11)",
       0},
      {"01 03 11 05", "dlms: array declared 3 elements but data ended after 1", 0},
      {"09 05 01 02", "dlms: truncated octet-string (declared 5 bytes)", 0},
      {"13", "dlms: unsupported data type compact-array (tag 19)", 0},
      {"07", "dlms: unsupported data type type-7 (tag 7)", 0},
      {"", "dlms: no data to decode", 0},
      {"02 02 0F FD 16 1E", "{-3, 30}", 6, kStructure},
      {"09 02 01 00 FF", "01 00", 4, kOctetString},
      {"18 41 2E 84 80 00 00 00 00", "1e+06", 9, kFloat64},
      {"17 3F C0 00 00", "1.5", 5, kFloat32},
      {"03 05", "true", 2, kBoolean},
      {"0A 03 61 62 63", "abc", 5, kVisibleString},
      {"00", "null", 1, kNull},
      {"09 82 01", "dlms: truncated multi-byte length", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = Hex(c.hex);
    auto got = Decode(in);
    if (c.used == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.text);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->used, c.used);
    EXPECT_EQ(got->value.type, c.type);
    EXPECT_EQ(got->value.String(), c.text);
  }
}

TEST(DlmsData, EncodeTable) {
  struct Case {
    const char* name;
    Value value;
    std::string hex;  // or the error
  };
  const Case cases[] = {
      {"register descriptor",
       Structure({Value::Uint(kLongUnsigned, 3), OctetString(Hex("01 00 01 08 00 FF")),
                  Value::Int(kInteger, 2)}),
       "02 03 12 00 03 09 06 01 00 01 08 00 FF 0F 02"},
      {"bit-string counts bits", {.type = kBitString, .bytes = {0xC0, 0x40}}, "04 10 C0 40"},
      {"double-long keeps the low 32 bits", Value::Int(kDoubleLong, -2), "05 FF FF FF FE"},
      {"long64-unsigned", Value::Uint(kLong64Unsigned, 1), "15 00 00 00 00 00 00 00 01"},
      {"float32 narrowed", {.type = kFloat32, .floating = 1.5}, "17 3F C0 00 00"},
      {"utf8", {.type = kUtf8String, .text = "h\xC3\xA9"}, "0C 03 68 C3 A9"},
      {"date as it stands", {.type = kDate, .bytes = Hex("07 E9 0C 10 03")}, "1A 07 E9 0C 10 03"},
      {"long octet-string", OctetString(Bytes(200, 0xAA)), ""},
      {"compact-array", {.type = kCompactArray}, "dlms: cannot encode compact-array"},
      {"failing item", Structure({Value::Uint(kUnsigned, 1), {.type = 8}}),
       "dlms: cannot encode type-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(c.value);
    if (c.hex.starts_with("dlms:")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.hex);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (!c.hex.empty()) {
      EXPECT_EQ(base::HexSpaced(*got), c.hex);
    }
    auto back = Decode(*got);  // and every encoding decodes to the same text
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->used, got->size());
    EXPECT_EQ(back->value.String(), c.value.String());
  }
}

TEST(DlmsData, LengthForms) {
  struct Case {
    std::size_t count;
    const char* hex;
  };
  for (const Case& c :
       {Case{0, "00"}, Case{127, "7F"}, Case{128, "81 80"}, Case{255, "81 FF"},
        Case{256, "82 01 00"}, Case{65535, "82 FF FF"}, Case{65536, "84 00 01 00 00"}}) {
    Bytes out;
    AppendLength(out, c.count);
    EXPECT_EQ(base::HexSpaced(out), c.hex);
    auto back = DecodeLength(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, c.count);
    EXPECT_EQ(back->size, out.size());
  }
  struct Bad {
    const char* hex;
    const char* error;
  };
  for (const Bad& b :
       {Bad{"", "dlms: truncated length"}, Bad{"80", "dlms: unsupported length encoding 0x80"},
        Bad{"85 00 00 00 00 00", "dlms: unsupported length encoding 0x85"},
        Bad{"82 01", "dlms: truncated multi-byte length"}}) {
    auto got = DecodeLength(Hex(b.hex));
    ASSERT_FALSE(got.has_value()) << b.hex;
    EXPECT_EQ(got.error().Message(), b.error);
  }
  auto three = DecodeLength(Hex("83 01 00 00"));  // read, never written
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->value, 65536u);
}

// A frame of nested arrays cannot exhaust the stack: decoding stops at the nesting bound.
TEST(DlmsData, NestingBomb) {
  Bytes bomb;
  for (int i = 0; i < 30000; ++i) bomb.insert(bomb.end(), {0x01, 0x01});
  bomb.push_back(0x00);
  auto got = Decode(bomb);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "dlms: data nested deeper than 32 levels");

  Bytes deepest;
  for (int i = 0; i < kMaxNesting; ++i) deepest.insert(deepest.end(), {0x02, 0x01});
  deepest.push_back(0x00);
  EXPECT_TRUE(Decode(deepest).has_value());
}

TEST(DlmsObis, TextForms) {
  struct Case {
    const char* text;
    std::string want;  // dotted form or the error
  };
  const Case cases[] = {
      {"1.0.1.8.0.255", "1.0.1.8.0.255"},
      {"1.0.1.8.0", "1.0.1.8.0.255"},
      {"0100010800ff", "1.0.1.8.0.255"},
      {" 0100010800FF ", "1.0.1.8.0.255"},
      {"1. 0 .1.8.0.+255", "1.0.1.8.0.255"},
      {"", "dlms: empty OBIS code"},
      {"1.0.1.8", "dlms: OBIS code \"1.0.1.8\" must have six groups A.B.C.D.E.F"},
      {"1.0.1.8.0.256", "dlms: OBIS group 6 of \"1.0.1.8.0.256\" must be 0-255"},
      {"1.0.x.8.0.255", "dlms: OBIS group 3 of \"1.0.x.8.0.255\" must be 0-255"},
      {"1.0.-1.8.0.255", "dlms: OBIS group 3 of \"1.0.-1.8.0.255\" must be 0-255"},
      {"1.0.99999999999999999999.8.0.255",
       "dlms: OBIS group 3 of \"1.0.99999999999999999999.8.0.255\" must be 0-255"},
      {"0100010800FG", "dlms: \"0100010800FG\" is not a valid hex OBIS code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseObis(c.text);
    if (c.want.starts_with("dlms:")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->String(), c.want);
      EXPECT_EQ(got->Bytes(), Hex("01 00 01 08 00 FF"));
    }
  }
}

TEST(DlmsScalerUnit, ParseAndApply) {
  auto su = ParseScalerUnit(Structure({Value::Int(kInteger, -3), Value::Uint(kEnum, 30)}));
  ASSERT_TRUE(su.has_value());
  EXPECT_EQ(su->scaler, -3);
  EXPECT_EQ(su->unit, 30);
  EXPECT_EQ(su->name, "Wh");
  su = ParseScalerUnit(Structure({Value::Uint(kUnsigned, 253), Value::Uint(kEnum, 27)}));
  ASSERT_TRUE(su.has_value());
  EXPECT_EQ(su->scaler, -3);
  EXPECT_EQ(su->name, "W");
  su = ParseScalerUnit(Structure({Value::Int(kInteger, 0), Value::Uint(kEnum, 17)}));
  ASSERT_TRUE(su.has_value());
  EXPECT_EQ(su->name, "");  // a code without a symbol
  auto three = ParseScalerUnit(Structure({Value{}, Value{}, Value{}}));
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().Message(),
            "dlms: scaler_unit must be a 2-element structure, got structure");
}

// A scaled register reads as the decimal the meter means: the double nearest it, with no digits
// left over from rounding at each step.
TEST(DlmsScalerUnit, ApplyGivesTheNearestDecimal) {
  struct Case {
    std::int8_t scaler;
    double raw;
    double want;
  };
  const Case cases[] = {
      {-3, 987, 0.987},
      {-3, 12345, 12.345},
      {-2, 12345, 123.45},
      {-1, 1, 0.1},
      {-1, -1505, -150.5},
      {-6, 7, 7e-6},
      {-2, 123456789, 1234567.89},
      {-9, 1, 1e-9},
      {-22, 3, 3e-22},
      {-3, 0, 0},
      {0, 7, 7},
      {2, 1.5, 150},
      {3, 987, 987000},
      {22, 1, 1e22},
      {-1, 50.02, 5.002},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((ScalerUnit{.scaler = c.scaler}.Apply(c.raw)), c.want)
        << c.raw << " at " << int{c.scaler};
  }
  EXPECT_EQ((ScalerUnit{.scaler = -128}.Apply(5)), 5e-128);
  EXPECT_EQ((ScalerUnit{.scaler = 127}.Apply(-5)), -5e127);
  EXPECT_EQ((ScalerUnit{.scaler = 127}.Apply(1.8446744073709552e19)), 1.8446744073709552e146);
  // Past the range of a double: an infinity or zero of the value's sign.
  EXPECT_EQ((ScalerUnit{.scaler = 127}.Apply(-1e300)), -HUGE_VAL);
  EXPECT_EQ((ScalerUnit{.scaler = -128}.Apply(1e-300)), 0.0);
  EXPECT_TRUE(std::signbit(ScalerUnit{.scaler = -128}.Apply(-1e-300)));
  EXPECT_TRUE(std::isnan(ScalerUnit{.scaler = -3}.Apply(NAN)));
}

// A float32 reads with the 7 significant digits it carries, as float32 register tags read; the
// value keeps its bits for encoding.
TEST(DlmsData, Float32ReadsItsSevenDigits) {
  struct Case {
    const char* hex;
    double want;
    std::string text;
  };
  const Case cases[] = {
      {"17 42 48 14 7B", 50.02, "50.02"},
      {"17 41 6B AE 14", 14.73, "14.73"},
      {"17 3D CC CC CD", 0.1, "0.1"},
      {"17 44 9A 52 25", 1234.567, "1234.567"},
      {"17 C2 48 14 7B", -50.02, "-50.02"},
      {"17 33 D6 BF 95", 1e-7, "1e-07"},
      {"17 7F 7F C9 9E", 3.4e38, "3.4e+38"},
      {"17 3F C0 00 00", 1.5, "1.5"},
      {"17 00 00 00 00", 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto got = Decode(Hex(c.hex));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    double n = 0;
    ASSERT_TRUE(got->value.Number(n));
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(got->value.String(), c.text);
    auto again = Encode(got->value);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, Hex(c.hex));
  }
  auto inf = Decode(Hex("17 7F 80 00 00"));
  ASSERT_TRUE(inf.has_value());
  double n = 0;
  ASSERT_TRUE(inf->value.Number(n));
  EXPECT_TRUE(std::isinf(n));
  // float64 is shown as it stands.
  auto wide = Decode(Hex("18 40 49 02 8F 5C 28 F5 C3"));
  ASSERT_TRUE(wide.has_value());
  ASSERT_TRUE(wide->value.Number(n));
  EXPECT_EQ(n, 50.02);
}

TEST(DlmsScalerUnit, SymbolsByCode) {
  int named = 0;
  for (int code = 0; code < 256; ++code)
    named += UnitSymbol(static_cast<std::uint8_t>(code)).empty() ? 0 : 1;
  EXPECT_EQ(named, 58);
  EXPECT_EQ(UnitSymbol(14), "m3");
  EXPECT_EQ(UnitSymbol(16), "m3/h");
  EXPECT_EQ(UnitSymbol(255), "count");
  EXPECT_EQ(UnitSymbol(54), "");
  EXPECT_EQ(TypeName(11), "type-11");
  EXPECT_EQ(TypeName(200), "type-200");
}

}  // namespace
}  // namespace tarveloquin::protocols::dlms
