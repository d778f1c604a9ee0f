#include "protocols/snmp/pdu.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

Bytes PduHex(std::string_view hex) { return testing::BytesFromHex(hex); }
std::string PduShow(ByteView b) { return base::HexSpaced(b); }
OID PduOid(std::string_view text) { return *ParseOID(text); }

// The sysUpTime request of every example below.
const std::vector<VarBind>& SysUpTime() {
  static const std::vector<VarBind> kNames = {{.oid = PduOid(".1.3.6.1.2.1.1.3.0")}};
  return kNames;
}

TEST(SnmpPdu, RequestsMatchPublishedBytes) {
  struct Case {
    std::string_view name;
    Bytes got;
    std::string_view want;
  };
  const Bytes get = EncodePDU(kGetRequest, 1, 0, 0, 0, 0, SysUpTime());
  const Case cases[] = {
      {"GetRequest", get,
       "A0 19 02 01 01 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 03 00 05 00"},
      {"version 2c message", EncodeCommunityMessage(kVersion2c, "public", get),
       "30 26 02 01 01 04 06 70 75 62 6C 69 63 A0 19 02 01 01 02 01 00 02 01 00 30 0E 30 0C 06 08 "
       "2B 06 01 02 01 01 03 00 05 00"},
      // What Debian's snmpget and snmpbulkget send for the same requests (their -d dumps).
      {"snmpget",
       EncodeCommunityMessage(kVersion2c, "public",
                              EncodePDU(kGetRequest, 0x14EC2814, 0, 0, 0, 0, SysUpTime())),
       "30 29 02 01 01 04 06 70 75 62 6C 69 63 A0 1C 02 04 14 EC 28 14 02 01 00 02 01 00 30 0E 30 "
       "0C 06 08 2B 06 01 02 01 01 03 00 05 00"},
      // GetBulk writes non-repeaters and max-repetitions, never the error fields.
      {"snmpbulkget",
       EncodeCommunityMessage(kVersion2c, "public",
                              EncodePDU(kGetBulkRequest, 0x7C60F7BC, 5, 6, 0, 25,
                                        {{.oid = PduOid(".1.3.6.1.2.1.2.2")}})),
       "30 28 02 01 01 04 06 70 75 62 6C 69 63 A5 1B 02 04 7C 60 F7 BC 02 01 00 02 01 19 30 0D 30 "
       "0B 06 07 2B 06 01 02 01 02 02 05 00"},
      // Every other PDU writes the error fields and ignores the bulk ones.
      {"Response with an error", EncodePDU(kResponse, -1, 2, 1, 7, 8, {}),
       "A2 0B 02 01 FF 02 01 02 02 01 01 30 00"},
      {"version 1 message",
       EncodeCommunityMessage(kVersion1, "", EncodePDU(kSetRequest, 256, 0, 0, 0, 0, {})),
       "30 13 02 01 00 04 00 A3 0C 02 02 01 00 02 01 00 02 01 00 30 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PduShow(c.got), c.want) << c.name;
  }

  auto bulk =
      DecodePDU(PduHex("A5 1B 02 04 7C 60 F7 BC 02 01 00 02 01 19 30 0D 30 0B 06 07 2B 06 "
                       "01 02 01 02 02 05 00"));
  ASSERT_TRUE(bulk) << bulk.error().Message();
  EXPECT_EQ(bulk->type, kGetBulkRequest);
  EXPECT_EQ(bulk->requestId, 0x7C60F7BC);
  EXPECT_EQ(bulk->nonRepeaters, 0);
  EXPECT_EQ(bulk->maxRepetitions, 25);
  EXPECT_EQ(bulk->errorStatus, 0);
  ASSERT_EQ(bulk->varBinds.size(), 1u);
  EXPECT_EQ(bulk->varBinds[0].type, "null");
}

TEST(SnmpPdu, WritesEachValueType) {
  struct Case {
    std::string_view name;
    VarBind vb;
    std::string_view value;  // the value element after the name .1.3 (06 01 2B)
  };
  const Case cases[] = {
      {"integer", {.tag = kTagInteger, .intValue = -129}, "02 02 FF 7F"},
      {"integer 0", {.tag = kTagInteger}, "02 01 00"},
      {"octets from bytes",
       {.tag = kTagOctetString, .bytes = {0, 1}, .str = "ignored"},
       "04 02 00 01"},
      {"octets from text", {.tag = kTagOctetString, .str = "ab"}, "04 02 61 62"},
      {"empty octets", {.tag = kTagOctetString}, "04 00"},
      {"null", {.tag = kTagNull}, "05 00"},
      {"unset", {}, "05 00"},
      {"oid", {.tag = kTagObjectId, .str = "1.3.6.1"}, "06 03 2B 06 01"},
      {"oid that does not parse", {.tag = kTagObjectId, .str = "1..3"}, "05 00"},
      {"ip address", {.tag = kTagIpAddress, .bytes = {192, 168, 1, 10, 99}}, "40 04 C0 A8 01 0A"},
      {"short ip address", {.tag = kTagIpAddress, .bytes = {10, 1}}, "40 04 0A 01 00 00"},
      {"counter32", {.tag = kTagCounter32, .uintValue = 4294967295u}, "41 05 00 FF FF FF FF"},
      {"gauge32 past 32 bits",
       {.tag = kTagGauge32, .uintValue = 1ull << 32},
       "42 05 01 00 00 00 00"},
      {"timeticks", {.tag = kTagTimeTicks, .uintValue = 1}, "43 01 01"},
      {"counter64 0", {.tag = kTagCounter64}, "46 01 00"},
      {"opaque", {.tag = kTagOpaque, .bytes = {1}}, "05 00"},
      {"unknown tag", {.tag = 0x47, .uintValue = 3}, "05 00"},
      {"noSuchObject", {.tag = kTagNoSuchObject}, "80 00"},
      {"noSuchInstance", {.tag = kTagNoSuchInstance}, "81 00"},
      {"endOfMibView", {.tag = kTagEndOfMibView}, "82 00"},
  };
  for (auto c : cases) {
    c.vb.oid = PduOid("1.3");
    const std::string value(c.value);
    const std::size_t valueLen = PduHex(value).size();
    const std::string want =
        base::HexSpaced(Bytes{0x30, static_cast<std::uint8_t>(3 + valueLen), 0x06, 0x01, 0x2B}) +
        " " + value;
    EXPECT_EQ(PduShow(EncodeVarBind(c.vb)), want) << c.name;
  }
}

TEST(SnmpPdu, ReadsEachValueType) {
  struct Case {
    std::string_view value;  // the value element
    std::string_view type;
    std::string_view text;  // String()
    double number;          // Number(), when it is one
    bool isNumber;
  };
  const Case cases[] = {
      {"02 01 FF", "integer", "-1", -1, true},
      {"02 00", "integer", "0", 0, true},
      {"43 03 00 00 01", "timeticks", "1", 1, true},
      {"41 03 01 E2 40", "counter32", "123456", 123456, true},
      {"42 04 00 12 D6 87", "gauge32", "1.234567e+06", 1234567, true},
      {"46 09 01 00 00 00 00 00 00 00 05", "counter64", "5", 5, true},
      {"04 03 61 62 63", "octet-string", "abc", 0, false},
      {"06 03 2B 06 01", "oid", ".1.3.6.1", 0, false},
      {"40 04 C0 A8 01 0A", "ip-address", "192.168.1.10", 0, false},
      {"40 06 01 02 03 04 05 06", "ip-address", "", 0, false},
      {"44 02 41 42", "opaque", "opaque", 0, false},
      {"05 00", "null", "null", 0, false},
      {"80 00", "noSuchObject", "noSuchObject", 0, false},
      {"81 00", "noSuchInstance", "noSuchInstance", 0, false},
      {"82 00", "endOfMibView", "endOfMibView", 0, false},
      {"47 01 00", "tag-0x47", "tag-0x47", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Bytes value = PduHex(c.value);
    Bytes binding = {0x30, static_cast<std::uint8_t>(3 + value.size()), 0x06, 0x01, 0x2B};
    binding.insert(binding.end(), value.begin(), value.end());
    binding.push_back(0xEE);  // after the binding: left to the caller
    std::size_t used = 0;
    auto vb = DecodeVarBind(binding, &used);
    ASSERT_TRUE(vb) << vb.error().Message();
    EXPECT_EQ(used, binding.size() - 1);
    EXPECT_EQ(vb->oid.String(), ".1.3");
    EXPECT_EQ(vb->tag, value[0]);
    EXPECT_EQ(vb->type, c.type);
    EXPECT_EQ(vb->String(), c.text);
    EXPECT_EQ(vb->Number(), std::make_pair(c.number, c.isNumber));
    EXPECT_EQ(vb->IsException(), value[0] >= 0x80 && value[0] <= 0x82);
  }

  // The octets are copies, kept as bytes and as text.
  auto opaque = DecodeVarBind(PduHex("30 07 06 01 2B 44 02 00 FF"));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->bytes, (Bytes{0x00, 0xFF}));
  EXPECT_EQ(opaque->str, std::string("\0\xFF", 2));
  auto ip = DecodeVarBind(PduHex("30 09 06 01 2B 40 04 0A 00 00 01"));
  EXPECT_EQ(ip->bytes, (Bytes{10, 0, 0, 1}));

  EXPECT_EQ(base::WriteJson(ToJson(*DecodeVarBind(PduHex("30 06 06 01 2B 41 01 05")))),
            R"({"oid":[1,3],"type":"counter32","uint":5})");
  EXPECT_EQ(base::WriteJson(ToJson(*DecodeVarBind(PduHex("30 07 06 01 2B 02 02 FF 7F")))),
            R"({"oid":[1,3],"type":"integer","int":-129})");
  EXPECT_EQ(base::WriteJson(ToJson(*DecodeVarBind(PduHex("30 07 06 01 2B 04 02 68 69")))),
            R"({"oid":[1,3],"type":"octet-string","string":"hi"})");
}

TEST(SnmpPdu, RefusesBrokenBindingsAndPdus) {
  struct Case {
    std::string_view name;
    std::function<base::Error()> run;
    std::string_view want;
  };
  auto binding = [](std::string_view hex) {
    return [h = std::string(hex)] { return DecodeVarBind(PduHex(h)).error(); };
  };
  auto pdu = [](std::string_view hex) {
    return [h = std::string(hex)] { return DecodePDU(PduHex(h)).error(); };
  };
  auto trap = [](std::string_view hex) {
    return [h = std::string(hex)] { return DecodeTrapV1(PduHex(h)).error(); };
  };
  auto message = [](std::string_view hex) {
    return [h = std::string(hex)] {
      const Bytes datagram = PduHex(h);
      return DecodeCommunityMessage(datagram).error();
    };
  };
  const Case cases[] = {
      {"binding not a SEQUENCE", binding("31 05 06 01 2B 05 00"),
       "snmp: varbind is not a SEQUENCE (tag 0x31)"},
      {"name not an OID", binding("30 05 04 01 2B 05 00"),
       "snmp: varbind name is not an OID (tag 0x04)"},
      {"empty name", binding("30 04 06 00 05 00"), "snmp: empty OID encoding"},
      {"binding without a value", binding("30 03 06 01 2B"), "snmp: truncated BER element"},
      {"OID value cut mid-arc", binding("30 06 06 01 2B 06 01 86"), "snmp: OID ended mid-arc"},
      {"binding longer than its data", binding("30 09 06 01 2B 05 00"),
       "snmp: BER element 0x30 declares 9 bytes, 5 available"},
      {"empty PDU", pdu(""), "snmp: truncated BER element"},
      {"PDU without error index", pdu("A2 06 02 01 01 02 01 00"), "snmp: truncated BER element"},
      {"varbind list not a SEQUENCE", pdu("A2 0B 02 01 01 02 01 00 02 01 00 31 00"),
       "snmp: varbind list is not a SEQUENCE"},
      {"one bad binding fails the PDU",
       pdu("A2 15 02 01 01 02 01 00 02 01 00 30 0A 30 03 06 01 2B 30 03 06 01 2B"),
       "snmp: truncated BER element"},
      {"trap with another tag", trap("A7 02 30 00"), "snmp: not a v1 Trap-PDU (tag 0xA7)"},
      {"trap without bindings", trap("A4 0E 06 01 2B 40 04 7F 00 00 01 02 01 06 02 01"),
       "snmp: BER element 0x02 declares 1 bytes, 0 available"},
      {"message not a SEQUENCE", message("31 03 02 01 01"), "snmp: message is not a SEQUENCE"},
      {"message without community", message("30 03 02 01 01"), "snmp: truncated BER element"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run().Message(), c.want) << c.name;
  }
}

TEST(SnmpPdu, ReadsResponsesTrapsAndMessages) {
  // An empty binding list, and octets after the list and after the PDU, are fine.
  auto empty = DecodePDU(PduHex("A2 0D 02 01 05 02 01 00 02 01 00 30 00 FF FF EE"));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->requestId, 5);
  EXPECT_TRUE(empty->varBinds.empty());
  // The request id keeps its low 32 bits.
  auto wide = DecodePDU(PduHex("A2 0F 02 05 01 80 00 00 01 02 01 00 02 01 00 30 00"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->requestId, std::numeric_limits<std::int32_t>::min() + 1);

  // A v1 trap as Debian's snmptrap sends it (its -d dump): enterprise .1.3.6.1.4.1.8072.2.3,
  // agent 192.168.1.10, generic 6, specific 12, time stamp 4711, and sysName "hello".
  const Bytes sent = PduHex(
      "30 3D 02 01 00 04 06 70 75 62 6C 69 63 A4 30 06 09 2B 06 01 04 01 BF 08 02 03 40 04 C0 A8 "
      "01 0A 02 01 06 02 01 0C 43 02 12 67 30 13 30 11 06 08 2B 06 01 02 01 01 05 00 04 05 68 65 "
      "6C 6C 6F");
  auto trapMsg = DecodeCommunityMessage(sent);
  ASSERT_TRUE(trapMsg) << trapMsg.error().Message();
  EXPECT_EQ(trapMsg->version, kVersion1);
  EXPECT_EQ(trapMsg->community, "public");
  auto trap = DecodeTrapV1(trapMsg->pdu);
  ASSERT_TRUE(trap) << trap.error().Message();
  EXPECT_EQ(trap->enterprise.String(), ".1.3.6.1.4.1.8072.2.3");
  EXPECT_EQ(trap->agentAddr, (Bytes{192, 168, 1, 10}));
  EXPECT_EQ(trap->genericTrap, 6);
  EXPECT_EQ(trap->specificTrap, 12);
  EXPECT_EQ(trap->timeStamp, 4711u);
  ASSERT_EQ(trap->varBinds.size(), 1u);
  EXPECT_EQ(trap->varBinds[0].oid.String(), ".1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(trap->varBinds[0].String(), "hello");
  EXPECT_EQ(GenericTrapName(trap->genericTrap), "enterpriseSpecific");
  // Read as an ordinary PDU it fails where the binding list would be.
  EXPECT_EQ(DecodePDU(trapMsg->pdu).error().Message(), "snmp: varbind list is not a SEQUENCE");

  const Bytes datagram =
      PduHex("30 13 02 01 00 04 03 61 62 63 A0 09 02 01 07 02 01 00 02 01 00 FF");
  auto msg = DecodeCommunityMessage(datagram);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->version, kVersion1);
  EXPECT_EQ(msg->community, "abc");
  // Everything after the community inside the SEQUENCE is the PDU; the octet after it is not.
  EXPECT_EQ(PduShow(msg->pdu), "A0 09 02 01 07 02 01 00 02 01 00");
}

TEST(SnmpPdu, NamesAndStatusErrors) {
  const std::pair<StatusError, std::string_view> cases[] = {
      {{.status = 2, .index = 1, .oid = PduOid(".1.3.6.1.2.1.1.99.0")},
       "snmp: agent returned noSuchName at index 1 (.1.3.6.1.2.1.1.99.0)"},
      {{.status = 42, .index = 3}, "snmp: agent returned status-42 at index 3"},
      {{.status = 18, .index = 0}, "snmp: agent returned inconsistentName at index 0"},
      {{.status = -1, .index = 0}, "snmp: agent returned status--1 at index 0"},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(err.Error(), want);
    EXPECT_TRUE(base::Is(ToError(err), kAgentStatus));
  }
  EXPECT_EQ(ErrorStatusName(0), "noError");
  EXPECT_EQ(ErrorStatusName(13), "resourceUnavailable");
  EXPECT_EQ(ErrorStatusName(16), "authorizationError");
  EXPECT_EQ(GenericTrapName(0), "coldStart");
  EXPECT_EQ(GenericTrapName(4), "authenticationFailure");
  EXPECT_EQ(GenericTrapName(7), "");
  EXPECT_EQ(ValueTypeName(0x43), "timeticks");
  EXPECT_EQ(ValueTypeName(0xA0), "tag-0xA0");
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
