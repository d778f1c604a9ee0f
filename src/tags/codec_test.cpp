#include "tags/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tags/convert.hpp"

namespace tarveloquin::tags {
namespace {

using Words16 = std::vector<std::uint16_t>;
using base::Json;

// "4148 0000" -> {0x4148, 0x0000}
Words16 W(std::string_view hex) {
  Words16 out;
  std::istringstream in{std::string(hex)};
  std::string field;
  while (in >> field) out.push_back(static_cast<std::uint16_t>(std::stoul(field, nullptr, 16)));
  return out;
}

std::string Hex(const Words16& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    out += fmt::format("{}{:04X}", i ? " " : "", words[i]);
  }
  return out;
}

const double kFloat32Tenth = static_cast<double>(0.1f);
const double kBytes1To8 = std::bit_cast<double>(std::uint64_t{0x0102030405060708});

struct DecodeCase {
  std::string name;
  Words16 words;
  std::string_view type;
  std::string_view order;
  int bit;
  AnyValue want;      // when error is empty
  std::string error;  // the whole message
};

TEST(Decode, WorkedExamplesAndRejections) {
  const std::vector<DecodeCase> cases = {
      {"bit 2 of 0005", W("0005"), "bit", "", 2, true, ""},
      {"bit 1 of 0005", W("0005"), "bit", "", 1, false, ""},
      {"bit 15", W("8000"), "bit", "", 15, true, ""},
      {"bit 16", W("FFFF"), "bit", "", 16, {}, "bit index 16 out of range 0-15"},
      {"bit -1", W("FFFF"), "bit", "", -1, {}, "bit index -1 out of range 0-15"},
      {"hex", W("00FF 1234"), "hex", "", 0, "00FF 1234", ""},
      {"hex ignores byte order", W("00FF 1234"), "hex", "DCBA", 0, "00FF 1234", ""},
      {"ascii Hello", W("4865 6C6C 6F00"), "ascii", "", 0, "Hello", ""},
      {"ascii trailing blanks cut", W("4142 2020"), "ascii", "", 0, "AB", ""},
      {"ascii control byte", W("4109"), "ascii", "", 0, "A.", ""},
      {"ascii 127 and high bytes", W("7F80 FF41"), "ascii", "", 0, "...A", ""},
      {"ascii zero word", W("0000"), "ascii", "", 0, "", ""},
      {"ascii leading blank stays", W("2041"), "ascii", "", 0, " A", ""},
      {"ascii ignores byte order", W("4142"), "ascii", "DCBA", 0, "AB", ""},
      {"bool nonzero", W("0100"), "bool", "", 0, true, ""},
      {"bool zero", W("0000"), "bool", "", 0, false, ""},
      {"int16 FFFF", W("FFFF"), "int16", "", 0, -1.0, ""},
      {"uint16 FFFF", W("FFFF"), "uint16", "", 0, 65535.0, ""},
      {"int16 ignores byte order", W("FFFE"), "int16", "DCBA", 0, -2.0, ""},
      {"float32 0.1", W("3DCC CCCD"), "float32", "ABCD", 0, 0.1, ""},
      {"float32 123456.789", W("47F1 2065"), "float32", "ABCD", 0, 123456.8, ""},
      {"float32 pi", W("4049 0FDB"), "float32", "ABCD", 0, 3.141593, ""},
      {"float32 2^24", W("4B80 0000"), "float32", "ABCD", 0, 16777220.0, ""},
      {"float32 ABCD", W("4148 0000"), "float32", "ABCD", 0, 12.5, ""},
      {"float32 BADC", W("4841 0000"), "float32", "BADC", 0, 12.5, ""},
      {"float32 CDAB", W("0000 4148"), "float32", "CDAB", 0, 12.5, ""},
      {"float32 DCBA", W("0000 4841"), "float32", "DCBA", 0, 12.5, ""},
      {"int32 ABCD", W("0001 86A0"), "int32", "ABCD", 0, 100000.0, ""},
      {"int32 BADC", W("0100 A086"), "int32", "BADC", 0, 100000.0, ""},
      {"int32 CDAB", W("86A0 0001"), "int32", "CDAB", 0, 100000.0, ""},
      {"int32 DCBA", W("A086 0100"), "int32", "DCBA", 0, 100000.0, ""},
      {"int32 negative", W("FFFF FFFE"), "int32", "ABCD", 0, -2.0, ""},
      {"uint32 max", W("FFFF FFFF"), "uint32", "ABCD", 0, 4294967295.0, ""},
      {"float64 ABCD", W("0102 0304 0506 0708"), "float64", "ABCD", 0, kBytes1To8, ""},
      {"float64 BADC", W("0201 0403 0605 0807"), "float64", "BADC", 0, kBytes1To8, ""},
      {"float64 CDAB reverses all four words", W("0708 0506 0304 0102"), "float64", "CDAB", 0,
       kBytes1To8, ""},
      {"float64 DCBA", W("0807 0605 0403 0201"), "float64", "DCBA", 0, kBytes1To8, ""},
      {"uint64 CDAB", W("0708 0506 0304 0102"), "uint64", "CDAB", 0,
       std::int64_t{72623859790382856}, ""},
      {"int64 -1", W("FFFF FFFF FFFF FFFF"), "int64", "ABCD", 0, std::int64_t{-1}, ""},
      {"int64 min keeps every digit", W("8000 0000 0000 0000"), "int64", "ABCD", 0,
       std::numeric_limits<std::int64_t>::min(), ""},
      {"int64 2^53+1 keeps every digit", W("0020 0000 0000 0001"), "int64", "ABCD", 0,
       std::int64_t{9007199254740993}, ""},
      {"uint64 max keeps every digit", W("FFFF FFFF FFFF FFFF"), "uint64", "ABCD", 0,
       std::numeric_limits<std::uint64_t>::max(), ""},
      {"lower-case order acts as ABCD", W("4148 0000"), "float32", "abcd", 0, 12.5, ""},
      {"empty order acts as ABCD", W("0001 86A0"), "int32", "", 0, 100000.0, ""},
      {"unknown order acts as ABCD", W("0001 86A0"), "int32", "XYZW", 0, 100000.0, ""},
      {"third word ignored", W("0001 86A0 FFFF"), "int32", "ABCD", 0, 100000.0, ""},
      {"float64 from one word",
       W("0001"),
       "float64",
       "ABCD",
       0,
       {},
       "need 4 registers for float64, have 1"},
      {"int32 from one word",
       W("0001"),
       "int32",
       "ABCD",
       0,
       {},
       "need 2 registers for int32, have 1"},
      {"an alias reads as its type", W("4148 0000"), " Float ", "ABCD", 0, 12.5, ""},
      {"unknown type", W("0001"), "int24", "ABCD", 0, {}, "unsupported data type \"int24\""},
      {"empty name", W("0001"), "", "ABCD", 0, {}, "unsupported data type \"\""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto type = DataTypeNamed(c.type);
    auto got = type ? Decode(c.words, *type, ParseByteOrder(c.order), c.bit)
                    : base::Result<AnyValue>(base::Fail(type.error()));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << FormatValue(*got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->GetKind(), c.want.GetKind());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Decode, NoWordsFailsForEveryType) {
  for (std::string_view name : kDataTypes) {
    SCOPED_TRACE(name);
    DataType type = *DataTypeNamed(name);
    auto got = Decode({}, type, ByteOrder::kABCD, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              fmt::format("need {} registers for {}, have 0", Words(type, 0), name));
  }
  EXPECT_EQ(Decode({}, DataType::kBool, ByteOrder::kABCD, 0).error().Message(),
            "need 1 registers for bool, have 0");
  EXPECT_EQ(Decode({}, DataType::kHex, ByteOrder::kABCD, 0).error().Message(),
            "need 1 registers for hex, have 0");
}

TEST(Decode, HexShowsEveryWordBeyondTheRegisterLimit) {
  Words16 words(200, 0xBEEF);
  auto got = Decode(words, DataType::kHex, ByteOrder::kABCD, 0);
  ASSERT_TRUE(got.has_value() && got->Text() != nullptr);
  const std::string& text = *got->Text();
  EXPECT_EQ(text.size(), 200 * 5 - 1);
  EXPECT_EQ(text.substr(0, 10), "BEEF BEEF ");
  EXPECT_EQ(Words(DataType::kHex, 200), 125);
}

TEST(Codec, WordsAndNumericTypes) {
  struct Case {
    std::string_view type;
    std::int64_t count;  // a document's quantity: any 64-bit number
    int words;
    bool numeric;
  };
  const Case cases[] = {
      {"bool", 9, 1, false},
      {"bit", 9, 1, false},
      {"int16", 9, 1, true},
      {"uint16", 9, 1, true},
      {"int32", 1, 2, true},
      {"uint32", 1, 2, true},
      {"float32", 1, 2, true},
      {"int64", 1, 4, true},
      {"uint64", 1, 4, true},
      {"float64", 1, 4, true},
      {"ascii", 0, 1, false},
      {"ascii", 10, 10, false},
      {"ascii", 126, 125, false},
      {"hex", -5, 1, false},
      {"hex", 125, 125, false},
      // Held to the range before any narrowing: cut to 32 bits these would read 3 and 6.
      {"ascii", 4294967299, 125, false},
      {"hex", -4294967290, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.count));
    DataType type = *DataTypeNamed(c.type);
    EXPECT_EQ(Words(type, c.count), c.words);
    EXPECT_EQ(IsNumeric(type), c.numeric);
  }
}

TEST(Codec, ParseDataTypeTrimsFoldsAndMapsAliases) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"float32", "float32"}, {"  Float \t", "float32"}, {"REAL", "float32"},
      {"double", "float64"},  {"Binary", "hex"},         {"string", "ascii"},
      {"Boolean", "bool"},    {" UINT64 ", "uint64"},    {"bit", "bit"},
      {"int8", std::nullopt}, {"", std::nullopt},        {"float 32", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ParseDataType(text);
    EXPECT_EQ(got ? std::optional<std::string_view>(Name(*got)) : std::nullopt, want);
  }
  for (std::size_t i = 0; i < kDataTypes.size(); ++i) {
    EXPECT_EQ(ParseDataType(kDataTypes[i]), static_cast<DataType>(i));
  }
}

