#include "protocols/roc/frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::roc {
namespace {

using tarveloquin::testing::BytesFromHex;

std::vector<Param> ReadParamsOf(int n) {
  std::vector<Param> out(static_cast<std::size_t>(n), Param{.tlp = {46, 0, 0}, .type = "float"});
  return out;
}

Message ReadRequest(const Bytes& data) {
  return {
      .dstUnit = 1, .dstGroup = 2, .srcUnit = 1, .srcGroup = 0, .opcode = kOpRead, .data = data};
}

TEST(RocFrames, MessagesAndTheirLimits) {
  const Param flow{.tlp = {46, 0, 0}, .type = "float"};
  auto data = ReadRequestData(std::span(&flow, 1));
  ASSERT_TRUE(data);
  auto msg = BuildMessage(ReadRequest(*data));
  ASSERT_TRUE(msg);
  EXPECT_EQ(base::HexSpaced(*msg), "01 02 01 00 B4 04 01 2E 00 00 02 E8");
  auto back = ParseMessage(*msg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->opcode, kOpRead);
  EXPECT_EQ(back->srcUnit, 1);
  EXPECT_EQ(back->dstGroup, 2);
  EXPECT_EQ(back->data, *data);

  // 79 parameters fit (238 data bytes, 246 in all); 80 pass the length byte but not the message
  // limit; 86 do not fit the length byte.
  struct Limit {
    int params;
    std::string error;
  };
  for (const Limit& l :
       std::vector<Limit>{{79, ""},
                          {80, "roc: message of 249 bytes exceeds the 248-byte maximum"},
                          {86, "roc: 259 data bytes exceeds the one-byte length field"}}) {
    const auto params = ReadParamsOf(l.params);
    auto d = ReadRequestData(params);
    ASSERT_TRUE(d);
    auto m = BuildMessage(ReadRequest(*d));
    if (l.error.empty()) {
      ASSERT_TRUE(m) << l.params;
      EXPECT_EQ(m->size(), 246u);
    } else {
      ASSERT_FALSE(m) << l.params;
      EXPECT_EQ(m.error().Message(), l.error);
    }
  }
}

TEST(RocFrames, ParseRefusesBrokenMessages) {
  struct Case {
    std::string hex;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"01 02 01 00 B4 04 01", "roc: message of 7 bytes is below the 8-byte minimum"},
           {"01 02 01 00 B4 04 01 2E 00 00 02 E9", "roc: CRC 0xE902, want 0xE802"},
           // A length byte of 3 over four data bytes, with a good CRC.
           {"01 02 01 00 B4 03 01 2E 00 00 B7 28",
            "roc: length field says 3 data bytes but message carries 4"},
       }) {
    const Bytes b = BytesFromHex(c.hex);
    auto m = ParseMessage(b);
    ASSERT_FALSE(m) << c.hex;
    EXPECT_EQ(m.error().Message(), c.error) << c.hex;
  }
}

TEST(RocFrames, ErrorTextsAndLogOnData) {
  EXPECT_EQ(ErrorText(2), "invalid parameter number");
  EXPECT_EQ(ErrorText(18), "history configuration in progress");
  EXPECT_EQ(ErrorText(99), "error code 99");
  EXPECT_EQ(ErrorText(0), "error code 0");
  struct Case {
    std::string op;
    std::string password;
    std::string hex;
  };
  for (const Case& c : std::vector<Case>{
           {"ABC", "1234", "41 42 43 D2 04"},
           {"AB", "", "41 42 00"},
           {"OPX", "secret", "4F 50 58 00 00"},
           {"LONGER", " -1", "4C 4F 4E FF FF"},
           {"JB", "70000x", "4A 42 00 70 11"},
       }) {
    EXPECT_EQ(base::HexSpaced(LogOnData(c.op, c.password)), c.hex) << c.op << "/" << c.password;
  }
}

