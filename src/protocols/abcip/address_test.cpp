#include "protocols/abcip/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/json.hpp"
#include "protocols/abcip/values.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

const std::string kNotAName =
    ": not a ControlLogix tag name (try MotorSpeed, Recipe[3], Motor.Speed or "
    "Program:MainProgram.Count)";

TEST(AbcipAddress, ParseAddrAcceptsTagNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"MotorSpeed", "MotorSpeed"},
      {"_x1", "_x1"},
      {"Recipe[3]", "Recipe[3]"},
      {"Motor.Speed", "Motor.Speed"},
      {"  Motor.Speed\t", "Motor.Speed"},
      {"Line[2].Motor.Speed", "Line[2].Motor.Speed"},
      {"Program:MainProgram.Count", "Program:MainProgram.Count"},
      {"Grid[1][2]", "Grid[1][2]"},
      {"Big[4294967295]", "Big[4294967295]"},
      {std::string(255, 'a'), std::string(255, 'a')},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseAddr(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(AbcipAddress, ParseAddrRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty Allen-Bradley tag name"},
      {"  ", "empty Allen-Bradley tag name"},
      {std::string(256, 'a'), std::string(256, 'a') + ": tag name is too long"},
      {std::string(256, '1'), std::string(256, '1') + ": tag name is too long"},
      {"1Motor", "1Motor" + kNotAName},
      {"Recipe[-1]", "Recipe[-1]" + kNotAName},
      {"Recipe[ 3 ]", "Recipe[ 3 ]" + kNotAName},
      {"Recipe[]", "Recipe[]" + kNotAName},
      {"Grid[1,2]", "Grid[1,2]" + kNotAName},
      {"Program:MainProgram", "Program:MainProgram" + kNotAName},
      {"program:Main.Count", "program:Main.Count" + kNotAName},
      {"Motor..Speed", "Motor..Speed" + kNotAName},
      {"Motor.", "Motor." + kNotAName},
      {"Motor Speed", "Motor Speed" + kNotAName},
      {"Big[4294967296]", "Big[4294967296]: array index must be 0-4294967295"},
      {"Big[99999999999999999999]", "Big[99999999999999999999]: array index must be 0-4294967295"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseAddr(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(AbcipAddress, TagPathGoldenBytes) {
  const std::pair<std::string, Bytes> cases[] = {
      {"MotorSpeed", {0x91, 0x0A, 'M', 'o', 't', 'o', 'r', 'S', 'p', 'e', 'e', 'd'}},
      {"Motor", {0x91, 0x05, 'M', 'o', 't', 'o', 'r', 0x00}},
      {"Recipe[3]", {0x91, 0x06, 'R', 'e', 'c', 'i', 'p', 'e', 0x28, 0x03}},
      {"A.B[300]", {0x91, 0x01, 0x41, 0x00, 0x91, 0x01, 0x42, 0x00, 0x29, 0x00, 0x2C, 0x01}},
      {"X[70000]", {0x91, 0x01, 'X', 0x00, 0x2A, 0x00, 0x70, 0x11, 0x01, 0x00}},
      {"X[255]", {0x91, 0x01, 'X', 0x00, 0x28, 0xFF}},
      {"X[256]", {0x91, 0x01, 'X', 0x00, 0x29, 0x00, 0x00, 0x01}},
      {"X[65536]", {0x91, 0x01, 'X', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"Grid[1][2]", {0x91, 0x04, 'G', 'r', 'i', 'd', 0x28, 0x01, 0x28, 0x02}},
      {"Grid[1, 2]", {0x91, 0x04, 'G', 'r', 'i', 'd', 0x28, 0x01, 0x28, 0x02}},
  };
  for (const auto& [name, want] : cases) {
    auto got = EncodeTagPath(name);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << name;
  }
  Bytes program = {0x91, 19};
  for (char c : std::string("Program:MainProgram")) program.push_back(static_cast<std::uint8_t>(c));
  program.insert(program.end(), {0x00, 0x91, 0x05, 'C', 'o', 'u', 'n', 't', 0x00});
  EXPECT_EQ(EncodeTagPath("Program:MainProgram.Count").value(), program);
  EXPECT_EQ(program.size(), 30u);
}

TEST(AbcipAddress, TagPathRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "controllogix: empty tag name"},
      {"Motor..Speed", "controllogix: malformed tag \"Motor..Speed\""},
      {"[3]", "controllogix: malformed tag \"[3]\""},
      {"Recipe[3", "controllogix: malformed array index in \"Recipe[3\""},
      {"Recipe[3]x]", "controllogix: malformed array index in \"Recipe[3]x]\""},
      {"Recipe[]", "controllogix: bad array index \"\""},
      {"Recipe[-1]", "controllogix: bad array index \"-1\""},
      {"Recipe[a]", "controllogix: bad array index \"a\""},
      {"Recipe[4294967296]", "controllogix: bad array index \"4294967296\""},
      {std::string(256, 'a'),
       "controllogix: tag segment \"" + std::string(256, 'a') + "\" too long"},
  };
  for (const auto& [name, want] : cases) {
    auto got = EncodeTagPath(name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(AbcipValues, TypeNames) {
  EXPECT_EQ(TypeName(kBool), "BOOL");
  EXPECT_EQ(TypeName(kUsint), "USINT");
  EXPECT_EQ(TypeName(kLreal), "LREAL");
  EXPECT_EQ(TypeName(kStruct), "STRUCT");
  EXPECT_EQ(TypeName(0x00D3), "type 0x00D3");
  EXPECT_EQ(TypeName(0x00C0), "type 0x00C0");
}

TEST(AbcipValues, WordsOfReadBytes) {
  struct Case {
    std::uint16_t type;
    Bytes bytes;
    std::vector<std::uint16_t> want;
  };
  const Case cases[] = {
      {kDint, {0x78, 0x56, 0x34, 0x12}, {0x1234, 0x5678}},
      {kDint, {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB}, {0x1234, 0x5678}},
      {kSint, {0xFF}, {0xFFFF}},
      {kSint, {0x7F}, {0x007F}},
      {kUsint, {0xFF}, {0x00FF}},
      {kBool, {0x01}, {0x0001}},
      {kBool, {0xFF}, {0x00FF}},
      {kInt, {0x34, 0x12}, {0x1234}},
      {kReal, {0xC3, 0xF5, 0x48, 0x40}, {0x4048, 0xF5C3}},
      {kLreal, {1, 2, 3, 4, 5, 6, 7, 8}, {0x0807, 0x0605, 0x0403, 0x0201}},
      {kUsint, {0x01, 0x02, 0x03}, {0x0102, 0x0300}},
  };
  for (const Case& c : cases) {
    auto got = Words(c.type, c.bytes);
    ASSERT_TRUE(got.has_value()) << TypeName(c.type) << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << TypeName(c.type);
  }
  const std::pair<std::uint16_t, std::string> refusals[] = {
      {kStruct, "cannot read STRUCT: only atomic types are supported, not structures"},
      {0x00D3, "cannot read type 0x00D3: only atomic types are supported, not structures"},
      {kDint, "DINT needs 4 bytes, controller returned 3"},
      {kLint, "LINT needs 8 bytes, controller returned 3"},
  };
  for (const auto& [type, want] : refusals) {
    auto got = Words(type, Bytes{1, 2, 3});
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Message(), want);
  }
}

sources::WriteRequest Request(base::Json value, std::vector<std::uint16_t> words) {
  return {.value = std::move(value), .words = std::move(words)};
}

TEST(AbcipValues, EncodeForTypeNeverCuts) {
  struct Case {
    std::uint16_t type;
    sources::WriteRequest request;
    Bytes want;  // when `error` is empty
    std::string error;
  };
  const std::string size = "; set the tag's data type to match";
  const Case cases[] = {
      {kReal, Request(3.14, {0x4048, 0xF5C3}), {0xC3, 0xF5, 0x48, 0x40}, ""},
      {kDint, Request(305419896, {0x1234, 0x5678}), {0x78, 0x56, 0x34, 0x12}, ""},
      {kInt, Request(-2, {0xFFFE}), {0xFE, 0xFF}, ""},
      {kLint, Request(1, {0, 0, 0, 1}), {1, 0, 0, 0, 0, 0, 0, 0}, ""},
      {kBool, Request(false, {1}), {0x00}, ""},
      {kBool, Request(true, {0}), {0xFF}, ""},
      {kBool, Request(5, {5}), {0xFF}, ""},
      {kBool, Request(nullptr, {}), {0x00}, ""},
      {kSint, Request(-1, {0xFFFF}), {0xFF}, ""},
      {kSint, Request(-128, {0xFF80}), {0x80}, ""},
      {kSint, Request(127, {0x007F}), {0x7F}, ""},
      {kUsint, Request(255, {0x00FF}), {0xFF}, ""},
      {kUsint, Request(0, {0}), {0x00}, ""},
      {kSint,
       Request(128, {0x0080}),
       {},
       "the controller holds a SINT, which takes -128 to 127; the value gives 128"},
      {kSint,
       Request(-129, {0xFF7F}),
       {},
       "the controller holds a SINT, which takes -128 to 127; the value gives -129"},
      // An unsigned 16-bit tag's 65535 is the word 0xFFFF too, but not -1.
      {kSint,
       Request(65535, {0xFFFF}),
       {},
       "the controller holds a SINT, which takes -128 to 127; the value gives 65535"},
      {kUsint,
       Request(256, {0x0100}),
       {},
       "the controller holds a USINT, which takes 0 to 255; the value gives 256"},
      // A value that came as a real prints as %v does: no fraction when it is integral.
      {kUsint,
       Request(300.0, {0x012C}),
       {},
       "the controller holds a USINT, which takes 0 to 255; the value gives 300"},
      {kSint,
       Request(-200.5, {0xFF38}),
       {},
       "the controller holds a SINT, which takes -128 to 127; the value gives -200.5"},
      {kUsint,
       Request(-1, {0xFFFF}),
       {},
       "the controller holds a USINT, which takes 0 to 255; the value gives -1"},
      {kUsint, Request(nullptr, {}), {}, "no value to write"},
      {kSint,
       Request(1, {0, 1}),
       {},
       "the controller holds a 1-byte SINT but the tag's data type gives 4 bytes" + size},
      {kDint,
       Request(1, {1}),
       {},
       "the controller holds a 4-byte DINT but the tag's data type gives 2 bytes" + size},
      {kDint,
       Request(1, {0, 0, 0, 1}),
       {},
       "the controller holds a 4-byte DINT but the tag's data type gives 8 bytes" + size},
      {kInt,
       Request(1, {0, 1}),
       {},
       "the controller holds a 2-byte INT but the tag's data type gives 4 bytes" + size},
      {kLreal,
       Request(1.0, {0x3FF0, 0}),
       {},
       "the controller holds a 8-byte LREAL but the tag's data type gives 4 bytes" + size},
      {kStruct,
       Request(1, {1}),
       {},
       "the controller type STRUCT cannot be written by this runtime"},
      {0x00D3,
       Request(1, {1}),
       {},
       "the controller type type 0x00D3 cannot be written by this runtime"},
  };
  for (const Case& c : cases) {
    auto got = EncodeForType(c.type, c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value())
          << TypeName(c.type) << " " << c.request.value.dump() << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << TypeName(c.type) << " " << c.request.value.dump();
    } else {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::abcip
