#include "protocols/snmp/v3.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

Bytes V3Hex(std::string_view hex) { return testing::BytesFromHex(hex); }
std::string V3Show(ByteView b) { return base::HexSpaced(b); }
OID V3Oid(std::string_view text) { return *ParseOID(text); }

const Bytes kEngine = V3Hex("80 00 1F 88 80 59 DC 48 61 45 A2 63 22");

Bytes GetSysUpTime(std::int32_t requestId) {
  return EncodePDU(kGetRequest, requestId, 0, 0, 0, 0, {{.oid = V3Oid(".1.3.6.1.2.1.1.3.0")}});
}

TEST(SnmpV3, DiscoveryMatchesWhatSnmpgetSends) {
  // Debian's snmpget -v3 -d: msgID 0x51FABCCE, msgMaxSize 65507, flags reportable, empty
  // security parameters, and an empty GetRequest with request id 0x75B4B50C.
  const USMConfig none{.securityLevel = "noAuthNoPriv"};
  const Bytes scoped = BuildScopedPDU({}, "", EncodePDU(kGetRequest, 0x75B4B50C, 0, 0, 0, 0, {}));
  auto msg = BuildV3Message(0x51FABCCE, 65507, {}, {}, true, none, {}, scoped);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(V3Show(*msg),
            "30 3E 02 01 03 30 11 02 04 51 FA BC CE 02 03 00 FF E3 04 01 04 02 01 03 04 10 30 0E "
            "04 00 02 01 00 02 01 00 04 00 04 00 04 00 30 14 04 00 04 00 A0 0E 02 04 75 B4 B5 0C "
            "02 01 00 02 01 00 30 00");

  // Ours, with the maximum size every message of ours carries.
  auto ours = BuildV3Message(1, kMaxMessageSize, {}, {}, true, none, {},
                             BuildScopedPDU({}, "", EncodePDU(kGetRequest, 2, 0, 0, 0, 0, {})));
  auto parsed = ParseV3Message(*ours);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->msgID, 1);
  EXPECT_EQ(parsed->maxSize, 65535);
  EXPECT_EQ(parsed->flags, 0x04);
  EXPECT_EQ(parsed->securityModel, 3);
  EXPECT_FALSE(parsed->encrypted);
  EXPECT_TRUE(parsed->params.engineID.empty());
  EXPECT_TRUE(parsed->params.authParams.empty());
  auto sp = ParseScopedPDU(parsed->data);
  ASSERT_TRUE(sp) << sp.error().Message();
  EXPECT_EQ(DecodePDU(sp->pdu)->requestId, 2);
}

TEST(SnmpV3, SecurityParametersRoundTrip) {
  const UsmParams p{.engineID = kEngine,
                    .boots = -2,
                    .time = 2147483647,
                    .userName = "ops",
                    .authParams = Bytes(12, 0xAA),
                    .privParams = Bytes(8, 0x01)};
  const Bytes wire = EncodeUSMParams(p);
  EXPECT_EQ(wire[0], kTagOctetString);
  EXPECT_EQ(wire[2], kTagSequence);
  auto back = DecodeUSMParams(wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->engineID, p.engineID);
  EXPECT_EQ(back->boots, -2);
  EXPECT_EQ(back->time, 2147483647);
  EXPECT_EQ(back->userName, "ops");
  EXPECT_EQ(back->authParams, p.authParams);
  EXPECT_EQ(back->privParams, p.privParams);

  // Boots and time of any length keep their low 32 bits; empty reads 0; extra elements are
  // ignored.
  auto loose = DecodeUSMParams(
      V3Hex("04 16 30 14 04 00 02 05 01 00 00 00 07 02 00 04 01 61 04 00 04 00 05 00"));
  ASSERT_TRUE(loose) << loose.error().Message();
  EXPECT_EQ(loose->boots, 7);
  EXPECT_EQ(loose->time, 0);
  EXPECT_EQ(loose->userName, "a");

  const std::pair<std::string_view, std::string_view> errors[] = {
      {"04 02 31 00", "snmp: msgSecurityParameters is not a SEQUENCE"},
      {"04 04 30 02 04 00", "snmp: truncated BER element"},
      {"04 08 30 06 04 00 02 01 00 02", "snmp: truncated BER element"},
      {"04 09 30 07 04 00 02 01 00 02 01", "snmp: BER element 0x02 declares 1 bytes, 0 available"},
  };
  for (const auto& [hex, want] : errors) {
    auto r = DecodeUSMParams(V3Hex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().Message(), want) << hex;
  }
}