// Tags are stored as written, so the type the run decodes by must be the one validation accepted:
// every spelling ParseDataType takes reads the same through DataTypeNamed, and only what it refuses
// fails, quoted as written.
TEST(Codec, DataTypeNamedTakesEverySpellingValidationTakes) {
  for (std::size_t i = 0; i < kDataTypes.size(); ++i) {
    auto type = DataTypeNamed(kDataTypes[i]);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(*type, static_cast<DataType>(i));
    EXPECT_EQ(Name(*type), kDataTypes[i]);
  }
  for (std::string_view name : {"float", "Float32", "FLOAT32", "real", "Double", " int16", "string",
                                "BOOLEAN", "binary", "UInt32\t"}) {
    SCOPED_TRACE(name);
    auto type = DataTypeNamed(name);
    ASSERT_TRUE(type.has_value()) << type.error().Message();
    EXPECT_EQ(std::optional(*type), ParseDataType(name));
  }
  for (std::string_view name : {"", "int8", "float 32", "f32"}) {
    auto type = DataTypeNamed(name);
    ASSERT_FALSE(type.has_value()) << name;
    EXPECT_EQ(type.error().Message(), fmt::format("unsupported data type {}", base::Quote(name)));
  }
  const std::pair<std::string_view, ByteOrder> orders[] = {
      {"ABCD", ByteOrder::kABCD}, {"BADC", ByteOrder::kBADC},  {"CDAB", ByteOrder::kCDAB},
      {"DCBA", ByteOrder::kDCBA}, {"dcba", ByteOrder::kABCD},  {"", ByteOrder::kABCD},
      {"XYZW", ByteOrder::kABCD}, {"CDAB ", ByteOrder::kABCD},
  };
  for (const auto& [text, want] : orders) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseByteOrder(text), want);
  }
}

