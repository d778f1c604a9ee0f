#include "protocols/snmp/pdu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

struct NamedTag {
  std::uint8_t tag;
  std::string_view name;
};

constexpr NamedTag kValueTypeNames[] = {
    {kTagInteger, "integer"},
    {kTagOctetString, "octet-string"},
    {kTagNull, "null"},
    {kTagObjectId, "oid"},
    {kTagIpAddress, "ip-address"},
    {kTagCounter32, "counter32"},
    {kTagGauge32, "gauge32"},
    {kTagTimeTicks, "timeticks"},
    {kTagOpaque, "opaque"},
    {kTagCounter64, "counter64"},
    {kTagNoSuchObject, "noSuchObject"},
    {kTagNoSuchInstance, "noSuchInstance"},
    {kTagEndOfMibView, "endOfMibView"},
};

constexpr std::array<std::string_view, 19> kErrorStatusNames = {
    "noError",
    "tooBig",
    "noSuchName",
    "badValue",
    "readOnly",
    "genErr",
    "noAccess",
    "wrongType",
    "wrongLength",
    "wrongEncoding",
    "wrongValue",
    "noCreation",
    "inconsistentValue",
    "resourceUnavailable",
    "commitFailed",
    "undoFailed",
    "authorizationError",
    "notWritable",
    "inconsistentName",
};

constexpr std::array<std::string_view, 7> kGenericTrapNames = {
    "coldStart",       "warmStart",          "linkDown", "linkUp", "authenticationFailure",
    "egpNeighborLoss", "enterpriseSpecific",
};

bool IsUnsignedTag(std::uint8_t tag) {
  return tag == kTagCounter32 || tag == kTagGauge32 || tag == kTagTimeTicks || tag == kTagCounter64;
}

// The bindings in the content of a binding list, one after the other until it is used up.
base::Result<std::vector<VarBind>> DecodeVarBindList(ByteView content) {
  std::vector<VarBind> out;
  while (!content.empty()) {
    std::size_t used = 0;
    auto vb = DecodeVarBind(content, &used);
    if (!vb) return base::Fail(vb.error());
    out.push_back(std::move(*vb));
    content = content.subspan(used);
  }
  return out;
}

// Reads the next element of `rest` and moves past it.
base::Result<Element> NextElement(ByteView& rest) {
  auto el = DecodeElement(rest);
  if (el) rest = rest.subspan(el->consumed);
  return el;
}

}  // namespace

std::string ValueTypeName(std::uint8_t tag) {
  for (const auto& [t, name] : kValueTypeNames) {
    if (t == tag) return std::string(name);
  }
  return fmt::format("tag-0x{:02X}", tag);
}

std::string ErrorStatusName(std::int64_t status) {
  if (status >= 0 && status < static_cast<std::int64_t>(kErrorStatusNames.size())) {
    return std::string(kErrorStatusNames[static_cast<std::size_t>(status)]);
  }
  return fmt::format("status-{}", status);
}

std::string_view GenericTrapName(std::int64_t genericTrap) {
  if (genericTrap >= 0 && genericTrap < static_cast<std::int64_t>(kGenericTrapNames.size())) {
    return kGenericTrapNames[static_cast<std::size_t>(genericTrap)];
  }
  return {};
}

bool VarBind::IsException() const {
  return tag == kTagNoSuchObject || tag == kTagNoSuchInstance || tag == kTagEndOfMibView;
}

std::pair<double, bool> VarBind::Number() const {
  if (type == "integer") return {static_cast<double>(intValue), true};
  if (type == "counter32" || type == "gauge32" || type == "timeticks" || type == "counter64") {
    return {static_cast<double>(uintValue), true};
  }
  return {0, false};
}

std::string VarBind::String() const {
  if (type == "octet-string" || type == "oid" || type == "ip-address") return str;
  if (type == "null") return "null";
  if (auto [n, ok] = Number(); ok) return base::FormatV(n);
  return type;
}

base::Json ToJson(const VarBind& binding) {
  base::Json arcs = base::Json::array();
  for (std::uint32_t arc : binding.oid.arcs) arcs.push_back(arc);
  base::Json out = base::Json::object();
  out["oid"] = std::move(arcs);
  out["type"] = binding.type;
  if (binding.intValue != 0) out["int"] = binding.intValue;
  if (binding.uintValue != 0) out["uint"] = binding.uintValue;
  if (!binding.str.empty()) out["string"] = binding.str;
  return out;
}