struct V3User {
  std::string_view name;
  USMConfig config;
  std::uint8_t flags;
};

TEST(SnmpV3, AuthenticatedAndEncryptedMessages) {
  const V3User users[] = {
      {"authNoPriv MD5",
       {.userName = "md5user",
        .securityLevel = "authNoPriv",
        .authProtocol = "MD5",
        .authPassword = "maplesyrup"},
       0x05},
      {"authNoPriv SHA",
       {.userName = "shauser",
        .securityLevel = "authNoPriv",
        .authProtocol = "SHA",
        .authPassword = "maplesyrup"},
       0x05},
      {"authPriv SHA DES",
       {.userName = "desuser",
        .securityLevel = "authPriv",
        .authProtocol = "SHA",
        .authPassword = "maplesyrup",
        .privProtocol = "DES",
        .privPassword = "privacy phrase"},
       0x07},
      {"authPriv MD5 AES",
       {.userName = "aesuser",
        .securityLevel = "authPriv",
        .authProtocol = "md5",
        .authPassword = "maplesyrup",
        .privProtocol = "AES",
        .privPassword = "privacy phrase"},
       0x07},
  };
  for (const auto& u : users) {
    SCOPED_TRACE(u.name);
    EngineCache cache;
    const UsmKeys keys = cache.KeysFor(kEngine, u.config);
    const UsmParams params{
        .engineID = kEngine, .boots = 3, .time = 1234, .userName = u.config.userName};
    const Bytes scoped = BuildScopedPDU(kEngine, "ctx", GetSysUpTime(77));
    auto msg =
        BuildV3Message(42, kMaxMessageSize, keys.auth, keys.priv, true, u.config, params, scoped);
    ASSERT_TRUE(msg) << msg.error().Message();

    auto parsed = ParseV3Message(*msg);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->msgID, 42);
    EXPECT_EQ(parsed->flags, u.flags);
    EXPECT_EQ(parsed->params.engineID, kEngine);
    EXPECT_EQ(parsed->params.boots, 3);
    EXPECT_EQ(parsed->params.time, 1234);
    EXPECT_EQ(parsed->params.userName, u.config.userName);
    ASSERT_EQ(parsed->params.authParams.size(), 12u);

    // The code is the HMAC of the same message with its 12 octets zero, computed here apart.
    Bytes zeroed = *msg;
    std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(parsed->authOffset), 12, 0);
    const std::string mac = crypto::Hmac(AuthHash(u.config), AsText(keys.auth), AsText(zeroed));
    EXPECT_EQ(V3Show(parsed->params.authParams), base::HexSpaced(mac.substr(0, 12)));
    EXPECT_TRUE(
        VerifyAuth(keys.auth, *msg, parsed->params.authParams, parsed->authOffset, u.config));

    Bytes plain = parsed->data;
    if (u.flags & kFlagPriv) {
      ASSERT_TRUE(parsed->encrypted);
      EXPECT_EQ(parsed->params.privParams.size(), 8u);
      // msgData is an OCTET STRING of the ciphertext.
      EXPECT_EQ((*msg)[msg->size() - parsed->data.size() - HeaderSize(parsed->data.size())],
                kTagOctetString);
      auto dec = DecryptScopedPDU(keys.priv, parsed->data, u.config, parsed->params);
      ASSERT_TRUE(dec) << dec.error().Message();
      plain = *dec;
    } else {
      EXPECT_FALSE(parsed->encrypted);
      EXPECT_TRUE(parsed->params.privParams.empty());
      EXPECT_EQ(plain, scoped);
    }
    auto sp = ParseScopedPDU(plain);
    ASSERT_TRUE(sp) << sp.error().Message();
    EXPECT_EQ(sp->contextEngineID, kEngine);
    EXPECT_EQ(sp->contextName, "ctx");
    auto pdu = DecodePDU(sp->pdu);
    ASSERT_TRUE(pdu) << pdu.error().Message();
    EXPECT_EQ(pdu->requestId, 77);
    EXPECT_EQ(pdu->varBinds[0].oid.String(), ".1.3.6.1.2.1.1.3.0");

    // Not reportable: the flag goes.
    auto quiet =
        BuildV3Message(43, kMaxMessageSize, keys.auth, keys.priv, false, u.config, params, scoped);
    EXPECT_EQ(ParseV3Message(*quiet)->flags, u.flags & ~kFlagReportable);
  }
}

// The authentication field is checked where the message carries it. A message whose engine id
// and user name hold the same 12 octets as its authentication parameters records the field's
// own place, and a valid message verifies whatever octets precede its field.
TEST(SnmpV3, AuthenticationFieldIsFoundByItsPlace) {
  const Bytes same(12, 0xA5);
  const UsmParams params{.engineID = same,
                         .boots = 1,
                         .time = 2,
                         .userName =
                             "\xA5\xA5\xA5\xA5"
                             "\xA5\xA5\xA5\xA5\xA5\xA5\xA5\xA5",
                         .authParams = same};
  Bytes msg;
  {
    Bytes content;
    AppendElement(content, kTagInteger, EncodeInteger(3));
    Bytes global;
    AppendElement(global, kTagInteger, EncodeInteger(9));
    AppendElement(global, kTagInteger, EncodeInteger(65535));
    AppendElement(global, kTagOctetString, Bytes{0x01});
    AppendElement(global, kTagInteger, EncodeInteger(3));
    AppendElement(content, kTagSequence, global);
    const Bytes sec = EncodeUSMParams(params);
    content.insert(content.end(), sec.begin(), sec.end());
    const Bytes scoped = BuildScopedPDU(same, "", GetSysUpTime(1));
    content.insert(content.end(), scoped.begin(), scoped.end());
    AppendElement(msg, kTagSequence, content);
  }
  auto parsed = ParseV3Message(msg);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Header 2, version 3, global data 16, then the security parameters' own headers (4), the
  // engine id (14), boots (3), time (3), user name (14) and the field's header (2).
  EXPECT_EQ(parsed->authOffset, 2u + 3 + 16 + 4 + 14 + 3 + 3 + 14 + 2);
  const auto first = std::search(msg.begin(), msg.end(), same.begin(), same.end());
  EXPECT_LT(first - msg.begin(), static_cast<std::ptrdiff_t>(parsed->authOffset));

  // A message built with such an engine id and user name verifies.
  const USMConfig user{.userName = params.userName,
                       .securityLevel = "authNoPriv",
                       .authProtocol = "SHA",
                       .authPassword = "maplesyrup"};
  const Bytes key = LocalizeKey(crypto::HashAlgorithm::kSha1,
                                PasswordToKey(crypto::HashAlgorithm::kSha1, "maplesyrup"), same);
  auto built = BuildV3Message(9, kMaxMessageSize, key, {}, true, user, params,
                              BuildScopedPDU(same, "", GetSysUpTime(1)));
  auto read = ParseV3Message(*built);
  ASSERT_TRUE(read);
  EXPECT_TRUE(VerifyAuth(key, *built, read->params.authParams, read->authOffset, user));
}

