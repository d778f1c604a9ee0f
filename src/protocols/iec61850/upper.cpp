#include "protocols/iec61850/upper.hpp"

#include <fmt/format.h>

namespace tarveloquin::protocols::iec61850 {
namespace {

// 1.0.9506.2.3: the MMS abstract syntax and application context.
constexpr std::uint8_t kMmsOid[] = {0x28, 0xCA, 0x22, 0x02, 0x03};
// 2.2.1.0.1: the ACSE abstract syntax.
constexpr std::uint8_t kAcseOid[] = {0x52, 0x01, 0x00, 0x01};
// 2.1.1: the BER transfer syntax.
constexpr std::uint8_t kBerOid[] = {0x51, 0x01};
// 1.1.1.999.1: the AP title on both sides.
constexpr std::uint8_t kApTitle[] = {0x29, 0x01, 0x87, 0x67, 0x01};

void AppendSpduLength(Bytes& out, std::size_t n, std::size_t oneByteBelow) {
  if (n < oneByteBelow) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

Bytes SpduParam(std::uint8_t code, ByteView value) {
  Bytes out{code};
  AppendSpduLength(out, value.size(), 255);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

struct SpduValue {
  ByteView value;
  ByteView rest;
};

base::Result<SpduValue> ReadSpduValue(ByteView in) {
  if (in.empty()) return base::Fail("session: truncated parameter");
  std::size_t length = in[0];
  std::size_t pos = 1;
  if (length == 0xFF) {
    if (in.size() < 3) return base::Fail("session: truncated long parameter");
    length = (std::size_t{in[1]} << 8) | in[2];
    pos = 3;
  }
  if (in.size() - pos < length) return base::Fail("session: parameter runs past the SPDU");
  return SpduValue{in.subspan(pos, length), in.subspan(pos + length)};
}

// Whether an invoke identifier's contents name `invoke`: longer than 8 bytes names none (only
// their last 8 bytes would count).
bool IsInvoke(ByteView contents, std::int64_t invoke) {
  return contents.size() <= 8 && DecInt(contents) == invoke;
}

Bytes Pdv(int context, ByteView pdu) {
  return Enc(0x61, Enc(0x30, Seq({EncInt(0x02, context), Enc(0xA0, pdu)})));
}

}  // namespace

Bytes SessionConnect(ByteView userData) {
  static constexpr std::uint8_t kAcceptItem[] = {0x13, 0x01, 0x00, 0x16, 0x01, 0x02};
  static constexpr std::uint8_t kRequirements[] = {0x00, 0x02};
  static constexpr std::uint8_t kSelector[] = {0x00, 0x01};
  const Bytes params =
      Seq({SpduParam(0x05, kAcceptItem), SpduParam(0x14, kRequirements), SpduParam(0x33, kSelector),
           SpduParam(0x34, kSelector), SpduParam(0xC1, userData)});
  Bytes out{0x0D};
  AppendSpduLength(out, params.size(), 255);
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

Bytes SessionData(ByteView userData) {
  Bytes out{0x01, 0x00, 0x01, 0x00};
  out.insert(out.end(), userData.begin(), userData.end());
  return out;
}

base::Result<ByteView> SessionUnwrapData(ByteView data) {
  if (data.size() >= 4 && data[0] == 0x01 && data[2] == 0x01) return data.subspan(4);
  if (!data.empty() && (data[0] == 0x09 || data[0] == 0x0A))
    return base::Fail("session: the peer finished or aborted the session");
  return base::Fail("session: expected a data transfer SPDU");
}

base::Result<ByteView> SessionUserData(ByteView spdu) {
  if (spdu.size() < 2) return base::Fail("session: short SPDU");
  const std::uint8_t id = spdu[0];
  if (id == 0x0A || id == 0x19) return base::Fail("session: the peer refused the connection");
  if (id != 0x0D && id != 0x0E) return base::Failf("session: unexpected SPDU 0x{:02X}", id);
  auto area = ReadSpduValue(spdu.subspan(1));
  if (!area) return base::Fail(std::move(area.error()));
  ByteView params = area->value;
  while (!params.empty()) {
    const std::uint8_t code = params[0];
    auto param = ReadSpduValue(params.subspan(1));
    if (!param) return base::Fail(std::move(param.error()));
    if (code == 0xC1) return param->value;
    params = param->rest;
  }
  return base::Fail("session: no user data in the SPDU");
}

Bytes PresentationConnect(ByteView aarq) {
  static constexpr std::uint8_t kSelector[] = {0x00, 0x00, 0x00, 0x01};
  const Bytes berSyntax = Enc(0x30, Enc(0x06, kBerOid));
  const Bytes contexts =
      Enc(0xA4, Seq({Enc(0x30, Seq({EncInt(0x02, kAcseContext), Enc(0x06, kAcseOid), berSyntax})),
                     Enc(0x30, Seq({EncInt(0x02, kMmsContext), Enc(0x06, kMmsOid), berSyntax}))}));
  const Bytes normal = Enc(
      0xA2, Seq({Enc(0x81, kSelector), Enc(0x82, kSelector), contexts, Pdv(kAcseContext, aarq)}));
  return Enc(0x31, Seq({Enc(0xA0, EncInt(0x80, 1)), normal}));
}

Bytes PresentationData(ByteView mmsPdu) { return Pdv(kMmsContext, mmsPdu); }

base::Result<ByteView> PresentationUserData(ByteView data, int context) {
  auto one = DecodeOne(data);
  if (!one) return base::Fail(base::Wrapf(std::move(one.error()), "presentation"));
  Tlv t = one->element;
  if (t.tag == 0x31) {
    auto normal = Child(t.value, 0xA2);
    if (!normal) return base::Fail("presentation: no normal-mode parameters");
    auto user = Child(*normal, 0x61);
    if (!user) return base::Fail("presentation: no user data");
    t = Tlv{0x61, *user};
  }
  if (t.tag != 0x61)
    return base::Failf("presentation: expected fully-encoded data, got tag 0x{:02X}", t.tag);
  for (const Tlv& pdv : DecodeAll(t.value).elements) {
    auto id = Child(pdv.value, 0x02);
    if (!id || DecInt(*id) != context) continue;
    if (auto pdu = Child(pdv.value, 0xA0)) return *pdu;
  }
  return base::Failf("presentation: no data for context {}", context);
}

Bytes AcseAssociate(ByteView initiate) {
  static constexpr std::uint8_t kVersion[] = {0x07, 0x80};
  const Bytes apTitle = Enc(0x06, kApTitle);
  const Bytes qualifier = EncInt(0x02, 12);
  const Bytes external =
      Enc(0x28, Seq({Enc(0x06, kBerOid), EncInt(0x02, kMmsContext), Enc(0xA0, initiate)}));
  return Enc(0x60, Seq({Enc(0x80, kVersion), Enc(0xA1, Enc(0x06, kMmsOid)), Enc(0xA2, apTitle),
                        Enc(0xA3, qualifier), Enc(0xA6, apTitle), Enc(0xA7, qualifier),
                        Enc(0xBE, external)}));
}

base::Result<ByteView> AcseUserInfo(ByteView data) {
  auto one = DecodeOne(data);
  if (!one) return base::Fail(base::Wrapf(std::move(one.error()), "acse"));
  const Tlv& t = one->element;
  if (t.tag == 0x61) {
    if (auto result = Child(t.value, 0xA2)) {
      if (auto value = Child(*result, 0x02); value && DecInt(*value) != 0) {
        return base::Failf("acse: the IED rejected the association (result {})", DecInt(*value));
      }
    }
  } else if (t.tag != 0x60) {
    return base::Failf("acse: expected AARQ or AARE, got tag 0x{:02X}", t.tag);
  }
  auto info = Child(t.value, 0xBE);
  if (!info) return base::Fail("acse: no user information");
  auto external = Child(*info, 0x28);
  if (!external) return base::Fail("acse: no EXTERNAL in the user information");
  auto pdu = Child(*external, 0xA0);
  if (!pdu) return base::Fail("acse: no MMS PDU in the user information");
  return *pdu;
}

Bytes InitiateRequest() {
  static constexpr std::uint8_t kDetail[] = {0x00, 0xFD, 0xE8};
  static constexpr std::uint8_t kCbb[] = {0x05, 0xF1, 0x00};
  static constexpr std::uint8_t kServices[] = {0x05, 0xEE, 0x1C, 0x00, 0x00, 0x04,
                                               0x08, 0x00, 0x00, 0x79, 0xEF, 0x18};
  const Bytes detail = Enc(0xA4, Seq({EncInt(0x80, 1), Enc(0x81, kCbb), Enc(0x82, kServices)}));
  return Enc(
      0xA8, Seq({Enc(0x80, kDetail), EncInt(0x81, 10), EncInt(0x82, 10), EncInt(0x83, 5), detail}));
}

Bytes ConcludeRequest() { return {0x8B, 0x00}; }

Bytes ConfirmedRequest(std::int64_t invoke, ByteView service) {
  return Enc(0xA0, Seq({EncInt(0x02, invoke), service}));
}

std::string ServiceError::Message() const {
  if (reject) {
    return fmt::format("iec61850: the IED rejected the request (reject class {}, code {})",
                       errorClass, code);
  }
  switch (errorClass) {
    case 1:
      return fmt::format("iec61850: the IED reports an application error (code {})", code);
    case 2:
      return fmt::format("iec61850: the IED reports a definition error (code {})", code);
    case 3:
      return "iec61850: the IED reports a resource error";
    case 4:
      return "iec61850: the IED reports a service error";
    case 7:
      return fmt::format("iec61850: the IED reports an access error (code {})", code);
    default:
      return fmt::format("iec61850: the IED reports an error (class {}, code {})", errorClass,
                         code);
  }
}

base::Error ToError(const ServiceError& e) { return base::Error(e.Message(), &kServiceError); }

base::Result<Answer> ReadAnswer(ByteView mmsPdu, std::int64_t invoke) {
  auto one = DecodeOne(mmsPdu);
  if (!one) return base::Fail(std::move(one.error()));
  const Tlv& pdu = one->element;
  switch (pdu.tag) {
    case 0x8B:
      return Answer(Concluded{});
    case 0xA1: {
      const auto all = DecodeAll(pdu.value);
      if (all.elements.size() < 2 || !IsInvoke(all.elements[0].value, invoke))
        return Answer(Skip{});
      const Tlv& service = all.elements[1];
      return Answer(ServiceAnswer{service.tag, Bytes(service.value.begin(), service.value.end())});
    }
    case 0xA2: {
      const auto id = Child(pdu.value, 0x80);
      if (!(id ? IsInvoke(*id, invoke) : invoke == 0)) return Answer(Skip{});
      ServiceError err;
      if (auto serviceError = Child(pdu.value, 0xA2)) {
        const auto outer = DecodeAll(*serviceError).elements;
        if (!outer.empty() && outer[0].tag == 0xA0) {
          const auto inner = DecodeAll(outer[0].value).elements;
          if (!inner.empty()) {
            err.errorClass = inner[0].tag & 0x1F;
            err.code = DecInt(inner[0].value);
          }
        }
      }
      return Answer(err);
    }
    case 0xA4: {
      ServiceError err{.reject = true};
      const auto all = DecodeAll(pdu.value).elements;
      if (all.size() >= 2) {
        err.errorClass = all[1].tag & 0x1F;
        err.code = DecInt(all[1].value);
      }
      return Answer(err);
    }
    default:
      return Answer(Skip{});
  }
}

}  // namespace tarveloquin::protocols::iec61850