struct EncodeCase {
  std::string name;
  AnyValue value;
  std::string_view type;
  std::string_view order;
  int bit;
  int count;
  Words16 current;
  std::string want;   // hex words, when error is empty
  std::string error;  // the whole message
};

TEST(Encode, WorkedExamplesAndRejections) {
  const double two63 = std::ldexp(1.0, 63);
  const double two64 = std::ldexp(1.0, 64);
  const std::vector<EncodeCase> cases = {
      {"set bit 1", true, "bit", "", 1, 1, W("0005"), "0007", ""},
      {"clear bit 0", false, "bit", "", 0, 1, W("0005"), "0004", ""},
      {"bit from text", "on", "bit", "", 15, 1, W("0000"), "8000", ""},
      {"bit index 16", true, "bit", "", 16, 1, W("0000"), "", "bit index 16 out of range 0-15"},
      {"bit index -1", true, "bit", "", -1, 1, W("0000"), "", "bit index -1 out of range 0-15"},
      {"bit needs a boolean", "yes", "bit", "", 0, 1, W("0000"), "",
       "bit needs true or false, got yes"},
      {"bit without a read",
       true,
       "bit",
       "",
       0,
       1,
       {},
       "",
       "a bit write needs the register's current value, which has not been read yet"},
      {"hex with prefix and comma", "0x12ab, ff", "hex", "", 0, 3, {}, "12AB 00FF 0000", ""},
      {"hex empty text", "", "hex", "", 0, 2, {}, "0000 0000", ""},
      {"hex ignores byte order", "1234", "hex", "DCBA", 0, 1, {}, "1234", ""},
      {"hex count held to 1", "abcd", "hex", "", 0, 0, {}, "ABCD", ""},
      {"hex too many words",
       "1 2 3",
       "hex",
       "",
       0,
       2,
       {},
       "",
       "3 hex words given, the tag holds 2"},
      {"hex word too long", "12345", "hex", "", 0, 1, {}, "", "\"12345\" is not a 16-bit hex word"},
      {"hex field quoted in capitals",
       "0xfg",
       "hex",
       "",
       0,
       1,
       {},
       "",
       "\"FG\" is not a 16-bit hex word"},
      {"hex bare prefix", "0x", "hex", "", 0, 1, {}, "", "\"\" is not a 16-bit hex word"},
      {"hex needs text", 5.0, "hex", "", 0, 1, {}, "", "hex needs hex text, got 5"},
      {"ascii Hi!", "Hi!", "ascii", "", 0, 2, {}, "4869 2100", ""},
      {"ascii exact fit", "ABCD", "ascii", "", 0, 2, {}, "4142 4344", ""},
      {"ascii ignores byte order", "AB", "ascii", "DCBA", 0, 1, {}, "4142", ""},
      {"ascii too long",
       "ABCDE",
       "ascii",
       "",
       0,
       2,
       {},
       "",
       "text is 5 characters, the tag holds 4"},
      {"ascii length in bytes",
       "\xC3\xA9\xC3\xA9\xC3\xA9",
       "ascii",
       "",
       0,
       2,
       {},
       "",
       "text is 6 characters, the tag holds 4"},
      {"ascii needs text", true, "ascii", "", 0, 2, {}, "", "ascii needs text, got true"},
      {"bool from padded text", "true ", "bool", "", 0, 1, {}, "0001", ""},
      {"bool from float 1", 1.0, "bool", "", 0, 1, {}, "0001", ""},
      {"bool from float 0", 0.0, "bool", "", 0, 1, {}, "0000", ""},
      {"bool needs a boolean",
       "maybe",
       "bool",
       "",
       0,
       1,
       {},
       "",
       "bool needs true or false, got maybe"},
      {"bool refuses NaN",
       std::numeric_limits<double>::quiet_NaN(),
       "bool",
       "",
       0,
       1,
       {},
       "",
       "bool needs true or false, got NaN"},
      {"bit refuses NaN", std::numeric_limits<double>::quiet_NaN(), "bit", "", 3, 1, W("0000"), "",
       "bit needs true or false, got NaN"},
      {"bool from infinity",
       std::numeric_limits<double>::infinity(),
       "bool",
       "",
       0,
       1,
       {},
       "0001",
       ""},
      {"bool needs a boolean, null",
       nullptr,
       "bool",
       "",
       0,
       1,
       {},
       "",
       "bool needs true or false, got null"},
      {"int16 -1", -1.0, "int16", "", 0, 1, {}, "FFFF", ""},
      {"int16 2.5 rounds away", 2.5, "int16", "", 0, 1, {}, "0003", ""},
      {"int16 -2.5 rounds away", -2.5, "int16", "", 0, 1, {}, "FFFD", ""},
      {"int16 -32768.4", -32768.4, "int16", "", 0, 1, {}, "8000", ""},
      {"int16 32767.5 rounds out",
       32767.5,
       "int16",
       "",
       0,
       1,
       {},
       "",
       "32767.5 is outside the int16 range -32768..32767"},
      {"int16 from integer", std::int64_t{-2}, "int16", "", 0, 1, {}, "FFFE", ""},
      {"int16 from text", "  42abc", "int16", "", 0, 1, {}, "002A", ""},
      {"uint16 70000",
       70000.0,
       "uint16",
       "",
       0,
       1,
       {},
       "",
       "70000 is outside the uint16 range 0..65535"},
      {"uint16 -0.5 rounds out",
       -0.5,
       "uint16",
       "",
       0,
       1,
       {},
       "",
       "-0.5 is outside the uint16 range 0..65535"},
      {"int32 ABCD", 100000.0, "int32", "ABCD", 0, 2, {}, "0001 86A0", ""},
      {"int32 BADC", 100000.0, "int32", "BADC", 0, 2, {}, "0100 A086", ""},
      {"int32 CDAB", 100000.0, "int32", "CDAB", 0, 2, {}, "86A0 0001", ""},
      {"int32 DCBA", 100000.0, "int32", "DCBA", 0, 2, {}, "A086 0100", ""},
      {"int32 limit", -2147483648.0, "int32", "", 0, 2, {}, "8000 0000", ""},
      {"int32 range",
       2147483648.0,
       "int32",
       "",
       0,
       2,
       {},
       "",
       "2.147483648e+09 is outside the int32 range -2.147483648e+09..2.147483647e+09"},
      {"uint32 range",
       -1.0,
       "uint32",
       "",
       0,
       2,
       {},
       "",
       "-1 is outside the uint32 range 0..4.294967295e+09"},
      {"uint32 max", 4294967295.0, "uint32", "CDAB", 0, 2, {}, "FFFF FFFF", ""},
      {"float32 ABCD", 12.5, "float32", "ABCD", 0, 2, {}, "4148 0000", ""},
      {"float32 BADC", 12.5, "float32", "BADC", 0, 2, {}, "4841 0000", ""},
      {"float32 CDAB", 12.5, "float32", "CDAB", 0, 2, {}, "0000 4148", ""},
      {"float32 DCBA", 12.5, "float32", "DCBA", 0, 2, {}, "0000 4841", ""},
      {"float32 1e39", 1e39, "float32", "", 0, 2, {}, "", "1e+39 is outside the float32 range"},
      {"float32 -1e39", -1e39, "float32", "", 0, 2, {}, "", "-1e+39 is outside the float32 range"},
      {"float32 1e-50 underflows", 1e-50, "float32", "", 0, 2, {}, "0000 0000", ""},
      {"float32 max", 3.4028234663852886e38, "float32", "", 0, 2, {}, "7F7F FFFF", ""},
      {"float64 ABCD", kBytes1To8, "float64", "ABCD", 0, 4, {}, "0102 0304 0506 0708", ""},
      {"float64 BADC", kBytes1To8, "float64", "BADC", 0, 4, {}, "0201 0403 0605 0807", ""},
      {"float64 CDAB", kBytes1To8, "float64", "CDAB", 0, 4, {}, "0708 0506 0304 0102", ""},
      {"float64 DCBA", kBytes1To8, "float64", "DCBA", 0, 4, {}, "0807 0605 0403 0201", ""},
      {"int64 -2^63", -two63, "int64", "", 0, 4, {}, "8000 0000 0000 0000", ""},
      {"int64 2^63",
       two63,
       "int64",
       "",
       0,
       4,
       {},
       "",
       "9.223372036854776e+18 is outside the int64 range"},
      {"int64 CDAB", 1.0, "int64", "CDAB", 0, 4, {}, "0001 0000 0000 0000", ""},
      {"uint64 2^64",
       two64,
       "uint64",
       "",
       0,
       4,
       {},
       "",
       "1.8446744073709552e+19 is outside the uint64 range"},
      {"uint64 -0.4", -0.4, "uint64", "", 0, 4, {}, "", "-0.4 is outside the uint64 range"},
      {"uint64 from unsigned",
       std::uint64_t{65536},
       "uint64",
       "",
       0,
       4,
       {},
       "0000 0000 0001 0000",
       ""},
      // Integers reach 64-bit registers exactly, not through the nearest double.
      {"int64 2^53+1",
       std::int64_t{9007199254740993},
       "int64",
       "",
       0,
       4,
       {},
       "0020 0000 0000 0001",
       ""},
      {"int64 2^53+1 CDAB",
       std::int64_t{9007199254740993},
       "int64",
       "CDAB",
       0,
       4,
       {},
       "0001 0000 0000 0020",
       ""},
      {"int64 max",
       std::numeric_limits<std::int64_t>::max(),
       "int64",
       "",
       0,
       4,
       {},
       "7FFF FFFF FFFF FFFF",
       ""},
      {"int64 min",
       std::numeric_limits<std::int64_t>::min(),
       "int64",
       "",
       0,
       4,
       {},
       "8000 0000 0000 0000",
       ""},
      {"int64 from unsigned 2^63",
       std::uint64_t{9223372036854775808u},
       "int64",
       "",
       0,
       4,
       {},
       "",
       "9.223372036854776e+18 is outside the int64 range"},
      {"uint64 max",
       std::numeric_limits<std::uint64_t>::max(),
       "uint64",
       "",
       0,
       4,
       {},
       "FFFF FFFF FFFF FFFF",
       ""},
      {"uint64 from -1",
       std::int64_t{-1},
       "uint64",
       "",
       0,
       4,
       {},
       "",
       "-1 is outside the uint64 range"},
      {"uint64 from integer text",
       " 18446744073709551615 ",
       "uint64",
       "",
       0,
       4,
       {},
       "FFFF FFFF FFFF FFFF",
       ""},
      {"int64 from integer text",
       "-9223372036854775808",
       "int64",
       "BADC",
       0,
       4,
       {},
       "0080 0000 0000 0000",
       ""},
      {"uint64 from -0 text", "-0", "uint64", "", 0, 4, {}, "0000 0000 0000 0000", ""},
      {"int64 from exponent text", "1e3", "int64", "", 0, 4, {}, "0000 0000 0000 03E8", ""},
      {"uint64 text beyond 64 bits",
       "18446744073709551616",
       "uint64",
       "",
       0,
       4,
       {},
       "",
       "1.8446744073709552e+19 is outside the uint64 range"},
      // An integer is shown like every other number: exponent form from 1e6 on.
      {"int32 range, integer",
       std::uint64_t{4294967296},
       "int32",
       "",
       0,
       2,
       {},
       "",
       "4.294967296e+09 is outside the int32 range -2.147483648e+09..2.147483647e+09"},
      {"int16 range, integer",
       std::int64_t{-1000000},
       "int16",
       "",
       0,
       1,
       {},
       "",
       "-1e+06 is outside the int16 range -32768..32767"},
      {"int64 range, integer text",
       "9223372036854775808",
       "int64",
       "",
       0,
       4,
       {},
       "",
       "9.223372036854776e+18 is outside the int64 range"},
      {"number needed", "abc", "int16", "", 0, 1, {}, "", "int16 needs a number, got abc"},
      {"number needed, list",
       AnyValue::FromJson(Json::array({1, 2})),
       "float64",
       "",
       0,
       4,
       {},
       "",
       "float64 needs a number, got [1,2]"},
      {"NaN refused",
       std::numeric_limits<double>::quiet_NaN(),
       "float64",
       "",
       0,
       4,
       {},
       "",
       "float64 cannot hold NaN"},
      {"NaN text refused", "NaN", "float32", "", 0, 2, {}, "", "float32 cannot hold NaN"},
      {"infinity refused",
       -std::numeric_limits<double>::infinity(),
       "int32",
       "",
       0,
       2,
       {},
       "",
       "int32 cannot hold -Inf"},
      {"an alias writes as its type", 1.0, "REAL", "", 0, 2, {}, "3F80 0000", ""},
      {"unknown type", 1.0, "int24", "", 0, 1, {}, "", "unsupported data type \"int24\""},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto type = DataTypeNamed(c.type);
    auto got = type ? Encode(c.value, *type, ParseByteOrder(c.order), c.bit, c.count, c.current)
                    : base::Result<Words16>(base::Fail(type.error()));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << Hex(*got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Hex(*got), c.want);
  }
}

