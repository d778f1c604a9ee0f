#include "protocols/snmp/fuzz_target.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "protocols/snmp/pdu.hpp"
#include "protocols/snmp/usm.hpp"
#include "protocols/snmp/v3.hpp"

namespace tarveloquin::protocols::snmp::fuzz {
namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void RequireSnmpError(const base::Error& err) {
  Require(std::string_view(err.Message()).starts_with("snmp: "));
}

// Tags whose value is written back the way it was read.
bool RoundTrips(std::uint8_t tag) {
  switch (tag) {
    case kTagInteger:
    case kTagOctetString:
    case kTagNull:
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
    case kTagNoSuchObject:
    case kTagNoSuchInstance:
    case kTagEndOfMibView:
      return true;
    default:
      return false;
  }
}

void RequireSameBindings(const std::vector<VarBind>& a, const std::vector<VarBind>& b) {
  Require(a.size() == b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    Require(a[i].oid == b[i].oid);
    if (RoundTrips(a[i].tag)) {
      Require(a[i].tag == b[i].tag && a[i].intValue == b[i].intValue &&
              a[i].uintValue == b[i].uintValue && a[i].bytes == b[i].bytes);
    }
    // The texts a user sees never fail, whatever the binding holds.
    (void)a[i].String();
    (void)a[i].Number();
    (void)base::WriteJson(ToJson(a[i]));  // texts may hold any octets
  }
}

// A decoded PDU written again reads back the same.
void RequirePduRoundTrip(const Pdu& p) {
  // An OID of fewer than two arcs cannot come out of the decoder, so every name writes back.
  auto again = DecodePDU(EncodePDU(p));
  Require(again.has_value());
  Require(again->type == p.type && again->requestId == p.requestId &&
          again->errorStatus == p.errorStatus && again->errorIndex == p.errorIndex &&
          again->nonRepeaters == p.nonRepeaters && again->maxRepetitions == p.maxRepetitions);
  RequireSameBindings(p.varBinds, again->varBinds);
  RequireSnmpError(ReportError(p));
  if (p.errorStatus != 0) {
    (void)StatusError{.status = p.errorStatus, .index = p.errorIndex}.Error();
  }
}

void ReadPduAt(ByteView data) {
  if (auto p = DecodePDU(data)) {
    RequirePduRoundTrip(*p);
  } else {
    RequireSnmpError(p.error());
  }
}

const USMConfig& FuzzUser(std::string_view priv) {
  static const USMConfig kDes{.userName = "fuzz",
                              .securityLevel = "authPriv",
                              .authProtocol = "SHA",
                              .privProtocol = "DES"};
  static const USMConfig kAes{.userName = "fuzz",
                              .securityLevel = "authPriv",
                              .authProtocol = "MD5",
                              .privProtocol = "AES"};
  return priv == "DES" ? kDes : kAes;
}

}  // namespace

void ReadBer(ByteView data) {
  const Bytes input(data.begin(), data.end());  // exactly the input's size, so overreads show

  if (auto len = DecodeLength(input)) {
    Require(len->used >= 1 && len->used <= 5 && len->used <= input.size());
  } else {
    RequireSnmpError(len.error());
  }

  if (auto el = DecodeElement(input)) {
    Require(el->consumed <= input.size());
    Bytes again;
    AppendElement(again, el->tag, el->content);
    auto back = DecodeElement(again);
    Require(back.has_value() && back->tag == el->tag && back->consumed == again.size() &&
            std::equal(back->content.begin(), back->content.end(), el->content.begin(),
                       el->content.end()));
  } else {
    RequireSnmpError(el.error());
  }

  const std::int64_t s = ReadSigned(input);
  Require(ReadSigned(EncodeInteger(s)) == s);
  const std::uint64_t u = ReadUnsigned(input);
  Require(ReadUnsigned(EncodeUnsigned(u)) == u);

  if (auto oid = DecodeOID(input)) {
    Require(oid->arcs.size() >= 2);
    auto back = DecodeOID(EncodeOID(*oid));
    Require(back.has_value() && *back == *oid);
    auto parsed = ParseOID(oid->String());
    Require(parsed.has_value() && *parsed == *oid);
  } else {
    RequireSnmpError(oid.error());
  }

  const std::string_view text = AsText(input);
  if (auto oid = ParseOID(text)) {
    auto again = ParseOID(oid->String());
    Require(again.has_value() && *again == *oid);
    Require(CanonicalOID(text) == oid->String());
  } else {
    RequireSnmpError(oid.error());
  }
}

