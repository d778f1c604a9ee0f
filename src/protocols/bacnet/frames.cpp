#include "protocols/bacnet/frames.hpp"

#include "base/text.hpp"
#include "protocols/bacnet/tags.hpp"

namespace tarveloquin::protocols::bacnet {
namespace {

constexpr std::size_t kBvlcHeaderSize = 4;
constexpr std::size_t kForwardedSourceSize = 6;  // IPv4 address and UDP port
constexpr std::uint8_t kSegmentedBit = 0x08;

// An APDU whose failure carries only its type.
APDU FailedAPDU(std::uint8_t type, base::Error err) {
  APDU out;
  out.pduType = type;
  out.error = std::move(err);
  return out;
}

}  // namespace

base::Result<ByteView> UnwrapBVLC(ByteView datagram) {
  Reader r(datagram);
  const auto type = r.U8();
  const auto function = r.U8();
  const auto length = r.U16();
  if (!length) return base::Fail("bacnet: datagram shorter than a BVLC header");
  if (*type != kBvlcType)
    return base::Failf("bacnet: not a BACnet/IP datagram (type 0x{:02X})", *type);
  if (*length < kBvlcHeaderSize) {
    return base::Failf("bacnet: BVLC length {} is shorter than its header", *length);
  }
  if (*length > datagram.size()) {
    return base::Failf("bacnet: BVLC declares {} bytes, {} received", *length, datagram.size());
  }
  Reader payload(datagram.subspan(kBvlcHeaderSize, *length - kBvlcHeaderSize));
  switch (*function) {
    case kBvlcResult: {
      const auto code = payload.U16();
      if (!code || *code == 0) return ByteView{};
      return base::Failf("bacnet: BVLC result code 0x{:04X}", *code);
    }
    case kForwardedNpdu:
      if (!payload.Skip(kForwardedSourceSize))
        return base::Fail("bacnet: truncated forwarded NPDU");
      return SkipNPDU(payload.Rest());
    case kOriginalUnicast:
    case kOriginalBroadcast:
      return SkipNPDU(payload.Rest());
    default:
      return base::Failf("bacnet: unsupported BVLC function 0x{:02X}", *function);
  }
}

base::Result<ByteView> SkipNPDU(ByteView data) {
  Reader r(data);
  const auto version = r.U8();
  const auto control = r.U8();
  if (!control) return base::Fail("bacnet: truncated NPDU");
  if (*version != 1) return base::Failf("bacnet: unexpected NPDU version {}", *version);
  const bool destination = (*control & kNpduDestination) != 0;
  // An address that runs past the end is reported after the checks of what follows it, so a
  // truncated source specifier or a network-layer message is named as such.
  bool ranPast = false;
  if (destination) {
    const bool net = r.Skip(2);
    const auto dlen = r.U8();
    if (!net || !dlen) return base::Fail("bacnet: truncated NPDU destination");
    ranPast = !r.Skip(*dlen);
  }
  if ((*control & kNpduSource) != 0) {
    const bool net = !ranPast && r.Skip(2);
    const auto slen = net ? r.U8() : std::nullopt;
    if (!slen) return base::Fail("bacnet: truncated NPDU source");
    ranPast = !r.Skip(*slen);
  }
  if ((*control & kNpduNetworkMessage) != 0) {
    return base::Fail("bacnet: received a network-layer message, not an APDU");
  }
  if (destination && !ranPast) ranPast = !r.Skip(1);  // the hop count
  if (ranPast) return base::Fail("bacnet: NPDU header ran past the datagram");
  return r.Rest();
}

Bytes ParseMAC(std::string_view text) {
  Bytes out;
  std::uint8_t octet = 0;
  bool digits = false;
  for (char c : text) {
    const int d = base::HexDigit(c);
    if (d >= 0) {
      octet = static_cast<std::uint8_t>(octet << 4 | d);
      digits = true;
    } else if (digits) {
      out.push_back(octet);
      octet = 0;
      digits = false;
    }
  }
  if (digits) out.push_back(octet);
  return out;
}

APDU ParseAPDU(ByteView apdu) {
  Reader r(apdu);
  const auto first = r.U8();
  const auto second = r.U8();
  if (!second) return FailedAPDU(0, base::Error("bacnet: APDU too short"));
  const auto type = static_cast<std::uint8_t>(*first >> 4);
  APDU out;
  out.pduType = type;
  switch (type) {
    case kUnconfirmedRequest:
      out.service = *second;
      out.data = r.Rest();
      return out;
    case kSimpleAck: {
      const auto service = r.U8();
      if (!service) return FailedAPDU(type, base::Error("bacnet: truncated SimpleACK"));
      out.invokeId = *second;
      out.service = *service;
      return out;
    }
    case kComplexAck: {
      const auto service = r.U8();
      if (!service) return FailedAPDU(type, base::Error("bacnet: truncated ComplexACK"));
      if ((*first & kSegmentedBit) != 0) {
        return FailedAPDU(type, base::Error("bacnet: segmented responses are not supported by this "
                                            "client; read fewer properties per request, or a "
                                            "smaller array slice"));
      }
      out.invokeId = *second;
      out.service = *service;
      out.data = r.Rest();
      return out;
    }
    case kErrorPdu: {
      const auto service = r.U8();
      if (!service || r.Remaining() == 0) {
        return FailedAPDU(type, base::Error("bacnet: truncated Error-PDU"));
      }
      out.invokeId = *second;
      out.service = *service;
      auto err = ParseErrorPDU(r.Rest());
      if (err) {
        out.deviceError = *err;
        out.error = err->ToError();
      } else {
        out.error = std::move(err.error());
      }
      return out;
    }
    case kRejectPdu: {
      const auto reason = r.U8();
      if (!reason) return FailedAPDU(type, base::Error("bacnet: truncated Reject-PDU"));
      out.invokeId = *second;
      out.error =
          base::Errorf("bacnet: device rejected the request: {}", RejectReasonName(*reason));
      return out;
    }
    case kAbortPdu: {
      // Bit 0 of the first octet (sent by the server) does not matter here.
      const auto reason = r.U8();
      if (!reason) return FailedAPDU(type, base::Error("bacnet: truncated Abort-PDU"));
      out.invokeId = *second;
      out.error = base::Errorf("bacnet: device aborted the request: {}", AbortReasonName(*reason));
      return out;
    }
    default:
      return FailedAPDU(type, base::Errorf("bacnet: unexpected PDU type {}", type));
  }
}

base::Result<APIError> ParseErrorPDU(ByteView data) {
  Value errorClass;
  const auto used = DecodeValue(data, errorClass);
  if (!used) {
    return base::Fail(
        base::Wrapf(std::move(used.error()),
                    "bacnet: device returned an error whose class could not be parsed"));
  }
  Value code;
  if (auto r = DecodeValue(data.subspan(*used), code); !r) {
    return base::Fail(base::Wrapf(
        std::move(r.error()), "bacnet: device returned an error whose code could not be parsed"));
  }
  return APIError{errorClass.uintValue, code.uintValue};
}

}  // namespace tarveloquin::protocols::bacnet
