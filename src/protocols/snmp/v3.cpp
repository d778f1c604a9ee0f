#include "protocols/snmp/v3.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarveloquin::protocols::snmp {
namespace {

struct ReportReasonEntry {
  std::string_view oid;
  std::string_view text;
};

constexpr ReportReasonEntry kReportReasons[] = {
    {".1.3.6.1.6.3.15.1.1.1.0", "unsupported security level"},
    {".1.3.6.1.6.3.15.1.1.2.0", "not in time window (the agent's clock and ours disagree)"},
    {".1.3.6.1.6.3.15.1.1.3.0", "unknown user name"},
    {".1.3.6.1.6.3.15.1.1.4.0", "unknown engine id (discovery required)"},
    {".1.3.6.1.6.3.15.1.1.5.0", "wrong digest (authentication failed — check authPassword)"},
    {".1.3.6.1.6.3.15.1.1.6.0", "decryption error (check privPassword and privacy protocol)"},
};

Bytes WrapElement(std::uint8_t tag, ByteView content) {
  Bytes out;
  out.reserve(content.size() + HeaderSize(content.size()));
  AppendElement(out, tag, content);
  return out;
}

void AppendInteger(Bytes& out, std::int64_t v) {
  AppendElement(out, kTagInteger, EncodeInteger(v));
}

// The msgSecurityParameters element; `authOffset` gets where the authentication parameters'
// content starts within it.
Bytes EncodeUSMParamsAt(const UsmParams& params, std::size_t& authOffset) {
  Bytes seq;
  AppendElement(seq, kTagOctetString, params.engineID);
  AppendInteger(seq, params.boots);
  AppendInteger(seq, params.time);
  AppendElement(seq, kTagOctetString, AsBytes(params.userName));
  authOffset = seq.size() + HeaderSize(params.authParams.size());
  AppendElement(seq, kTagOctetString, params.authParams);
  AppendElement(seq, kTagOctetString, params.privParams);
  const Bytes wrapped = WrapElement(kTagSequence, seq);
  authOffset += HeaderSize(seq.size()) + HeaderSize(wrapped.size());
  return WrapElement(kTagOctetString, wrapped);
}

base::Result<Element> TakeElement(ByteView& rest) {
  auto el = DecodeElement(rest);
  if (el) rest = rest.subspan(el->consumed);
  return el;
}

// The security parameters and a view of the authentication parameters' content in the input.
struct DecodedUsm {
  UsmParams params;
  ByteView authField;
  std::size_t consumed = 0;  // the whole msgSecurityParameters element
};

base::Result<DecodedUsm> DecodeUsmAt(ByteView data) {
  auto outer = DecodeElement(data);
  if (!outer) return base::Fail(outer.error());
  auto seq = DecodeElement(outer->content);
  if (!seq) return base::Fail(seq.error());
  if (seq->tag != kTagSequence) return base::Fail("snmp: msgSecurityParameters is not a SEQUENCE");
  ByteView rest = seq->content;
  Element f[6];
  for (Element& e : f) {
    auto el = TakeElement(rest);
    if (!el) return base::Fail(el.error());
    e = *el;
  }
  DecodedUsm out;
  out.params.engineID.assign(f[0].content.begin(), f[0].content.end());
  out.params.boots = static_cast<std::int32_t>(ReadSigned(f[1].content));
  out.params.time = static_cast<std::int32_t>(ReadSigned(f[2].content));
  out.params.userName.assign(AsText(f[3].content));
  out.params.authParams.assign(f[4].content.begin(), f[4].content.end());
  out.params.privParams.assign(f[5].content.begin(), f[5].content.end());
  out.authField = f[4].content;
  out.consumed = outer->consumed;
  return out;
}

}  // namespace

Bytes EncodeUSMParams(const UsmParams& params) {
  std::size_t unused = 0;
  return EncodeUSMParamsAt(params, unused);
}

base::Result<UsmParams> DecodeUSMParams(ByteView data) {
  auto d = DecodeUsmAt(data);
  if (!d) return base::Fail(d.error());
  return std::move(d->params);
}

Bytes BuildScopedPDU(ByteView contextEngineID, std::string_view contextName, ByteView pdu) {
  Bytes content;
  content.reserve(contextEngineID.size() + contextName.size() + pdu.size() + 8);
  AppendElement(content, kTagOctetString, contextEngineID);
  AppendElement(content, kTagOctetString, AsBytes(contextName));
  content.insert(content.end(), pdu.begin(), pdu.end());
  return WrapElement(kTagSequence, content);
}

