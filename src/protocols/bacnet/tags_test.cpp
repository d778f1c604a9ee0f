#include "protocols/bacnet/tags.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::bacnet {
namespace {

using tarveloquin::testing::BytesFromHex;

std::string TagsHex(const Bytes& b) { return base::HexSpaced(b); }

// Tag headers: the octets EncodeTag writes and DecodeTag reads back.
TEST(BacnetTagHeader, GoldenTable) {
  struct Case {
    const char* name;
    std::uint8_t number;
    bool context;
    std::uint32_t length;
    const char* hex;
  };
  const Case cases[] = {
      {"length 4", 2, false, 4, "24"},
      {"length 5", 2, false, 5, "25 05"},
      {"length 253", 6, false, 253, "65 FD"},
      {"length 254", 6, false, 254, "65 FE 00 FE"},
      {"length 65535", 6, false, 65535, "65 FE FF FF"},
      {"length 65536", 6, false, 65536, "65 FF 00 01 00 00"},
      {"context 3 length 1", 3, true, 1, "39"},
      {"tag 15", 15, true, 1, "F9 0F"},
      {"tag 200 with extended length", 200, true, 300, "FD C8 FE 01 2C"},
      {"tag 14", 14, false, 0, "E0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = {0xAA};  // appended behind what is there
    EncodeTag(buf, c.number, c.context, c.length);
    EXPECT_EQ(TagsHex(buf), "AA " + std::string(c.hex));
    const Bytes wire = BytesFromHex(c.hex);
    auto tag = DecodeTag(wire);
    ASSERT_TRUE(tag) << tag.error().Message();
    EXPECT_EQ(tag->number, c.number);
    EXPECT_EQ(tag->context, c.context);
    EXPECT_EQ(tag->length, c.length);
    EXPECT_EQ(tag->headerLength, wire.size());
    EXPECT_FALSE(tag->opening || tag->closing);
  }
}

TEST(BacnetTagHeader, OpeningClosingAndTruncations) {
  struct Case {
    const char* hex;
    const char* error;  // "" when it decodes
    std::uint8_t number;
    bool opening, closing;
    std::size_t headerLength;
  };
  const Case cases[] = {
      {"3E", "", 3, true, false, 1},
      {"3F", "", 3, false, true, 1},
      {"0E", "", 0, true, false, 1},  // recognised whatever the class
      {"FE 10", "", 16, true, false, 2},
      {"", "bacnet: truncated tag", 0, false, false, 0},
      {"F9", "bacnet: truncated extended tag number", 0, false, false, 0},
      {"65", "bacnet: truncated extended length", 0, false, false, 0},
      {"65 FE 01", "bacnet: truncated 16-bit length", 0, false, false, 0},
      {"65 FF 00 00 01", "bacnet: truncated 32-bit length", 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto tag = DecodeTag(BytesFromHex(c.hex));
    if (*c.error != 0) {
      ASSERT_FALSE(tag);
      EXPECT_EQ(tag.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(tag) << tag.error().Message();
    EXPECT_EQ(tag->number, c.number);
    EXPECT_EQ(tag->opening, c.opening);
    EXPECT_EQ(tag->closing, c.closing);
    EXPECT_EQ(tag->length, 0u);
    EXPECT_EQ(tag->headerLength, c.headerLength);
  }
}

TEST(BacnetTagHeader, ReaderMovesOnlyOnSuccess) {
  const Bytes wire = BytesFromHex("65 FE 01");
  Reader r(wire);
  EXPECT_FALSE(ReadTag(r));
  EXPECT_EQ(r.Position(), 0u);
  const Bytes two = BytesFromHex("21 05 3E");
  Reader r2(two);
  ASSERT_TRUE(ReadTag(r2));
  EXPECT_EQ(r2.Position(), 1u);
}

TEST(BacnetContextEncoders, FewestOctets) {
  struct Case {
    std::uint32_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "19 00"},
      {255, "19 FF"},
      {256, "1A 01 00"},
      {65535, "1A FF FF"},
      {65536, "1B 01 00 00"},
      {16777215, "1B FF FF FF"},
      {16777216, "1C 01 00 00 00"},
      {4294967295u, "1C FF FF FF FF"},
  };
  for (const Case& c : cases) {
    Bytes buf;
    EncodeContextUnsigned(buf, 1, c.value);
    EXPECT_EQ(TagsHex(buf), c.hex) << c.value;
  }
  Bytes buf;
  EncodeContextObjectID(buf, 0, ObjectID{ObjectType::kAnalogInput, 1});
  EncodeContextObjectID(buf, 0, ObjectID{ObjectType::kDevice, kMaxInstance});
  EncodeContextObjectID(buf, 0, ObjectID{static_cast<ObjectType>(1025), 5});  // high bits lost
  EXPECT_EQ(TagsHex(buf), "0C 00 00 00 01 0C 02 3F FF FF 0C 00 40 00 05");
}

Value Uint(AppTag tag, std::uint32_t v) {
  Value out;
  out.tag = tag;
  out.uintValue = v;
  return out;
}
Value Int(std::int32_t v) {
  Value out;
  out.tag = AppTag::kSigned;
  out.intValue = v;
  return out;
}
Value OfBytes(AppTag tag, Bytes b) {
  Value out;
  out.tag = tag;
  out.bytes = std::move(b);
  return out;
}

// Values written by EncodeValue and read back by DecodeValue, octet for octet.
TEST(BacnetValueCodec, GoldenTable) {
  Value t;
  t.tag = AppTag::kBoolean;
  t.boolValue = true;
  Value f;
  f.tag = AppTag::kBoolean;
  Value real;
  real.tag = AppTag::kReal;
  real.realValue = 72.5f;
  Value dbl;
  dbl.tag = AppTag::kDouble;
  dbl.doubleValue = -2.5;
  Value str;
  str.tag = AppTag::kCharacterString;
  str.str = "Zone 1 °C";
  Value emptyStr;
  emptyStr.tag = AppTag::kCharacterString;
  Value oid;
  oid.tag = AppTag::kObjectIdentifier;
  oid.objectId = ObjectID{ObjectType::kAnalogValue, 3};
  struct Case {
    const char* name;
    Value value;
    const char* hex;
  };
  const Case cases[] = {
      {"null", Value{}, "00"},
      {"true", t, "11"},
      {"false", f, "10"},
      {"unsigned 0", Uint(AppTag::kUnsigned, 0), "21 00"},
      {"unsigned 256", Uint(AppTag::kUnsigned, 256), "22 01 00"},
      {"unsigned max", Uint(AppTag::kUnsigned, 4294967295u), "24 FF FF FF FF"},
      {"enumerated 3", Uint(AppTag::kEnumerated, 3), "91 03"},
      {"enumerated 65536", Uint(AppTag::kEnumerated, 65536), "93 01 00 00"},
      {"signed -128", Int(-128), "31 80"},
      {"signed -129", Int(-129), "32 FF 7F"},
      {"signed 127", Int(127), "31 7F"},
      {"signed 128", Int(128), "32 00 80"},
      {"signed -8388609", Int(-8388609), "34 FF 7F FF FF"},
      {"signed min", Int(std::numeric_limits<std::int32_t>::min()), "34 80 00 00 00"},
      {"real", real, "44 42 91 00 00"},
      {"double", dbl, "55 08 C0 04 00 00 00 00 00 00"},
      {"octet string empty", OfBytes(AppTag::kOctetString, {}), "60"},
      {"octet string", OfBytes(AppTag::kOctetString, {1, 2, 3}), "63 01 02 03"},
      {"character string empty", emptyStr, "71 00"},
      {"character string", str, "75 0B 00 5A 6F 6E 65 20 31 20 C2 B0 43"},
      {"bit string empty", OfBytes(AppTag::kBitString, {}), "81 00"},
      {"bit string one octet", OfBytes(AppTag::kBitString, {0xA0}), "82 00 A0"},
      {"object identifier", oid, "C4 00 80 00 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf;
    ASSERT_TRUE(EncodeValue(buf, c.value));
    EXPECT_EQ(TagsHex(buf), c.hex);
    Bytes wire = BytesFromHex(c.hex);
    wire.push_back(0x3F);  // what follows is not read
    Value out;
    auto used = DecodeValue(wire, out);
    ASSERT_TRUE(used) << used.error().Message();
    EXPECT_EQ(*used, wire.size() - 1);
    EXPECT_EQ(out, c.value);
  }
}

TEST(BacnetValueCodec, EncodeRefusesWhatItCannotWrite) {
  struct Case {
    std::uint8_t tag;
    const char* error;
  };
  const Case cases[] = {
      {10, "bacnet: cannot encode application tag date"},
      {11, "bacnet: cannot encode application tag time"},
      {13, "bacnet: cannot encode application tag tag-13"},
  };
  for (const Case& c : cases) {
    Bytes buf = {0x01};
    Value v;
    v.tag = static_cast<AppTag>(c.tag);
    v.bytes = {1, 2, 3, 4};
    auto st = EncodeValue(buf, v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(buf.size(), 1u);  // nothing appended
  }
}

// What DecodeValue makes of forms EncodeValue never writes, and what it refuses.
TEST(BacnetValueCodec, DecodeForms) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;  // "" when it decodes
    std::size_t used;
    std::string printed;  // Value::String of the result
  };
  const Case cases[] = {
      {"unsigned of 5 octets keeps the low 32 bits", "25 05 01 12 34 56 78", "", 7,
       "3.05419896e+08"},
      {"signed of 5 octets keeps the low 32 bits", "35 05 FF 80 00 00 01", "", 7,
       "-2.147483647e+09"},
      {"signed of 2 octets sign-extends", "32 FF 7F", "", 3, "-129"},
      {"unsigned of 0 octets", "20", "", 1, "0"},
      {"signed of 0 octets", "30", "", 1, "0"},
      {"boolean 1 uses the header only", "11 FF", "", 1, "true"},
      {"character string with only its set octet", "71 04", "", 2, ""},
      {"character string with another set", "73 04 41 42", "", 4, "AB"},
      {"character string of no octets", "70", "", 1, ""},
      {"bit string of no octets", "80", "", 1, ""},
      {"bit string drops its unused-bits count", "83 05 F0 E0", "", 4, "F0 E0"},
      {"date kept raw", "A4 7A 0C 0F 02", "", 5, "7A 0C 0F 02"},
      {"time kept raw", "B4 0C 1E 00 00", "", 5, "0C 1E 00 00"},
      {"context tag 3", "39 05", "bacnet: expected an application tag, got context tag 3", 0, ""},
      {"extended context tag", "F9 20 05",
       "bacnet: expected an application tag, got context tag 32", 0, ""},
      {"content shorter than declared", "63 01 02",
       "bacnet: octet-string declares 3 bytes, 2 available", 0, ""},
      {"tag 13 shorter than declared", "D2 01", "bacnet: tag-13 declares 2 bytes, 1 available", 0,
       ""},
      {"real of 3 octets", "43 01 02 03", "bacnet: real must be 4 octets, got 3", 0, ""},
      {"double of 4 octets", "54 01 02 03 04", "bacnet: double must be 8 octets, got 4", 0, ""},
      {"object identifier of 5 octets", "C5 05 01 02 03 04 05",
       "bacnet: object identifier must be 4 octets, got 5", 0, ""},
      {"tag 13", "D1 00", "bacnet: unsupported application tag 13", 0, ""},
      {"tag 15 extended", "F1 0F 00", "bacnet: unsupported application tag 15", 0, ""},
      {"truncated header", "", "bacnet: truncated tag", 0, ""},
      {"truncated length", "65 FE 00", "bacnet: truncated 16-bit length", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value out;
    out.str = "left over";
    auto used = DecodeValue(BytesFromHex(c.hex), out);
    if (*c.error != 0) {
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().Message(), c.error);
      EXPECT_EQ(out, Value{});  // no datum survives
      continue;
    }
    ASSERT_TRUE(used) << used.error().Message();
    EXPECT_EQ(*used, c.used);
    EXPECT_EQ(out.String(), c.printed);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnet
