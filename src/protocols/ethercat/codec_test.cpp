// The value codec and the tag address grammar, as tables.
#include "protocols/ethercat/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "protocols/ethercat/address.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using tarveloquin::testing::BytesFromHex;

TEST(EthercatCodec, DecodeValue) {
  struct Case {
    const char* type;
    const char* data;
    Value want;
  };
  const Case cases[] = {
      {"int16", "feff", std::int64_t{-2}},
      {"uint16", "feff00", std::uint64_t{65534}},  // further bytes ignored
      {"float32", "0000803f", 1.0},
      {"REAL32", "0000803f", 1.0},
      {"float64", "000000000000f03f", 1.0},
      {"string", "414200 0020", std::string("AB")},
      {"", "41", std::string("A")},
      {"visible_string", "", std::string()},
      {"hex", "0a1bff", std::string("0a1bff")},
      {"octet_string", "", std::string()},
      {"bool", "00", false},
      {"bool", "02", true},
      {"int8", "80", std::int64_t{-128}},
      {"uint8", "80", std::uint64_t{128}},
      {"int32", "feffffff", std::int64_t{-2}},
      {"int64", "ffffffffffffff7f", std::numeric_limits<std::int64_t>::max()},
      {"uint64", "ffffffffffffffff", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    auto got = DecodeValue(c.type, BytesFromHex(c.data));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(DecodeValue("int32", BytesFromHex("0102")).error().Message(),
            "ethercat: the object holds 2 bytes, a int32 needs 4");
  EXPECT_EQ(DecodeValue("Word", BytesFromHex("0102")).error().Message(),
            "ethercat: unknown type \"Word\"");
}

TEST(EthercatCodec, EncodeValueAndWhatItRefuses) {
  struct Case {
    const char* type;
    base::Json value;
    const char* want;  // hex, or the error text
    bool ok;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"int16", -2.5, "fdff", true},  // halves away from zero
      {"int16", 2.5, "0300", true},
      {"bool", 0.2, "01", true},
      {"bool", 0, "00", true},
      {"bool", true, "01", true},
      {"uint16", false, "0000", true},
      {"float64", 1, "000000000000f03f", true},
      {"float32", 1.5, "0000c03f", true},
      {"bytes", "0a1b", "0a1b", true},
      {"hex", "", "", true},
      {"string", "AB", "4142", true},
      {"string", 12, "3132", true},
      {"uint8", 255, "ff", true},
      {"int8", -128, "80", true},
      {"uint32", 4294967295.0, "ffffffff", true},
      {"int64", std::numeric_limits<std::int64_t>::min(), "0000000000000080", true},
      {"uint64", std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffff", true},
      {"uint8", 300, "ethercat: 300 does not fit a uint8", false},
      {"uint8", 255.5, "ethercat: 255.5 does not fit a uint8", false},
      {"uint16", -1, "ethercat: -1 does not fit a uint16", false},
      {"uint16", "7", "ethercat: 7 does not fit a uint16", false},
      {"int16", 32768, "ethercat: 32768 does not fit a int16", false},
      {"int16", -32768.5, "ethercat: -32768.5 does not fit a int16", false},
      {"int64", 9.3e18, "ethercat: 9.3e+18 does not fit a int64", false},
      {"int32", nan, "ethercat: NaN does not fit a int32", false},
      {"float32", 1e39, "ethercat: 1e+39 does not fit a float32", false},
      {"float64", nan, "ethercat: NaN does not fit a float64", false},
      {"bool", nan, "ethercat: NaN does not fit a bool", false},
      {"bool", "on", "ethercat: on does not fit a bool", false},
      {"uint16", nullptr, "ethercat: null does not fit a uint16", false},
      {"hex", "0a1", "ethercat: 0a1 does not fit a hex", false},
      {"bytes", "zz", "ethercat: zz does not fit a bytes", false},
      {"bytes", "0x0a", "ethercat: 0x0a does not fit a bytes", false},
      {"word", 1, "ethercat: unknown type \"word\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value.dump());
    auto got = EncodeValue(c.type, c.value);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, BytesFromHex(c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(EthercatAddress, ParseRef) {
  struct Case {
    const char* address;
    const char* dataType;
    const char* want;  // "coe INDEX SUB TYPE", "reg OFFSET LENGTH TYPE", or the error text
  };
  const Case cases[] = {
      {"0x6000/1", "int16", "coe 6000 1 int16"},
      {"0x6000:1", "int16", "coe 6000 1 int16"},
      {" 0X6000 ", "Float", "coe 6000 0 float32"},
      {"0x6000/", "bool", "coe 6000 0 bool"},
      {"6000/0x10", "", "coe 1770 16 uint16"},  // decimal without a prefix
      {"0o10000/0b11", "uint8", "coe 1000 3 uint16"},
      {"0x1018/01", "uint32", "coe 1018 1 uint32"},
      {"register 0x1100 length 2", "uint16", "reg 1100 2 uint16"},
      {"reg 0x1100 2", "uint16", "reg 1100 2 uint16"},
      {"ado 0x1100", "uint16", "reg 1100 2 uint16"},
      {"MEMORY 0x0130", "bool", "reg 130 1 bool"},
      {"register 0x0130", "uint8", "reg 130 2 uint16"},
      {"register 0x0130 length 1024", "hex", "reg 130 1024 bytes"},
      {"register 0x0130 length 01024", "hex", "reg 130 1024 bytes"},
      {"register 0x0130 length 99999999999", "hex",
       "ethercat: \"register 0x0130 length 99999999999\": length \"99999999999\" is not 1-1024 "
       "bytes"},
      {"register 0", "int64", "reg 0 8 int64"},
      {"", "int16", "ethercat: no address (try 0x6000/1 or register 0x1100 length 2)"},
      {"  ", "int16", "ethercat: no address (try 0x6000/1 or register 0x1100 length 2)"},
      {"0x0FFF/1", "int16",
       "ethercat: \"0x0FFF/1\": \"0x0fff\" is not a CoE object index (hex, 0x1000-0xFFFF)"},
      {"0x10000/1", "int16",
       "ethercat: \"0x10000/1\": \"0x10000\" is not a CoE object index (hex, 0x1000-0xFFFF)"},
      {"/1", "int16", "ethercat: \"/1\": \"\" is not a CoE object index (hex, 0x1000-0xFFFF)"},
      {"0x6000/256", "int16", "ethercat: \"0x6000/256\": subindex \"256\" is not 0-255"},
      {"0x6000/-1", "int16", "ethercat: \"0x6000/-1\": subindex \"-1\" is not 0-255"},
      {"0x6000 1", "int16", "ethercat: \"0x6000 1\" is not index/subindex (0x6000/1)"},
      {"register", "int16", "ethercat: \"register\": register needs an address (register 0x1100)"},
      {"reg 0x10000", "int16",
       "ethercat: \"reg 0x10000\": \"0x10000\" is not a register address (hex, 0x0000-0xFFFF)"},
      {"reg 0x1100", "String",
       "ethercat: \"reg 0x1100\": a String register needs a length in bytes"},
      {"register 0x1100 length 2000", "int16",
       "ethercat: \"register 0x1100 length 2000\": length \"2000\" is not 1-1024 bytes"},
      {"register 0x1100 length 0", "int16",
       "ethercat: \"register 0x1100 length 0\": length \"0\" is not 1-1024 bytes"},
      {"register 0x1100 length x", "int16",
       "ethercat: \"register 0x1100 length x\": length \"x\" is not 1-1024 bytes"},
      {"register 0x1100 length 2 x", "int16",
       "ethercat: \"register 0x1100 length 2 x\" is not register ADDRESS [length N]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ParseRef(c.address, c.dataType);
    std::string text;
    if (!got) {
      text = got.error().Message();
    } else if (got->isReg) {
      text = fmt::format("reg {:x} {} {}", got->reg, got->length, got->type);
    } else {
      text = fmt::format("coe {:x} {} {}", got->index, got->sub, got->type);
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