TEST(RocFrames, EncodeValues) {
  struct Case {
    Param p;
    std::string hex;  // empty: refused with `error`
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TLP t{10, 1, 2};
  const std::vector<Case> cases = {
      {{.tlp = t, .type = "int16", .num = -1}, "FF FF", ""},
      {{.tlp = t, .type = "int16", .num = 70000},
       "",
       "roc: 10,1,2: 70000 does not fit a int16 parameter"},
      {{.tlp = t, .type = "uint16", .num = 65535}, "FF FF", ""},
      {{.tlp = t, .type = "uint16", .num = -1},
       "",
       "roc: 10,1,2: -1 does not fit a uint16 parameter"},
      {{.tlp = t, .type = "uint32", .num = 3000000000.0}, "00 5E D0 B2", ""},
      {{.tlp = t, .type = "int32", .num = -2.9}, "FE FF FF FF", ""},
      {{.tlp = t, .type = "int32", .num = 2147483648.0},
       "",
       "roc: 10,1,2: 2.147483648e+09 does not fit a int32 parameter"},
      {{.tlp = t, .type = "int8", .num = -128}, "80", ""},
      {{.tlp = t, .type = "uint8", .num = 256},
       "",
       "roc: 10,1,2: 256 does not fit a uint8 parameter"},
      {{.tlp = t, .type = "float", .num = 1.5}, "00 00 C0 3F", ""},
      {{.tlp = t, .type = "float", .num = 1e39},
       "",
       "roc: 10,1,2: 1e+39 does not fit a float parameter"},
      {{.tlp = t, .type = "double", .num = nan},
       "",
       "roc: 10,1,2: NaN does not fit a double parameter"},
      {{.tlp = t, .type = "int16", .num = std::numeric_limits<double>::infinity()},
       "",
       "roc: 10,1,2: +Inf does not fit a int16 parameter"},
      {{.tlp = t, .type = "double", .num = 1}, "00 00 00 00 00 00 F0 3F", ""},
      {{.tlp = t, .type = "bool", .b = true}, "01", ""},
      {{.tlp = t, .type = "string", .length = 10, .str = "AB"},
       "41 42 00 00 00 00 00 00 00 00",
       ""},
      {{.tlp = t, .type = "string", .length = 3, .str = "ABCDE"}, "41 42 43", ""},
      {{.tlp = t, .type = "string", .str = "AB"},
       "",
       "roc: string parameter 10,1,2 needs an explicit \"length\""},
      {{.tlp = t, .type = "real"}, "", "roc: unknown data type \"real\""},
  };
  for (const Case& c : cases) {
    auto got = EncodeValue(c.p);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.p.type << " " << got.error().Message();
      EXPECT_EQ(base::HexSpaced(*got), c.hex) << c.p.type << " " << c.p.num;
    } else {
      ASSERT_FALSE(got) << c.p.type << " " << c.p.num;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(Size("string").error().Message(), "roc: string parameters need an explicit \"length\"");
}

TEST(RocFrames, ReadAnswers) {
  const std::vector<Param> params = {{.tlp = {1, 0, 1}, .type = "uint16"},
                                     {.tlp = {1, 0, 2}, .type = "int16"},
                                     {.tlp = {2, 0, 0}, .type = "string", .length = 8},
                                     {.tlp = {3, 0, 0}, .type = "bool"},
                                     {.tlp = {4, 0, 0}, .type = "float"}};
  const Bytes data = BytesFromHex(
      "05 01 00 01 FF FF 01 00 02 FF FF 02 00 00 20 41 42 20 20 00 00 00 03 00 00 02 04 00 00 00 "
      "00 C0 3F 99");
  auto got = ParseReadAnswer(data, params);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].value, 65535);
  EXPECT_EQ((*got)[0].tlp, "1,0,1");
  EXPECT_EQ((*got)[1].value, -1);
  EXPECT_TRUE((*got)[2].isStr);
  EXPECT_EQ((*got)[2].str, " AB");  // leading blanks stay
  EXPECT_TRUE((*got)[3].isBool);
  EXPECT_TRUE((*got)[3].b);
  EXPECT_EQ((*got)[3].value, 2);
  EXPECT_EQ((*got)[4].value, 1.5);

  struct Case {
    std::string hex;
    std::string error;
  };
  const std::vector<Param> one = {{.tlp = {1, 0, 1}, .type = "int32"}};
  for (const Case& c : std::vector<Case>{
           {"", "roc: empty response to opcode 180"},
           {"01 01 00 01 00 00 00",
            "roc: response truncated reading 1,0,1 (expected 4 value bytes)"},
           {"01 01 00 02 00 00 00 00", "roc: response TLP 1,0,2 does not match requested 1,0,1"},
       }) {
    auto r = ParseReadAnswer(BytesFromHex(c.hex), one);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::roc
