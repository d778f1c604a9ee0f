#include "protocols/iolink/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarveloquin::protocols::iolink {
namespace {

struct AddressCase {
  std::string address;
  std::string type;
  std::optional<Ref> want;
  std::string error;
};

Ref WithField(Field f, std::optional<int> index = std::nullopt, int sub = 0, bool out = false) {
  return Ref{.field = std::move(f), .index = index, .subindex = sub, .setData = out};
}

void ExpectSameRef(const Ref& got, const Ref& want) {
  EXPECT_EQ(got.field.type, want.field.type);
  EXPECT_EQ(got.field.byte, want.field.byte);
  EXPECT_EQ(got.field.bitOffset, want.field.bitOffset);
  EXPECT_EQ(got.field.bitLength, want.field.bitLength);
  EXPECT_EQ(got.field.length, want.field.length);
  EXPECT_EQ(got.field.scale, want.field.scale);
  EXPECT_EQ(got.field.offset, want.field.offset);
  EXPECT_EQ(got.index, want.index);
  EXPECT_EQ(got.subindex, want.subindex);
  EXPECT_EQ(got.setData, want.setData);
}

TEST(IolinkAddress, ParseRef) {
  const AddressCase cases[] = {
      {"bitOffset 2 bitLength 14", "uint16",
       WithField({.type = "uint16", .bitOffset = 2, .bitLength = 14}), ""},
      {" SETDATA bit 2 bits 14 ", "uint16",
       WithField({.type = "uint16", .bitOffset = 2, .bitLength = 14}, std::nullopt, 0, true), ""},
      {"out byte 1", "int16", WithField({.type = "int16", .byte = 1}, std::nullopt, 0, true), ""},
      {"index 64 subindex 0", "uint16", WithField({.type = "uint16"}, 64), ""},
      {"isdu 64 sub 2", "uint16", WithField({.type = "uint16"}, 64, 2), ""},
      {"byte 0 scale 0.1 offset -40", "uint16",
       WithField({.type = "uint16", .scale = 0.1, .offset = -40}), ""},
      {"byte 0 byte 3 length 4", "string", WithField({.type = "string", .byte = 3, .length = 4}),
       ""},
      {"bitOffset 2 bitLength 8", "string",
       WithField({.type = "string", .bitOffset = 2, .bitLength = 8}), ""},
      {"   ", "uint16", std::nullopt,
       "iolink: no address (try bitOffset 2 bitLength 14, byte 0, or index 64 subindex 0)"},
      {"bitOffset 2", "string", std::nullopt,
       "iolink: \"bitoffset 2\": a string is addressed by byte, not by bit"},
      {"index 64 bitOffset 0", "uint16", std::nullopt,
       "iolink: \"index 64 bitoffset 0\": a parameter is read whole; bitOffset is for process "
       "data"},
      {"length 4", "uint16", std::nullopt,
       "iolink: \"length 4\" names no field: give bitOffset, byte or index"},
      {"foo", "uint16", std::nullopt, "iolink: \"foo\": foo needs a value"},
      {"byte", "uint16", std::nullopt, "iolink: \"byte\": byte needs a value"},
      {"foo 1", "uint16", std::nullopt,
       "iolink: \"foo 1\": unknown word \"foo\" (bitOffset, bitLength, byte, length, index, "
       "subindex, scale, offset, setData)"},
      {"bit -1", "uint16", std::nullopt,
       "iolink: \"bit -1\": bitOffset \"-1\" is not a whole number"},
      {"bit 0 bits 65", "uint16", std::nullopt,
       "iolink: \"bit 0 bits 65\": bitLength \"65\" is not 1-64"},
      {"bit 0 bits 0", "uint16", std::nullopt,
       "iolink: \"bit 0 bits 0\": bitLength \"0\" is not 1-64"},
      {"byte 1.5", "uint16", std::nullopt,
       "iolink: \"byte 1.5\": byte \"1.5\" is not a whole number"},
      {"byte 0 length x", "uint16", std::nullopt,
       "iolink: \"byte 0 length x\": length \"x\" is not a whole number"},
      {"index 65536", "uint16", std::nullopt,
       "iolink: \"index 65536\": index \"65536\" is not 0-65535"},
      {"index 1 sub 256", "uint16", std::nullopt,
       "iolink: \"index 1 sub 256\": subindex \"256\" is not 0-255"},
      {"byte 0 scale x", "uint16", std::nullopt,
       "iolink: \"byte 0 scale x\": scale \"x\" is not a number"},
      {"byte 0 offset nan", "uint16", std::nullopt,
       "iolink: \"byte 0 offset nan\": offset \"nan\" is not a number"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = ParseRef(c.address, c.type);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ExpectSameRef(*got, *c.want);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iolink
