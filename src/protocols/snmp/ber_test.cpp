#include "protocols/snmp/ber.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

Bytes BerHex(std::string_view hex) { return testing::BytesFromHex(hex); }
std::string BerShow(ByteView b) { return base::HexSpaced(b); }

TEST(SnmpOid, ParsesAndRefusesTexts) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the canonical text, or the error
  };
  const Case cases[] = {
      {"1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.3.0"},
      {".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.3.0"},
      {" \t.1.3.6.1.2.1.1.3.0\n ", ".1.3.6.1.2.1.1.3.0"},
      {"1 . 3 . 6", ".1.3.6"},
      {"2.999", ".2.999"},
      {"0.39.4294967295", ".0.39.4294967295"},
      {"1.3.06", ".1.3.6"},
      {"..1.3", R"(snmp: "..1.3" is not a valid OID)"},
      {"1.3.", R"(snmp: "1.3." is not a valid OID)"},
      {"1..3", R"(snmp: "1..3" is not a valid OID)"},
      {"1.3.4294967296", R"(snmp: "1.3.4294967296" is not a valid OID)"},
      {"1.3.-6", R"(snmp: "1.3.-6" is not a valid OID)"},
      {"1.3.+6", R"(snmp: "1.3.+6" is not a valid OID)"},
      {"1.3.6a", R"(snmp: "1.3.6a" is not a valid OID)"},
      {"1.3 6", R"(snmp: "1.3 6" is not a valid OID)"},
      {"1", R"(snmp: OID "1" needs at least two arcs)"},
      {" .7 ", R"(snmp: OID " .7 " needs at least two arcs)"},
      {".", "snmp: empty OID"},
      {"  ", "snmp: empty OID"},
      {"", "snmp: empty OID"},
      {"3.1", R"(snmp: OID "3.1" has an invalid first arc pair)"},
      {"1.40", R"(snmp: OID "1.40" has an invalid first arc pair)"},
      {" 0.40 ", R"(snmp: OID " 0.40 " has an invalid first arc pair)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto oid = ParseOID(c.text);
    auto canonical = CanonicalOID(c.text);
    if (c.want.starts_with(".")) {
      ASSERT_TRUE(oid) << oid.error().Message();
      EXPECT_EQ(oid->String(), c.want);
      EXPECT_EQ(canonical, std::string(c.want));
    } else {
      ASSERT_FALSE(oid);
      EXPECT_EQ(oid.error().Message(), c.want);
      ASSERT_FALSE(canonical);
      EXPECT_EQ(canonical.error().Message(), std::string(c.text) + ": " + std::string(c.want));
    }
  }
}

TEST(SnmpOid, OrderPrefixAndText) {
  auto oid = [](std::string_view t) { return *ParseOID(t); };
  EXPECT_EQ(OID{}.String(), ".");
  EXPECT_EQ(oid(".1.3").Compare(oid(".1.3.0")), -1);
  EXPECT_EQ(oid(".1.3.0").Compare(oid(".1.3")), 1);
  EXPECT_EQ(oid(".1.3.6").Compare(oid("1.3.6")), 0);
  // Arcs compare as unsigned numbers, not as text.
  EXPECT_EQ(oid(".1.3.9").Compare(oid(".1.3.10")), -1);
  EXPECT_EQ(oid(".1.3.4294967295").Compare(oid(".1.3.1")), 1);
  EXPECT_LT(oid(".1.3.6.1.2"), oid(".1.3.6.1.10"));
  EXPECT_TRUE(oid(".1.3.6").HasPrefix(oid(".1.3")));
  EXPECT_FALSE(oid(".1.3.6").HasPrefix(oid(".1.3.6.1")));
  EXPECT_FALSE(oid(".1.3.6").HasPrefix(oid(".1.4")));
  EXPECT_TRUE(oid(".1.3.6").HasPrefix(OID{}));
}