std::string StatusError::Error() const {
  const std::string name = ErrorStatusName(status);
  if (oid)
    return fmt::format("snmp: agent returned {} at index {} ({})", name, index, oid->String());
  return fmt::format("snmp: agent returned {} at index {}", name, index);
}

base::Error ToError(const StatusError& err) { return base::Error(err.Error(), &kAgentStatus); }

Bytes EncodeVarBind(const VarBind& binding) {
  Bytes value;
  const auto putNull = [&value] { value = {kTagNull, 0x00}; };
  switch (binding.tag) {
    case kTagInteger:
      AppendElement(value, kTagInteger, EncodeInteger(binding.intValue));
      break;
    case kTagOctetString:
      AppendElement(value, kTagOctetString,
                    binding.bytes.empty() ? AsBytes(binding.str) : ByteView(binding.bytes));
      break;
    case kTagObjectId:
      if (auto oid = ParseOID(binding.str)) {
        AppendElement(value, kTagObjectId, EncodeOID(*oid));
      } else {
        putNull();
      }
      break;
    case kTagIpAddress: {
      std::uint8_t quad[4] = {0, 0, 0, 0};
      std::copy_n(binding.bytes.begin(), std::min<std::size_t>(4, binding.bytes.size()), quad);
      AppendElement(value, kTagIpAddress, quad);
      break;
    }
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagCounter64:
      AppendElement(value, binding.tag, EncodeUnsigned(binding.uintValue));
      break;
    case kTagNoSuchObject:
    case kTagNoSuchInstance:
    case kTagEndOfMibView:
      value = {binding.tag, 0x00};
      break;
    default:  // unset, NULL, Opaque and every tag without a written form
      putNull();
      break;
  }
  Bytes content;
  AppendElement(content, kTagObjectId, EncodeOID(binding.oid));
  content.insert(content.end(), value.begin(), value.end());
  Bytes out;
  out.reserve(content.size() + 4);
  AppendElement(out, kTagSequence, content);
  return out;
}

base::Result<VarBind> DecodeVarBind(ByteView data, std::size_t* consumed) {
  auto seq = DecodeElement(data);
  if (!seq) return base::Fail(seq.error());
  if (seq->tag != kTagSequence) {
    return base::Failf("snmp: varbind is not a SEQUENCE (tag 0x{:02X})", seq->tag);
  }
  ByteView rest = seq->content;
  auto name = NextElement(rest);
  if (!name) return base::Fail(name.error());
  if (name->tag != kTagObjectId) {
    return base::Failf("snmp: varbind name is not an OID (tag 0x{:02X})", name->tag);
  }
  auto oid = DecodeOID(name->content);
  if (!oid) return base::Fail(oid.error());
  auto value = DecodeElement(rest);
  if (!value) return base::Fail(value.error());

  VarBind vb{.oid = std::move(*oid), .tag = value->tag, .type = ValueTypeName(value->tag)};
  const ByteView c = value->content;
  switch (value->tag) {
    case kTagInteger:
      vb.intValue = ReadSigned(c);
      break;
    case kTagOctetString:
    case kTagOpaque:
      vb.bytes.assign(c.begin(), c.end());
      vb.str.assign(AsText(c));
      break;
    case kTagObjectId: {
      auto v = DecodeOID(c);
      if (!v) return base::Fail(v.error());
      vb.str = v->String();
      break;
    }
    case kTagIpAddress:
      vb.bytes.assign(c.begin(), c.end());
      if (c.size() == 4) vb.str = fmt::format("{}.{}.{}.{}", c[0], c[1], c[2], c[3]);
      break;
    default:
      if (IsUnsignedTag(value->tag)) vb.uintValue = ReadUnsigned(c);
      break;
  }
  if (consumed != nullptr) *consumed = seq->consumed;
  return vb;
}

