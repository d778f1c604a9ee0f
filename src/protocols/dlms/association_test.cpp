// The association PDUs against the worked AARQ and AARE bytes, and the walk of BER elements.
#include "protocols/dlms/association.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "protocols/dlms/test_hex.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

constexpr const char* kAcceptedAare =
    "61 29 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 00 BE 10 04 0E 08 00 "
    "06 5F 1F 04 00 00 1A 1D 04 00 00 07";

TEST(DlmsAarq, NoAuthentication) {
  auto aarq = BuildAARQ("none", "", kProposedMaxPdu, kProposedConformance);
  ASSERT_TRUE(aarq.has_value());
  EXPECT_EQ(base::HexSpaced(*aarq),
            "60 1D A1 09 06 07 60 85 74 05 08 01 01 BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 1A "
            "1D 04 00");
  EXPECT_EQ(aarq->size(), 31u);
  auto empty = BuildAARQ("", "", kProposedMaxPdu, kProposedConformance);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, *aarq);
}

TEST(DlmsAarq, LowLevelPassword) {
  auto aarq = BuildAARQ("low", "12345678", kProposedMaxPdu, kProposedConformance);
  ASSERT_TRUE(aarq.has_value());
  EXPECT_EQ(
      base::HexSpaced(*aarq),
      "60 36 A1 09 06 07 60 85 74 05 08 01 01 8A 02 07 80 8B 07 60 85 74 05 08 02 01 AC 0A 80 "
      "08 31 32 33 34 35 36 37 38 BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 1A 1D 04 00");

  // A 200-byte password takes the long length forms, inside AC and around the whole AARQ.
  const std::string longPassword(200, 'p');
  aarq = BuildAARQ("low", longPassword, kProposedMaxPdu, kProposedConformance);
  ASSERT_TRUE(aarq.has_value());
  const std::string hex = base::HexSpaced(*aarq);
  EXPECT_NE(hex.find("8B 07 60 85 74 05 08 02 01 AC 81 CB 80 81 C8 70 70"), std::string::npos)
      << hex;
  EXPECT_EQ(hex.substr(0, 9), "60 81 F8 ");
  EXPECT_EQ(aarq->size(), 251u);
}

TEST(DlmsAarq, Refusals) {
  struct Case {
    const char* auth;
    const char* password;
    std::string error;
  };
  const Case cases[] = {
      {"low", "", "dlms: low-level authentication needs a password"},
      {"high", "secret",
       "dlms: high-level security (HLS) is not implemented — it requires a mechanism-specific "
       "challenge/response (HLS-GMAC and variants) that this driver will not guess at; use none or "
       "low, or terminate HLS in a meter head-end that supports it"},
      {"LOW", "secret", "dlms: unknown authentication \"LOW\" (use none, low)"},
  };
  for (const Case& c : cases) {
    auto got = BuildAARQ(c.auth, c.password, kProposedMaxPdu, kProposedConformance);
    ASSERT_FALSE(got.has_value()) << c.auth;
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
  }
  EXPECT_EQ(BuildRLRQ(), Hex("62 00"));
}

TEST(DlmsAare, Table) {
  struct Case {
    const char* name;
    std::string hex;
    std::string error;  // empty: accepted with 1024, 0x001A1D, 6
  };
  std::string refused = kAcceptedAare;
  refused.replace(refused.find("A2 03 02 01 00"), 14, "A2 03 02 01 01");
  refused.replace(refused.find("A1 03 02 01 00"), 14, "A1 03 02 01 0D");
  const Case cases[] = {
      {"accepted", kAcceptedAare, ""},
      {"refused", refused,
       "dlms: meter refused the association: rejected-permanent (authentication-failure)"},
      {"unnamed codes", "61 0C A2 03 02 01 07 A3 05 A1 03 02 01 63",
       "dlms: meter refused the association: result-7 (diagnostic-99)"},
      {"confirmed service error", "61 0F A2 03 02 01 00 BE 08 04 06 0E 01 06 02 00 00",
       "dlms: meter rejected the association with a confirmed service error: 0E 01 06 02 00 00"},
      {"too short", "61", "dlms: AARE too short"},
      {"not an AARE", "60 00", "dlms: expected AARE (0x61), got 0x60"},
      {"element past the end", "61 05 A2 09 02 01 00",
       "dlms: BER element 0xA2 declares 9 bytes, 3 available"},
      {"tag without length", "61 01 A2", "dlms: truncated BER element after tag 0xA2"},
      {"bad length form", "61 80", "dlms: unsupported length encoding 0x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseAARE(Hex(c.hex));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->serverMaxPdu, 1024);
    EXPECT_EQ(got->conformance, 0x001A1Du);
    EXPECT_EQ(got->version, 6);
  }
  // Without user-information the association stands with no PDU size.
  auto bare = ParseAARE(Hex("61 05 A2 03 02 01 00"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->serverMaxPdu, 0);
  // A declared length longer than the bytes is read as far as they go.
  auto longer = ParseAARE(Hex("61 7F A2 03 02 01 00"));
  EXPECT_TRUE(longer.has_value());
}

TEST(DlmsAare, InitiateResponseForms) {
  struct Case {
    const char* hex;
    std::uint8_t version;
    std::uint32_t conformance;
    std::uint16_t maxPdu;
  };
  const Case cases[] = {
      {"08 00 06 5F 1F 04 00 00 1A 1D 04 00 00 07", 6, 0x001A1D, 1024},
      {"08 01 05 06 5F 1F 04 00 00 10 00 02 00", 6, 0x1000, 512},  // quality of service present
      {"08 00 06 5F 1F 09 00", 6, 0, 0x0900},  // conformance past the end: read on behind 5F 1F
      {"08 00 06 01 00", 6, 0, 256},           // no conformance element
      {"08", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Aare out;
    ParseInitiateResponse(Hex(c.hex), out);
    EXPECT_EQ(out.version, c.version);
    EXPECT_EQ(out.conformance, c.conformance);
    EXPECT_EQ(out.serverMaxPdu, c.maxPdu);
  }
}

TEST(DlmsBer, WalksOneLevel) {
  std::vector<std::pair<std::uint8_t, std::size_t>> seen;
  Bytes walk = Hex("A1 03 06 01 00 04 00 BE 81 80");
  walk.insert(walk.end(), 128, 0);
  auto ok = WalkBER(walk, [&](std::uint8_t tag, ByteView c) { seen.emplace_back(tag, c.size()); });
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::uint8_t{0xA1}, std::size_t{3}));
  EXPECT_EQ(seen[1], std::make_pair(std::uint8_t{0x04}, std::size_t{0}));
  EXPECT_EQ(seen[2], std::make_pair(std::uint8_t{0xBE}, std::size_t{128}));
}

}  // namespace
}  // namespace tarveloquin::protocols::dlms
