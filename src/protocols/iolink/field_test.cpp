#include "protocols/iolink/field.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

using tags::AnyValue;

enum class FieldWay { kDecode, kEncode };

// One case either way: Decode reads `value` from `before`; Encode writes `value` into `before`
// and gives `after`. A refusal gives `error` instead.
struct FieldCase {
  FieldWay way;
  Field field;
  std::string before;  // hex bytes
  AnyValue value;
  std::string after;  // hex bytes, Encode only
  std::string error;
};

Field Bits(std::string type, int offset, int length) {
  return Field{.type = std::move(type), .bitOffset = offset, .bitLength = length};
}

TEST(IolinkField, ExamplesAndRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FieldCase cases[] = {
      // Decode: bit fields from the last byte, sign, big-endian numbers, scale and offset.
      {FieldWay::kDecode, Bits("uint", 2, 14), "12 34", AnyValue(std::uint64_t{1165}), "", ""},
      {FieldWay::kDecode, Bits("", 2, 14), "12 34", AnyValue(std::uint64_t{1165}), "", ""},
      {FieldWay::kDecode, Bits("int", 0, 14), "3F FF", AnyValue(std::int64_t{-1}), "", ""},
      {FieldWay::kDecode, Bits("bool", 9, 0), "02 00", AnyValue(true), "", ""},
      {FieldWay::kDecode, {.type = "int8"}, "FF", AnyValue(std::int64_t{-1}), "", ""},
      {FieldWay::kDecode, {.type = "UINT8"}, "FF", AnyValue(std::uint64_t{255}), "", ""},
      {FieldWay::kDecode,
       {.type = "uint16", .byte = 1},
       "00 12 34",
       AnyValue(std::uint64_t{0x1234}),
       "",
       ""},
      {FieldWay::kDecode, {}, "12 34", AnyValue(std::uint64_t{0x1234}), "", ""},
      {FieldWay::kDecode,
       {.type = "int64"},
       "FF FF FF FF FF FF FF FE",
       AnyValue(std::int64_t{-2}),
       "",
       ""},
      {FieldWay::kDecode,
       {.type = "uint64"},
       "FF FF FF FF FF FF FF FF",
       AnyValue(std::numeric_limits<std::uint64_t>::max()),
       "",
       ""},
      // The ends of int64 stay exact (through a double the top would wrap to the bottom).
      {FieldWay::kDecode,
       {.type = "int64"},
       "7F FF FF FF FF FF FF FF",
       AnyValue(std::numeric_limits<std::int64_t>::max()),
       "",
       ""},
      {FieldWay::kDecode,
       {.type = "int64"},
       "80 00 00 00 00 00 00 01",
       AnyValue(std::numeric_limits<std::int64_t>::min() + 1),
       "",
       ""},
      {FieldWay::kDecode, Bits("int", 0, 64), "7F FF FF FF FF FF FF FF",
       AnyValue(std::numeric_limits<std::int64_t>::max()), "", ""},
      {FieldWay::kDecode, {.type = "float32"}, "3F 80 00 00", AnyValue(1.0), "", ""},
      {FieldWay::kDecode, {.type = "float64"}, "3F F8 00 00 00 00 00 00", AnyValue(1.5), "", ""},
      {FieldWay::kDecode, {.type = "bool"}, "02", AnyValue(false), "", ""},
      {FieldWay::kDecode, {.type = "bool"}, "03", AnyValue(true), "", ""},
      {FieldWay::kDecode, {.type = "uint8", .scale = 0.1}, "03", AnyValue(0.3), "", ""},
      {FieldWay::kDecode,
       {.type = "uint8", .scale = 0.1, .offset = -5},
       "64",
       AnyValue(5.0),
       "",
       ""},
      {FieldWay::kDecode, {.type = "int8", .offset = 1}, "FF", AnyValue(0.0), "", ""},
      {FieldWay::kDecode, {.type = "float32", .scale = 2}, "3F 80 00 00", AnyValue(1.0), "", ""},
      // Texts and byte strings.
      {FieldWay::kDecode,
       {.type = "string", .length = 4},
       "41 42 00 00 43",
       AnyValue("AB"),
       "",
       ""},
      {FieldWay::kDecode, {.type = "string", .byte = 1}, "41 42 43 20", AnyValue("BC"), "", ""},
      {FieldWay::kDecode,
       {.type = "hex", .byte = 1, .length = 9},
       "00 AB CD",
       AnyValue("abcd"),
       "",
       ""},
      {FieldWay::kDecode,
       {.type = "bytes", .byte = 3},
       "00 AB",
       {},
       "",
       "iolink: byte 3 is past the 2 bytes of data"},
      {FieldWay::kDecode, {.type = "bytes", .byte = 2}, "00 AB", AnyValue(""), "", ""},
      // Decode refusals.
      {FieldWay::kDecode,
       {.type = "uint16", .byte = 1},
       "00 00",
       {},
       "",
       "iolink: bytes 1..2 are outside the 2 bytes of data"},
      {FieldWay::kDecode,
       {.type = "uint8", .byte = -1},
       "00 00",
       {},
       "",
       "iolink: bytes -1..-1 are outside the 2 bytes of data"},
      {FieldWay::kDecode,
       Bits("uint", 0, 0),
       "00",
       {},
       "",
       "iolink: a bit field needs a bitLength"},
      {FieldWay::kDecode,
       Bits("uint", 4, 8),
       "00",
       {},
       "",
       "iolink: bits 4..11 are outside the 1 bytes of data"},
      {FieldWay::kDecode,
       Bits("uint", 0, 65),
       "00 00 00 00 00 00 00 00 00",
       {},
       "",
       "iolink: bits 0..64 are outside the 9 bytes of data"},
      // Fields at the top of an address's range: the message counts past it without wrapping.
      {FieldWay::kDecode,
       {.type = "uint16", .byte = std::numeric_limits<int>::max()},
       "00 00",
       {},
       "",
       "iolink: bytes 2147483647..2147483648 are outside the 2 bytes of data"},
      {FieldWay::kDecode,
       Bits("uint", std::numeric_limits<int>::max(), 8),
       "00",
       {},
       "",
       "iolink: bits 2147483647..2147483654 are outside the 1 bytes of data"},
      {FieldWay::kEncode, Bits("uint", std::numeric_limits<int>::max(), 8), "00",
       AnyValue(std::int64_t{1}), "",
       "iolink: bits 2147483647..2147483654 are outside the 1 bytes of data"},
      {FieldWay::kDecode, {.type = "word"}, "00", {}, "", "iolink: unknown type \"word\""},
      // Encode: scale, extension, bits, bool, texts.
      {FieldWay::kEncode, {.type = "uint16", .scale = 0.1}, "00 00", AnyValue(10.0), "00 64", ""},
      {FieldWay::kEncode,
       {.type = "uint16", .byte = 4},
       "AA BB",
       AnyValue(std::int64_t{258}),
       "AA BB 00 00 01 02",
       ""},
      {FieldWay::kEncode, {.type = "int16"}, "00 00", AnyValue(std::int64_t{-2}), "FF FE", ""},
      {FieldWay::kEncode, {.type = "uint8"}, "00", AnyValue(2.5), "03", ""},
      {FieldWay::kEncode, {.type = "uint8"}, "00", AnyValue("7"), "07", ""},
      {FieldWay::kEncode, {.type = "float32"}, "", AnyValue(1.0), "3F 80 00 00", ""},
      {FieldWay::kEncode, {.type = "bool"}, "FF", AnyValue(true), "01", ""},
      {FieldWay::kEncode, Bits("bool", 0, 1), "00", AnyValue(true), "01", ""},
      {FieldWay::kEncode, Bits("bool", 0, 1), "FF", AnyValue(false), "FE", ""},
      {FieldWay::kEncode, Bits("uint", 2, 4), "FF FF", AnyValue(std::int64_t{5}), "FF D7", ""},
      {FieldWay::kEncode, Bits("int", 6, 4), "00 00", AnyValue(std::int64_t{-1}), "03 C0", ""},
      {FieldWay::kEncode,
       {.type = "string", .byte = 1, .length = 3},
       "EE",
       AnyValue("ABCD"),
       "EE 41 42 43",
       ""},
      {FieldWay::kEncode,
       {.type = "string", .length = 3},
       "EE EE EE EE",
       AnyValue("A"),
       "41 00 00 EE",
       ""},
      {FieldWay::kEncode, {.type = "hex"}, "00 00 00", AnyValue("abZZ12"), "AB 00 00", ""},
      {FieldWay::kEncode,
       {.type = "bytes"},
       "",
       AnyValue::FromJson(base::Json::parse("[1,2]")),
       "01 02",
       ""},
      // Encode refusals: never cut, never write a guess.
      {FieldWay::kEncode,
       {.type = "string"},
       "00",
       AnyValue(std::int64_t{5}),
       "",
       "iolink: a string field takes a string"},
      {FieldWay::kEncode,
       {.type = "uint8"},
       "00",
       AnyValue(std::int64_t{256}),
       "",
       "iolink: 256 does not fit a uint8 field"},
      {FieldWay::kEncode,
       {.type = "uint8"},
       "00",
       AnyValue(std::int64_t{-1}),
       "",
       "iolink: -1 does not fit a uint8 field"},
      {FieldWay::kEncode,
       {.type = "int8"},
       "00",
       AnyValue(std::int64_t{128}),
       "",
       "iolink: 128 does not fit a int8 field"},
      {FieldWay::kEncode,
       {.type = "uint8", .scale = 0.1},
       "00",
       AnyValue(30.0),
       "",
       "iolink: 30 does not fit a uint8 field"},
      {FieldWay::kEncode, Bits("uint", 0, 4), "00", AnyValue(std::int64_t{16}), "",
       "iolink: 16 does not fit a uint field"},
      {FieldWay::kEncode,
       {.type = "uint16"},
       "00 00",
       AnyValue("ten"),
       "",
       "iolink: ten does not fit a uint16 field"},
      {FieldWay::kEncode,
       {.type = "float32"},
       "00 00 00 00",
       AnyValue(nan),
       "",
       "iolink: NaN does not fit a float32 field"},
      {FieldWay::kEncode,
       {.type = "bytes"},
       "",
       AnyValue::FromJson(base::Json::parse("[1,300]")),
       "",
       "iolink: [1,300] does not fit a bytes field"},
      {FieldWay::kEncode, Bits("uint16", 4, 8), "00", AnyValue(std::int64_t{1}), "",
       "iolink: bits 4..11 are outside the 1 bytes of data"},
      {FieldWay::kEncode,
       {.type = "word"},
       "00",
       AnyValue(std::int64_t{1}),
       "",
       "iolink: unknown type \"word\""},
      {FieldWay::kEncode,
       {.type = "uint8", .byte = -1},
       "00",
       AnyValue(std::int64_t{1}),
       "",
       "iolink: bytes -1..-1 are outside the 1 bytes of data"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.field.type + " " + c.before + " " + tags::FormatValue(c.value));
    const std::vector<std::uint8_t> before = testing::BytesFromHex(c.before);
    if (c.way == FieldWay::kDecode) {
      auto got = c.field.Decode(before);
      if (!c.error.empty() && c.value.IsNull()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.error);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.value);
      EXPECT_EQ(got->GetKind(), c.value.GetKind());
      continue;
    }
    auto got = c.field.Encode(before, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, testing::BytesFromHex(c.after));
  }
}

TEST(IolinkField, ToFloat) {
  EXPECT_EQ(ToFloat(AnyValue(true)), 1);
  EXPECT_EQ(ToFloat(AnyValue(false)), 0);
  EXPECT_EQ(ToFloat(AnyValue(std::int64_t{-3})), -3);
  EXPECT_EQ(ToFloat(AnyValue(std::uint64_t{7})), 7);
  EXPECT_EQ(ToFloat(AnyValue(2.5)), 2.5);
  EXPECT_EQ(ToFloat(AnyValue("12")), 0);
  EXPECT_EQ(ToFloat(AnyValue()), 0);
}

}  // namespace
}  // namespace tarveloquin::protocols::iolink