TEST(Codec, RoundFloat32ToSevenDigits) {
  EXPECT_EQ(RoundFloat32(kFloat32Tenth), 0.1);
  EXPECT_EQ(RoundFloat32(static_cast<double>(16777216.0f)), 16777220.0);
  EXPECT_EQ(RoundFloat32(static_cast<double>(std::numeric_limits<float>::max())), 3.402823e38);
  EXPECT_EQ(RoundFloat32(-2.5e-7), -2.5e-7);
  EXPECT_TRUE(std::signbit(RoundFloat32(-0.0)));
  EXPECT_TRUE(std::isnan(RoundFloat32(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(RoundHalfAway(2.5), 3);
  EXPECT_EQ(RoundHalfAway(-2.5), -3);
}

// Values to push through Encode and back: the limits, zeros, small numbers, halfway fractions and
// random values across the range.
std::vector<double> Samples(std::string_view type, std::mt19937_64& rng) {
  struct Range {
    double lo, hi;
  };
  Range r{};
  if (type == "int16") r = {-32768, 32767};
  if (type == "uint16") r = {0, 65535};
  if (type == "int32") r = {-2147483648.0, 2147483647.0};
  if (type == "uint32") r = {0, 4294967295.0};
  if (type == "int64") r = {-std::ldexp(1.0, 63), std::nextafter(std::ldexp(1.0, 63), 0)};
  if (type == "uint64") r = {0, std::nextafter(std::ldexp(1.0, 64), 0)};
  if (type == "float32") {
    double m = std::numeric_limits<float>::max();
    r = {-m, m};
  }
  if (type == "float64")
    r = {-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  std::vector<double> out = {r.lo, r.hi, 0.0, -0.0, 1.0, r.lo + 1, r.hi - 1, r.lo / 2, r.hi / 2};
  if (r.lo < 0) {
    out.insert(out.end(), {-1.0, -2.5, 2.5, -0.4, 0.4});
  }
  if (type == "float32" || type == "float64") {
    out.insert(out.end(), {0.1, -1e-30, 123456.789, std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min(), 3.14159265358979});
  }
  if (type == "float64") {
    out.insert(out.end(), {std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(), -1e300, 1e-300});
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  for (int i = 0; i < 200; ++i) {
    double v = r.lo + unit(rng) * (r.hi - r.lo);  // spread over the range
    if (!std::isfinite(v)) v = (unit(rng) - 0.5) * r.hi;
    out.push_back(v);
    double small = (unit(rng) - 0.5) * std::min(std::pow(10.0, exponent(rng) / 4), r.hi);
    if (r.lo == 0) small = std::fabs(small);
    out.push_back(small);
  }
  return out;
}

double Expected(double v, std::string_view type) {
  if (type == "float64") return v;
  if (type == "float32") return RoundFloat32(static_cast<double>(static_cast<float>(v)));
  double r = RoundHalfAway(v);
  return r == 0 ? 0.0 : r;  // an integer register holds no negative zero
}

TEST(Codec, EncodeDecodeRoundTripForEveryNumericTypeAndByteOrder) {
  std::mt19937_64 rng(20260101);
  const std::string_view numeric[] = {"int16", "uint16", "int32",   "uint32",
                                      "int64", "uint64", "float32", "float64"};
  for (std::string_view type : numeric) {
    std::vector<double> samples = Samples(type, rng);
    const DataType dt = *DataTypeNamed(type);
    for (std::string_view order : kByteOrders) {
      const ByteOrder bo = ParseByteOrder(order);
      for (double v : samples) {
        SCOPED_TRACE(fmt::format("{} {} {}", type, order, base::FormatV(v)));
        auto words = Encode(v, dt, bo, 0, 1, {});
        ASSERT_TRUE(words.has_value()) << words.error().Message();
        ASSERT_EQ(words->size(), static_cast<std::size_t>(Words(dt, 1)));
        auto back = Decode(*words, dt, bo, 0);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        // 64-bit integers come back as integers, every other type as a double.
        const bool wide = type == "int64" || type == "uint64";
        ASSERT_EQ(back->Double() == nullptr, wide) << FormatValue(*back);
        const std::optional<double> number = AsNumber(*back);
        ASSERT_TRUE(number);
        double got = *number;
        double want = Expected(v, type);
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::signbit(got), std::signbit(want));
        // A decoded reading can always be written back; a float64 and the 64-bit integers give
        // the very same words.
        auto again = Encode(*back, dt, bo, 0, 1, {});
        ASSERT_TRUE(again.has_value()) << again.error().Message();
        if (type == "float64" || wide) {
          EXPECT_EQ(*again, *words);
        }
      }
      // NaN: decoded where the type holds one (all ones is a NaN in every byte order), and
      // refused by every encoding.
      if (type == "float32" || type == "float64") {
        Words16 ones(static_cast<std::size_t>(Words(dt, 1)), 0xFFFF);
        auto back = Decode(ones, dt, bo, 0);
        ASSERT_TRUE(back.has_value() && back->Double() != nullptr);
        EXPECT_TRUE(std::isnan(*back->Double()));
      }
      auto refused = Encode(std::numeric_limits<double>::quiet_NaN(), dt, bo, 0, 1, {});
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().Message(), fmt::format("{} cannot hold NaN", type));
    }
  }
}

TEST(Codec, TextRoundTrip) {
  auto words = Encode("Pump 7", DataType::kAscii, ByteOrder::kDCBA, 0, 4, {});
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(Hex(*words), "5075 6D70 2037 0000");
  EXPECT_EQ(Decode(*words, DataType::kAscii, ByteOrder::kDCBA, 0), AnyValue("Pump 7"));

  auto hex = Encode("dead BEEF,0X1", DataType::kHex, ByteOrder::kABCD, 0, 4, {});
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(Decode(*hex, DataType::kHex, ByteOrder::kABCD, 0), AnyValue("DEAD BEEF 0001 0000"));
}

}  // namespace
}  // namespace tarveloquin::tags