void ReadPdus(ByteView data) {
  const Bytes input(data.begin(), data.end());

  if (auto vb = DecodeVarBind(input)) {
    auto again = DecodeVarBind(EncodeVarBind(*vb));
    Require(again.has_value());
    RequireSameBindings({*vb}, {*again});
  } else {
    RequireSnmpError(vb.error());
  }

  ReadPduAt(input);

  if (auto trap = DecodeTrapV1(input)) {
    (void)GenericTrapName(trap->genericTrap);
    for (const VarBind& vb : trap->varBinds) (void)vb.String();
  } else {
    RequireSnmpError(trap.error());
  }

  if (auto msg = DecodeCommunityMessage(input)) {
    Require(msg->pdu.size() <= input.size());
    ReadPduAt(msg->pdu);
    if (auto trap = DecodeTrapV1(msg->pdu); !trap) RequireSnmpError(trap.error());
    const Bytes written = EncodeCommunityMessage(msg->version, msg->community, msg->pdu);
    auto again = DecodeCommunityMessage(written);
    Require(again.has_value() && again->version == msg->version &&
            again->community == msg->community &&
            std::equal(again->pdu.begin(), again->pdu.end(), msg->pdu.begin(), msg->pdu.end()));
  } else {
    RequireSnmpError(msg.error());
  }
}

void ReadV3(ByteView data) {
  const Bytes input(data.begin(), data.end());

  if (auto params = DecodeUSMParams(input)) {
    auto again = DecodeUSMParams(EncodeUSMParams(*params));
    Require(again.has_value() && again->engineID == params->engineID &&
            again->boots == params->boots && again->time == params->time &&
            again->userName == params->userName && again->authParams == params->authParams &&
            again->privParams == params->privParams);
  } else {
    RequireSnmpError(params.error());
  }

  auto msg = ParseV3Message(input);
  if (!msg) {
    RequireSnmpError(msg.error());
  } else {
    const UsmParams& p = msg->params;
    // The recorded place holds the authentication parameters.
    Require(msg->authOffset <= input.size() &&
            input.size() - msg->authOffset >= p.authParams.size() &&
            std::equal(p.authParams.begin(), p.authParams.end(),
                       input.begin() + static_cast<std::ptrdiff_t>(msg->authOffset)));
    const Bytes key(20, 0x5A);
    for (std::string_view priv : {"DES", "AES"}) {
      const USMConfig& user = FuzzUser(priv);
      // A forged code is refused, never accepted and never out of bounds.
      auto st = VerifyAuth(key, input, p.authParams, msg->authOffset, user);
      if (!st) RequireSnmpError(st.error());
      Bytes scoped = msg->data;
      if (msg->encrypted) {
        auto plain = DecryptScopedPDU(key, msg->data, user, p);
        if (!plain) {
          const std::string_view text = plain.error().Message();
          Require(text.starts_with("snmp: ") || text.starts_with("crypto: "));
          continue;
        }
        scoped = std::move(*plain);
      }
      if (auto sp = ParseScopedPDU(scoped)) {
        ReadPduAt(sp->pdu);
      } else {
        RequireSnmpError(sp.error());
      }
    }
  }

  if (auto sp = ParseScopedPDU(input)) {
    Require(sp->pdu.size() <= input.size());
  } else {
    RequireSnmpError(sp.error());
  }
}

void ReadEverything(ByteView data) {
  ReadBer(data);
  ReadPdus(data);
  ReadV3(data);
}