TEST(SnmpBer, LengthFields) {
  struct Case {
    std::string_view hex;
    std::size_t length, used;
    std::string_view error;
  };
  const Case cases[] = {
      {"05", 5, 1, ""},
      {"7F 00", 127, 1, ""},
      {"81 80", 128, 2, ""},
      {"82 01 00", 256, 3, ""},
      {"84 00 00 01 00", 256, 5, ""},
      {"84 FF FF FF FF", 4294967295u, 5, ""},
      {"", 0, 0, "snmp: truncated length"},
      {"80", 0, 0, "snmp: unsupported length encoding 0x80"},
      {"85 00 00 00 00 01", 0, 0, "snmp: unsupported length encoding 0x85"},
      {"FF", 0, 0, "snmp: unsupported length encoding 0xFF"},
      {"82 01", 0, 0, "snmp: truncated multi-byte length"},
      {"84 00 00 01", 0, 0, "snmp: truncated multi-byte length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = DecodeLength(BerHex(c.hex));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->length, c.length);
      EXPECT_EQ(r->used, c.used);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }

  // Written in the shortest definite form.
  const std::pair<std::size_t, std::string_view> written[] = {
      {0, "00"},
      {127, "7F"},
      {128, "81 80"},
      {255, "81 FF"},
      {256, "82 01 00"},
      {65536, "83 01 00 00"},
      {16777216, "84 01 00 00 00"},
  };
  for (const auto& [n, hex] : written) {
    Bytes out;
    AppendLength(out, n);
    EXPECT_EQ(BerShow(out), hex) << n;
    EXPECT_EQ(HeaderSize(n), 1 + out.size()) << n;
  }
}

TEST(SnmpBer, Elements) {
  struct Case {
    std::string_view hex;
    std::uint8_t tag;
    std::string_view content;
    std::size_t consumed;
    std::string_view error;
  };
  const Case cases[] = {
      {"05 00", 0x05, "", 2, ""},
      {"04 02 41 42 FF", 0x04, "41 42", 4, ""},  // octets after the element are the caller's
      // SNMP has one-octet tags only: an identifier in the high-tag-number form is read whole
      // (never as a tag and a length) and refused.
      {"1F 01 07", 0, "", 0, "snmp: BER element 0x1F01 declares 7 bytes, 0 available"},
      {"1F 01 01 07", 0, "", 0, "snmp: BER tag 0x1F01 is not one SNMP uses"},
      {"9F 81 01 01 07", 0, "", 0, "snmp: BER tag 0x9F... is not one SNMP uses"},
      {"04 81 01 41", 0x04, "41", 4, ""},
      {"", 0, "", 0, "snmp: truncated BER element"},
      {"05", 0, "", 0, "snmp: truncated BER element"},
      {"04 05 41 42", 0, "", 0, "snmp: BER element 0x04 declares 5 bytes, 2 available"},
      {"30 84 FF FF FF FF 00", 0, "", 0,
       "snmp: BER element 0x30 declares 4294967295 bytes, 1 available"},
      {"30 80 00 00", 0, "", 0, "snmp: unsupported length encoding 0x80"},
      {"04 82 01", 0, "", 0, "snmp: truncated multi-byte length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes input = BerHex(c.hex);
    auto r = DecodeElement(input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->tag, c.tag);
      EXPECT_EQ(BerShow(r->content), c.content);
      EXPECT_EQ(r->consumed, c.consumed);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  Bytes big;
  AppendElement(big, 0x04, Bytes(300, 0xAB));
  EXPECT_EQ(BerShow(ByteView(big).first(4)), "04 82 01 2C");
}

TEST(SnmpBer, Integers) {
  const std::pair<std::int64_t, std::string_view> signedCases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "00 80"},
      {256, "01 00"},
      {-1, "FF"},
      {-128, "80"},
      {-129, "FF 7F"},
      {-257, "FE FF"},
      {65535, "00 FF FF"},
      {std::numeric_limits<std::int64_t>::max(), "7F FF FF FF FF FF FF FF"},
      {std::numeric_limits<std::int64_t>::min(), "80 00 00 00 00 00 00 00"},
  };
  for (const auto& [v, hex] : signedCases) {
    EXPECT_EQ(BerShow(EncodeInteger(v)), hex) << v;
    EXPECT_EQ(ReadSigned(BerHex(hex)), v) << hex;
  }
  const std::pair<std::uint64_t, std::string_view> unsignedCases[] = {
      {0, "00"},
      {1, "01"},
      {128, "00 80"},
      {4294967295u, "00 FF FF FF FF"},
      {std::numeric_limits<std::uint64_t>::max(), "00 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& [v, hex] : unsignedCases) {
    EXPECT_EQ(BerShow(EncodeUnsigned(v)), hex) << v;
    EXPECT_EQ(ReadUnsigned(BerHex(hex)), v) << hex;
  }

  // Reading: empty content is 0; longer contents keep their low 64 bits.
  EXPECT_EQ(ReadSigned({}), 0);
  EXPECT_EQ(ReadUnsigned({}), 0u);
  EXPECT_EQ(ReadSigned(BerHex("00 00 01")), 1);
  EXPECT_EQ(ReadSigned(BerHex("80 00 00 00 00 00 00 00 00 05")), 5);
  EXPECT_EQ(ReadSigned(BerHex("FF FF FF FF FF FF FF FF FF FE")), -2);
  EXPECT_EQ(ReadUnsigned(BerHex("01 FF FF FF FF FF FF FF FF")),
            std::numeric_limits<std::uint64_t>::max());
  // A reader of 32 bits keeps the low 32.
  EXPECT_EQ(static_cast<std::int32_t>(ReadSigned(BerHex("01 00 00 00 07"))), 7);
}

TEST(SnmpBer, ObjectIdentifierContent) {
  struct Case {
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {".1.3.6.1.4.1.311", "2B 06 01 04 01 82 37"},
      {".1.3.128", "2B 81 00"},
      {".1.3.16384", "2B 81 80 00"},
      {".2.100", "81 34"},
      {".0.0", "00"},
      {".0.39", "27"},
      {".1.0", "28"},
      {".2.0", "50"},
      {".1.3.4294967295", "2B 8F FF FF FF 7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BerShow(EncodeOID(*ParseOID(c.text))), c.hex);
    auto back = DecodeOID(BerHex(c.hex));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->String(), c.text);
  }
  EXPECT_TRUE(EncodeOID(OID{{1}}).empty());
  EXPECT_TRUE(EncodeOID(OID{}).empty());
  // An arc of more than 32 bits wraps: 2^32 reads 0.
  EXPECT_EQ(DecodeOID(BerHex("2B 90 80 80 80 00"))->String(), ".1.3.0");

  const std::pair<std::string_view, std::string_view> errors[] = {
      {"", "snmp: empty OID encoding"},
      {"2B 86", "snmp: OID ended mid-arc"},
      {"81", "snmp: OID ended mid-arc"},
  };
  for (const auto& [hex, want] : errors) {
    auto r = DecodeOID(BerHex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().Message(), want);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