Bytes EncodePDU(std::uint8_t type, std::int32_t requestId, std::int64_t errorStatus,
                std::int64_t errorIndex, std::int64_t nonRepeaters, std::int64_t maxRepetitions,
                const std::vector<VarBind>& bindings) {
  const bool bulk = type == kGetBulkRequest;
  Bytes list;
  for (const VarBind& vb : bindings) {
    const Bytes one = EncodeVarBind(vb);
    list.insert(list.end(), one.begin(), one.end());
  }
  Bytes content;
  content.reserve(list.size() + 24);
  AppendElement(content, kTagInteger, EncodeInteger(requestId));
  AppendElement(content, kTagInteger, EncodeInteger(bulk ? nonRepeaters : errorStatus));
  AppendElement(content, kTagInteger, EncodeInteger(bulk ? maxRepetitions : errorIndex));
  AppendElement(content, kTagSequence, list);
  Bytes out;
  out.reserve(content.size() + 6);
  AppendElement(out, type, content);
  return out;
}

base::Result<Pdu> DecodePDU(ByteView data) {
  auto outer = DecodeElement(data);
  if (!outer) return base::Fail(outer.error());
  Pdu pdu{.type = outer->tag};
  ByteView rest = outer->content;
  auto id = NextElement(rest);
  if (!id) return base::Fail(id.error());
  auto first = NextElement(rest);
  if (!first) return base::Fail(first.error());
  auto second = NextElement(rest);
  if (!second) return base::Fail(second.error());
  pdu.requestId = static_cast<std::int32_t>(ReadSigned(id->content));
  if (pdu.type == kGetBulkRequest) {
    pdu.nonRepeaters = ReadSigned(first->content);
    pdu.maxRepetitions = ReadSigned(second->content);
  } else {
    pdu.errorStatus = ReadSigned(first->content);
    pdu.errorIndex = ReadSigned(second->content);
  }
  auto list = DecodeElement(rest);
  if (!list) return base::Fail(list.error());
  if (list->tag != kTagSequence) return base::Fail("snmp: varbind list is not a SEQUENCE");
  auto bindings = DecodeVarBindList(list->content);
  if (!bindings) return base::Fail(bindings.error());
  pdu.varBinds = std::move(*bindings);
  return pdu;
}

base::Result<TrapV1> DecodeTrapV1(ByteView data) {
  auto outer = DecodeElement(data);
  if (!outer) return base::Fail(outer.error());
  if (outer->tag != kTrapV1) {
    return base::Failf("snmp: not a v1 Trap-PDU (tag 0x{:02X})", outer->tag);
  }
  ByteView rest = outer->content;
  Element fields[6];
  for (Element& f : fields) {
    auto el = NextElement(rest);
    if (!el) return base::Fail(el.error());
    f = *el;
  }
  auto enterprise = DecodeOID(fields[0].content);
  if (!enterprise) return base::Fail(enterprise.error());
  auto bindings = DecodeVarBindList(fields[5].content);
  if (!bindings) return base::Fail(bindings.error());
  return TrapV1{.enterprise = std::move(*enterprise),
                .agentAddr = Bytes(fields[1].content.begin(), fields[1].content.end()),
                .genericTrap = ReadSigned(fields[2].content),
                .specificTrap = ReadSigned(fields[3].content),
                .timeStamp = ReadUnsigned(fields[4].content),
                .varBinds = std::move(*bindings)};
}

Bytes EncodeCommunityMessage(std::int64_t version, std::string_view community, ByteView pdu) {
  Bytes content;
  content.reserve(pdu.size() + community.size() + 8);
  AppendElement(content, kTagInteger, EncodeInteger(version));
  AppendElement(content, kTagOctetString, AsBytes(community));
  content.insert(content.end(), pdu.begin(), pdu.end());
  Bytes out;
  out.reserve(content.size() + 6);
  AppendElement(out, kTagSequence, content);
  return out;
}

base::Result<CommunityMessage> DecodeCommunityMessage(ByteView datagram) {
  auto outer = DecodeElement(datagram);
  if (!outer) return base::Fail(outer.error());
  if (outer->tag != kTagSequence) return base::Fail("snmp: message is not a SEQUENCE");
  ByteView rest = outer->content;
  auto version = NextElement(rest);
  if (!version) return base::Fail(version.error());
  auto community = NextElement(rest);
  if (!community) return base::Fail(community.error());
  return CommunityMessage{.version = ReadSigned(version->content),
                          .community = std::string(AsText(community->content)),
                          .pdu = rest};
}

}  // namespace tarveloquin::protocols::snmp