base::Result<ScopedPdu> ParseScopedPDU(ByteView data) {
  auto seq = DecodeElement(data);
  if (!seq) return base::Fail(seq.error());
  if (seq->tag != kTagSequence) return base::Fail("snmp: scoped PDU is not a SEQUENCE");
  ByteView rest = seq->content;
  auto engine = TakeElement(rest);
  if (!engine) return base::Fail(engine.error());
  auto name = TakeElement(rest);
  if (!name) return base::Fail(name.error());
  return ScopedPdu{.contextEngineID = Bytes(engine->content.begin(), engine->content.end()),
                   .contextName = std::string(AsText(name->content)),
                   .pdu = rest};
}

base::Result<Bytes> BuildV3Message(std::int32_t msgID, std::int32_t maxSize, ByteView authKey,
                                   ByteView privKey, bool reportable, const USMConfig& user,
                                   UsmParams params, ByteView scopedPdu) {
  std::uint8_t flags = reportable ? kFlagReportable : 0;
  const std::string& level = user.securityLevel;
  Bytes msgData;
  if (level == kAuthPriv) {
    auto enc = EncryptScopedPDU(privKey, scopedPdu, user, params);
    if (!enc) return base::Fail(enc.error());
    msgData = WrapElement(kTagOctetString, enc->data);
    params.privParams = std::move(enc->salt);
    flags |= kFlagAuth | kFlagPriv;
  } else {
    msgData.assign(scopedPdu.begin(), scopedPdu.end());
    if (level == kAuthNoPriv) flags |= kFlagAuth;
  }
  const bool authenticated = (flags & kFlagAuth) != 0;
  if (authenticated) {
    params.authParams.assign(kAuthParamsSize, 0);
  } else {
    params.authParams.clear();
  }

  Bytes global;
  AppendInteger(global, msgID);
  AppendInteger(global, maxSize);
  AppendElement(global, kTagOctetString, ByteView(&flags, 1));
  AppendInteger(global, kSecurityModelUsm);

  Bytes content;
  AppendInteger(content, kVersion3);
  AppendElement(content, kTagSequence, global);
  std::size_t authOffset = 0;
  const Bytes security = EncodeUSMParamsAt(params, authOffset);
  authOffset += content.size();
  content.insert(content.end(), security.begin(), security.end());
  content.insert(content.end(), msgData.begin(), msgData.end());
  Bytes message = WrapElement(kTagSequence, content);
  authOffset += HeaderSize(content.size());
  if (!authenticated) return message;

  // The code covers the message with its own 12 octets zero, then takes their place.
  const Bytes code = AuthenticationCode(AuthHash(user), authKey, message);
  std::copy(code.begin(), code.end(), message.begin() + static_cast<std::ptrdiff_t>(authOffset));
  return message;
}

base::Result<V3Message> ParseV3Message(ByteView datagram) {
  auto outer = DecodeElement(datagram);
  if (!outer) return base::Fail(outer.error());
  ByteView rest = outer->content;
  auto version = TakeElement(rest);
  if (!version) return base::Fail(version.error());
  if (ReadSigned(version->content) != kVersion3) return base::Fail("snmp: not a v3 message");

  auto global = TakeElement(rest);
  if (!global) return base::Fail(global.error());
  ByteView g = global->content;
  Element gf[4];
  for (Element& e : gf) {
    auto el = TakeElement(g);
    if (!el) return base::Fail(el.error());
    e = *el;
  }
  V3Message msg{.msgID = static_cast<std::int32_t>(ReadSigned(gf[0].content)),
                .maxSize = static_cast<std::int32_t>(ReadSigned(gf[1].content)),
                .flags = gf[2].content.empty() ? std::uint8_t{0} : gf[2].content[0],
                .securityModel = ReadSigned(gf[3].content)};

  auto usm = DecodeUsmAt(rest);
  if (!usm) return base::Fail(usm.error());
  msg.params = std::move(usm->params);
  msg.authOffset = static_cast<std::size_t>(usm->authField.data() - datagram.data());
  rest = rest.subspan(usm->consumed);

  if ((msg.flags & kFlagPriv) != 0) {
    auto data = DecodeElement(rest);
    if (!data) return base::Fail(data.error());
    msg.data.assign(data->content.begin(), data->content.end());
    msg.encrypted = true;
  } else {
    msg.data.assign(rest.begin(), rest.end());
  }
  return msg;
}

std::string_view ReportReason(std::string_view oid) {
  for (const auto& r : kReportReasons) {
    if (r.oid == oid) return r.text;
  }
  return {};
}

base::Error ReportError(const Pdu& report) {
  for (const VarBind& vb : report.varBinds) {
    const std::string_view reason = ReportReason(vb.oid.String());
    if (!reason.empty()) {
      return base::Error(fmt::format("snmp: agent reported {}", reason), &kAgentReport);
    }
  }
  if (!report.varBinds.empty()) {
    return base::Error(
        fmt::format("snmp: agent returned a report for {}", report.varBinds[0].oid.String()),
        &kAgentReport);
  }
  return base::Error("snmp: agent returned an empty report", &kAgentReport);
}

}  // namespace tarveloquin::protocols::snmp