TEST(SnmpV3, ReadsReceivedMessages) {
  // msgFlags 0x01 with a plaintext scoped PDU and stray octets after it: data keeps both, and
  // the scoped PDU reader ignores the stray ones.
  const Bytes scoped = BuildScopedPDU(kEngine, "", GetSysUpTime(5));
  auto build = [&](std::int64_t version, Bytes flags, std::int64_t model, const Bytes& tail) {
    Bytes global;
    AppendElement(global, kTagInteger, EncodeInteger(17));
    AppendElement(global, kTagInteger, EncodeInteger(1500));
    AppendElement(global, kTagOctetString, flags);
    AppendElement(global, kTagInteger, EncodeInteger(model));
    Bytes content;
    AppendElement(content, kTagInteger, EncodeInteger(version));
    AppendElement(content, kTagSequence, global);
    const Bytes sec = EncodeUSMParams({.engineID = kEngine, .userName = "u"});
    content.insert(content.end(), sec.begin(), sec.end());
    content.insert(content.end(), tail.begin(), tail.end());
    Bytes out;
    AppendElement(out, kTagSequence, content);
    return out;
  };
  Bytes withStray = scoped;
  withStray.insert(withStray.end(), {0x00, 0x00, 0x00});
  auto stray = ParseV3Message(build(3, {0x01}, 3, withStray));
  ASSERT_TRUE(stray) << stray.error().Message();
  EXPECT_EQ(stray->flags, 0x01);
  EXPECT_EQ(stray->data, withStray);
  auto sp = ParseScopedPDU(stray->data);
  ASSERT_TRUE(sp) << sp.error().Message();
  EXPECT_EQ(DecodePDU(sp->pdu)->requestId, 5);

  // Another security model is read all the same; empty flags read 0.
  auto model2 = ParseV3Message(build(3, {}, 2, scoped));
  ASSERT_TRUE(model2) << model2.error().Message();
  EXPECT_EQ(model2->securityModel, 2);
  EXPECT_EQ(model2->flags, 0);
  EXPECT_EQ(model2->maxSize, 1500);
  EXPECT_FALSE(model2->encrypted);

  // Encrypted: the OCTET STRING's content.
  Bytes cipher;
  AppendElement(cipher, kTagOctetString, Bytes{1, 2, 3});
  auto enc = ParseV3Message(build(3, {0x03}, 3, cipher));
  ASSERT_TRUE(enc) << enc.error().Message();
  EXPECT_TRUE(enc->encrypted);
  EXPECT_EQ(enc->data, (Bytes{1, 2, 3}));

  const std::pair<Bytes, std::string_view> errors[] = {
      {build(1, {0x00}, 3, scoped), "snmp: not a v3 message"},
      {build(3, {0x03}, 3, {}), "snmp: truncated BER element"},
      {V3Hex("30 03 02 01 03"), "snmp: truncated BER element"},
      {V3Hex("30 0A 02 01 03 30 05 02 01 01 02 00"), "snmp: truncated BER element"},
      {V3Hex("30 05 02 01 03 30 09"), "snmp: BER element 0x30 declares 9 bytes, 0 available"},
  };
  for (const auto& [wire, want] : errors) {
    auto r = ParseV3Message(wire);
    ASSERT_FALSE(r) << V3Show(wire);
    EXPECT_EQ(r.error().Message(), want) << V3Show(wire);
  }
  const Bytes octetString = V3Hex("04 00");
  auto notSeq = ParseScopedPDU(octetString);
  ASSERT_FALSE(notSeq);
  EXPECT_EQ(notSeq.error().Message(), "snmp: scoped PDU is not a SEQUENCE");
}

TEST(SnmpV3, BuildingFailsOnlyWhenEncryptionFails) {
  const USMConfig user{.userName = "u",
                       .securityLevel = "authPriv",
                       .authProtocol = "SHA",
                       .authPassword = "maplesyrup",
                       .privProtocol = "AES"};
  auto msg =
      BuildV3Message(1, kMaxMessageSize, Bytes(20, 1), {}, true, user, {}, Bytes{0x30, 0x00});
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(), "snmp: privacy key is too short (0 bytes)");
}

TEST(SnmpV3, ReportReasons) {
  auto report = [](std::vector<std::string_view> oids) {
    Pdu p{.type = kReport};
    for (auto o : oids) p.varBinds.push_back({.oid = V3Oid(o), .tag = kTagCounter32});
    return ReportError(p);
  };
  const std::pair<base::Error, std::string_view> cases[] = {
      {report({".1.3.6.1.2.1.1.3.0", ".1.3.6.1.6.3.15.1.1.2.0"}),
       "snmp: agent reported not in time window (the agent's clock and ours disagree)"},
      {report({".1.3.6.1.6.3.15.1.1.1.0"}), "snmp: agent reported unsupported security level"},
      {report({".1.3.6.1.6.3.15.1.1.3.0"}), "snmp: agent reported unknown user name"},
      {report({".1.3.6.1.6.3.15.1.1.4.0"}),
       "snmp: agent reported unknown engine id (discovery required)"},
      {report({".1.3.6.1.6.3.15.1.1.5.0"}),
       "snmp: agent reported wrong digest (authentication failed — check authPassword)"},
      {report({".1.3.6.1.6.3.15.1.1.6.0"}),
       "snmp: agent reported decryption error (check privPassword and privacy protocol)"},
      {report({".1.3.6.1.6.3.11.2.1.3.0"}),
       "snmp: agent returned a report for .1.3.6.1.6.3.11.2.1.3.0"},
      {report({}), "snmp: agent returned an empty report"},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(base::Is(err, kAgentReport));
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
