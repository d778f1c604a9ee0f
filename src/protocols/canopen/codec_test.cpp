#include "protocols/canopen/codec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/testsupport.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

using tags::AnyValue;

enum class CodecWay { kDecode, kEncode };

// One case either way: Decode turns `bytes` into `value`, Encode turns `value` into `bytes`; a
// refusal gives `error` instead.
struct CodecCase {
  CodecWay way;
  std::string type;
  std::string hex;  // the object's bytes
  AnyValue value;
  std::string error;
};

TEST(CanopenCodec, ExamplesAndRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CodecCase cases[] = {
      // Decode: little-endian numbers, sign extension, extra bytes ignored, case of the word.
      {CodecWay::kDecode, "uint16", "34 12", AnyValue(std::uint64_t{4660}), ""},
      {CodecWay::kDecode, "uint16", "34 12 99", AnyValue(std::uint64_t{4660}), ""},
      {CodecWay::kDecode,
       "uint16",
       "34",
       {},
       "canopen: the object holds 1 bytes, a uint16 needs 2"},
      {CodecWay::kDecode,
       "UINT32",
       "FF FF FF",
       {},
       "canopen: the object holds 3 bytes, a uint32 needs 4"},
      {CodecWay::kDecode, "int8", "FF", AnyValue(std::int64_t{-1}), ""},
      {CodecWay::kDecode, "uint8", "FF", AnyValue(std::uint64_t{255}), ""},
      {CodecWay::kDecode, "int16", "00 80", AnyValue(std::int64_t{-32768}), ""},
      {CodecWay::kDecode, "int32", "FF FF FF 7F", AnyValue(std::int64_t{2147483647}), ""},
      {CodecWay::kDecode, "Int32", "00 00 00 80", AnyValue(std::int64_t{-2147483648}), ""},
      {CodecWay::kDecode, "uint32", "FF FF FF FF", AnyValue(std::uint64_t{4294967295}), ""},
      {CodecWay::kDecode, "int64", "FF FF FF FF FF FF FF FF", AnyValue(std::int64_t{-1}), ""},
      {CodecWay::kDecode, "uint64", "FF FF FF FF FF FF FF FF",
       AnyValue(std::numeric_limits<std::uint64_t>::max()), ""},
      {CodecWay::kDecode, "real32", "00 00 80 3F", AnyValue(1.0), ""},
      {CodecWay::kDecode, "float32", "00 00 C0 BF", AnyValue(-1.5), ""},
      {CodecWay::kDecode, "real64", "00 00 00 00 00 00 F8 3F", AnyValue(1.5), ""},
      {CodecWay::kDecode, "bool", "00", AnyValue(false), ""},
      {CodecWay::kDecode, "bool", "02", AnyValue(true), ""},
      {CodecWay::kDecode, "bool", "", {}, "canopen: the object holds 0 bytes, a bool needs 1"},
      // Texts lose trailing NUL and space; byte strings are lower-case hex; no word is text.
      {CodecWay::kDecode, "visible_string", "41 42 00 00 20", AnyValue("AB"), ""},
      {CodecWay::kDecode, "STRING", "20 41 00 42", AnyValue(std::string(" A\0B", 4)), ""},
      {CodecWay::kDecode, "", "41 42 20", AnyValue("AB"), ""},
      {CodecWay::kDecode, "domain", "0A FF", AnyValue("0aff"), ""},
      {CodecWay::kDecode, "hex", "", AnyValue(""), ""},
      {CodecWay::kDecode, "Word", "01 00", {}, "canopen: unknown type \"word\""},

      // Encode: integers rounded halves away from zero, least significant byte first.
      {CodecWay::kEncode, "int16", "FE FF", AnyValue(-1.5), ""},
      {CodecWay::kEncode, "int16", "03 00", AnyValue(2.5), ""},
      {CodecWay::kEncode, "int16", "FF 7F", AnyValue(32767.4), ""},
      {CodecWay::kEncode, "int8", "80", AnyValue(std::int64_t{-128}), ""},
      {CodecWay::kEncode, "uint32", "FF FF FF FF", AnyValue(4294967295.0), ""},
      {CodecWay::kEncode, "uint16", "01 00", AnyValue(true), ""},
      {CodecWay::kEncode, "int64", "00 00 00 00 00 00 00 80",
       AnyValue(std::numeric_limits<std::int64_t>::min()), ""},
      {CodecWay::kEncode, "uint64", "FF FF FF FF FF FF FF FF",
       AnyValue(std::numeric_limits<std::uint64_t>::max()), ""},
      {CodecWay::kEncode, "uint64", "00 00 00 00 00 00 00 80", AnyValue(9223372036854775808.0), ""},
      {CodecWay::kEncode, "bool", "00", AnyValue(false), ""},
      {CodecWay::kEncode, "bool", "01", AnyValue(7.0), ""},
      {CodecWay::kEncode, "real32", "00 00 80 3F", AnyValue(1.0), ""},
      {CodecWay::kEncode, "REAL64", "00 00 00 00 00 00 F8 3F", AnyValue(1.5), ""},
      {CodecWay::kEncode, "hex", "0A FF", AnyValue("0aff"), ""},
      {CodecWay::kEncode, "bytes", "0A FF", AnyValue("0AfF"), ""},
      {CodecWay::kEncode, "domain", "", AnyValue(""), ""},
      {CodecWay::kEncode, "string", "31 32 2E 35", AnyValue(12.5), ""},
      {CodecWay::kEncode, "visible_string", "74 72 75 65", AnyValue(true), ""},
      {CodecWay::kEncode, "string", "41 42", AnyValue("AB"), ""},
      // Refusals: nothing is cut, wrapped or guessed.
      {CodecWay::kEncode, "hex", "", AnyValue(5.0), "canopen: bytes are written as a hex string"},
      {CodecWay::kEncode, "hex", "", AnyValue("0ag0"), "canopen: 0ag0 does not fit a hex"},
      {CodecWay::kEncode, "bytes", "", AnyValue("abc"), "canopen: abc does not fit a bytes"},
      {CodecWay::kEncode, "bytes", "", AnyValue("0a ff"), "canopen: 0a ff does not fit a bytes"},
      {CodecWay::kEncode, "uint32", "", AnyValue("12"), "canopen: 12 does not fit a uint32"},
      {CodecWay::kEncode, "uint32", "", AnyValue(nullptr), "canopen: null does not fit a uint32"},
      {CodecWay::kEncode, "int16", "", AnyValue(32767.5), "canopen: 32767.5 does not fit a int16"},
      {CodecWay::kEncode, "int16", "", AnyValue(-32768.5),
       "canopen: -32768.5 does not fit a int16"},
      {CodecWay::kEncode, "int16", "", AnyValue(std::int64_t{40000}),
       "canopen: 40000 does not fit a int16"},
      {CodecWay::kEncode, "uint8", "", AnyValue(-1.0), "canopen: -1 does not fit a uint8"},
      {CodecWay::kEncode, "uint8", "", AnyValue(std::int64_t{-1}),
       "canopen: -1 does not fit a uint8"},
      {CodecWay::kEncode, "uint16", "", AnyValue(65535.5),
       "canopen: 65535.5 does not fit a uint16"},
      {CodecWay::kEncode, "uint16", "", AnyValue(nan), "canopen: NaN does not fit a uint16"},
      {CodecWay::kEncode, "bool", "", AnyValue(nan), "canopen: NaN does not fit a bool"},
      {CodecWay::kEncode, "real32", "", AnyValue(nan), "canopen: NaN does not fit a real32"},
      {CodecWay::kEncode, "real32", "", AnyValue(1e39), "canopen: 1e+39 does not fit a real32"},
      {CodecWay::kEncode, "int32", "", AnyValue(std::numeric_limits<double>::infinity()),
       "canopen: +Inf does not fit a int32"},
      {CodecWay::kEncode, "int64", "", AnyValue(9223372036854775808.0),
       "canopen: 9.223372036854776e+18 does not fit a int64"},
      {CodecWay::kEncode, "uint64", "", AnyValue(18446744073709551616.0),
       "canopen: 1.8446744073709552e+19 does not fit a uint64"},
      {CodecWay::kEncode, "uint64", "", AnyValue(std::int64_t{-1}),
       "canopen: -1 does not fit a uint64"},
      {CodecWay::kEncode, "int64", "", AnyValue(std::numeric_limits<std::uint64_t>::max()),
       "canopen: 18446744073709551615 does not fit a int64"},
      {CodecWay::kEncode, "", "", AnyValue(1.0), "canopen: unknown type \"\""},
      {CodecWay::kEncode, "word", "", AnyValue(1.0), "canopen: unknown type \"word\""},
  };
  for (const CodecCase& c : cases) {
    const std::vector<std::uint8_t> bytes = testing::BytesFromHex(c.hex);
    const std::string label = std::string(c.way == CodecWay::kDecode ? "Decode " : "Encode ") +
                              "\"" + c.type + "\" " + c.hex + " " + tags::FormatValue(c.value);
    if (c.way == CodecWay::kDecode) {
      auto got = Decode(c.type, bytes);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error().Message();
        EXPECT_EQ(got->GetKind(), c.value.GetKind()) << label;
        EXPECT_EQ(*got, c.value) << label;
      } else {
        ASSERT_FALSE(got.has_value()) << label;
        EXPECT_EQ(got.error().Message(), c.error) << label;
      }
    } else {
      auto got = Encode(c.type, c.value);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << label << ": " << got.error().Message();
        EXPECT_EQ(*got, bytes) << label;
      } else {
        ASSERT_FALSE(got.has_value()) << label;
        EXPECT_EQ(got.error().Message(), c.error) << label;
      }
    }
  }
}

// Every number a type decodes encodes back to the same bytes: sizes, signs and byte order agree
// both ways (NaN patterns aside, which are refused).
TEST(CanopenCodec, NumbersRoundTrip) {
  const char* const types[] = {"uint8",  "int8",  "uint16", "int16",  "uint32",  "int32",
                               "uint64", "int64", "real32", "real64", "float32", "float64"};
  std::mt19937 rng(100);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const char* type : types) {
    for (int i = 0; i < 2000; ++i) {
      std::vector<std::uint8_t> bytes(8);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
      auto value = Decode(type, bytes);
      ASSERT_TRUE(value.has_value()) << type;
      if (const double* d = value->Double(); d != nullptr && std::isnan(*d)) continue;
      auto back = Encode(type, *value);
      ASSERT_TRUE(back.has_value()) << type << ": " << back.error().Message();
      ASSERT_EQ(*back, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + back->size()))
          << type << " " << tags::FormatValue(*value);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