std::vector<Bytes> SeedCorpus() {
  auto oid = [](std::string_view text) { return *ParseOID(text); };
  const std::vector<VarBind> values = {
      {.oid = oid(".1.3.6.1.2.1.1.1.0"), .tag = kTagOctetString, .str = "a device"},
      {.oid = oid(".1.3.6.1.2.1.1.2.0"), .tag = kTagObjectId, .str = ".1.3.6.1.4.1.8072.3.2.10"},
      {.oid = oid(".1.3.6.1.2.1.1.3.0"), .tag = kTagTimeTicks, .uintValue = 123456},
      {.oid = oid(".1.3.6.1.2.1.1.7.0"), .tag = kTagInteger, .intValue = -72},
      {.oid = oid(".1.3.6.1.2.1.4.20.1.1.127.0.0.1"),
       .tag = kTagIpAddress,
       .bytes = {127, 0, 0, 1}},
      {.oid = oid(".1.3.6.1.2.1.2.2.1.10.1"), .tag = kTagCounter32, .uintValue = 4294967295u},
      {.oid = oid(".1.3.6.1.2.1.2.2.1.5.1"), .tag = kTagGauge32, .uintValue = 1000000000},
      {.oid = oid(".1.3.6.1.2.1.31.1.1.1.6.1"),
       .tag = kTagCounter64,
       .uintValue = 0xFFFFFFFFFFFFFFFFu},
      {.oid = oid(".1.3.6.1.2.1.1.8.0"), .tag = kTagNull},
      {.oid = oid(".1.3.6.1.2.1.1.99.0"), .tag = kTagNoSuchObject},
      {.oid = oid(".1.3.6.1.2.1.1.9.1.2.99"), .tag = kTagNoSuchInstance},
      {.oid = oid(".2.100.3"), .tag = kTagEndOfMibView},
  };
  const std::vector<VarBind> names = {{.oid = oid(".1.3.6.1.2.1.1.3.0")}};
  std::vector<Bytes> seeds;
  const Bytes get = EncodePDU(kGetRequest, 1, 0, 0, 0, 0, names);
  seeds.push_back(EncodeCommunityMessage(kVersion2c, "public", get));
  seeds.push_back(EncodeCommunityMessage(
      kVersion2c, "public", EncodePDU(kGetBulkRequest, 0x14EC2814, 0, 0, 0, 25, names)));
  const Bytes response = EncodePDU(kResponse, -7, 0, 0, 0, 0, values);
  seeds.push_back(EncodeCommunityMessage(kVersion2c, "private", response));
  seeds.push_back(
      EncodeCommunityMessage(kVersion1, "public", EncodePDU(kResponse, 3, 2, 1, 0, 0, names)));
  // A version 1 trap: enterprise, agent address, generic 6, specific 12, time stamp, bindings.
  Bytes trap;
  AppendElement(trap, kTagObjectId, EncodeOID(oid(".1.3.6.1.4.1.8072.2.3")));
  AppendElement(trap, kTagIpAddress, Bytes{192, 168, 1, 10});
  AppendElement(trap, kTagInteger, EncodeInteger(6));
  AppendElement(trap, kTagInteger, EncodeInteger(12));
  AppendElement(trap, kTagTimeTicks, EncodeUnsigned(4711));
  Bytes list;
  for (const VarBind& vb : values) {
    const Bytes one = EncodeVarBind(vb);
    list.insert(list.end(), one.begin(), one.end());
  }
  AppendElement(trap, kTagSequence, list);
  Bytes trapPdu;
  AppendElement(trapPdu, kTrapV1, trap);
  seeds.push_back(EncodeCommunityMessage(kVersion1, "public", trapPdu));

  // Version 3: discovery, authNoPriv, authPriv with DES and AES, and a Report.
  const Bytes engine = {0x80, 0x00, 0x1F, 0x88, 0x80, 0x01, 0x02, 0x03, 0x04};
  const Bytes key(20, 0x5A);
  USMConfig user{.userName = "fuzz", .securityLevel = "noAuthNoPriv"};
  const Bytes emptyGet = EncodePDU(kGetRequest, 9, 0, 0, 0, 0, {});
  seeds.push_back(*BuildV3Message(1, kMaxMessageSize, {}, {}, true, user, {},
                                  BuildScopedPDU({}, "", emptyGet)));
  const UsmParams params{.engineID = engine, .boots = 3, .time = 1200, .userName = "fuzz"};
  const Bytes scoped = BuildScopedPDU(engine, "", get);
  user.securityLevel = "authNoPriv";
  seeds.push_back(*BuildV3Message(2, kMaxMessageSize, key, {}, true, user, params, scoped));
  for (std::string_view priv : {"DES", "AES"}) {
    seeds.push_back(*BuildV3Message(3, kMaxMessageSize, key, key, true, FuzzUser(priv), params,
                                    BuildScopedPDU(engine, "ctx", response)));
  }
  const std::vector<VarBind> report = {
      {.oid = oid(".1.3.6.1.6.3.15.1.1.4.0"), .tag = kTagCounter32, .uintValue = 1}};
  user.securityLevel = "noAuthNoPriv";
  seeds.push_back(
      *BuildV3Message(1, kMaxMessageSize, {}, {}, false, user, params,
                      BuildScopedPDU(engine, "", EncodePDU(kReport, 9, 0, 0, 0, 0, report))));
  seeds.push_back(Bytes{});
  return seeds;
}

}  // namespace tarveloquin::protocols::snmp::fuzz
