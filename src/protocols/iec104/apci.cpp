#include "protocols/iec104/apci.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

void PutSeq(Bytes& out, std::uint16_t n) {
  out.push_back(static_cast<std::uint8_t>((n << 1) & 0xFF));
  out.push_back(static_cast<std::uint8_t>((n >> 7) & 0xFF));
}

}  // namespace

Bytes EncodeI(std::uint16_t ns, std::uint16_t nr, ByteView asdu) {
  Bytes out;
  out.reserve(6 + asdu.size());
  out.push_back(kStartByte);
  out.push_back(static_cast<std::uint8_t>(4 + asdu.size()));
  PutSeq(out, ns);
  PutSeq(out, nr);
  out.insert(out.end(), asdu.begin(), asdu.end());
  return out;
}

Bytes EncodeS(std::uint16_t nr) {
  Bytes out{kStartByte, 0x04, 0x01, 0x00};
  PutSeq(out, nr);
  return out;
}

Bytes EncodeU(std::uint8_t function) { return {kStartByte, 0x04, function, 0x00, 0x00, 0x00}; }

base::Result<std::size_t> CheckApduHeader(std::uint8_t start, std::uint8_t length) {
  if (start != kStartByte) return base::Failf("iec104: bad start byte 0x{:02X}", start);
  if (length < kMinApduLength || length > kMaxApduLength) {
    return base::Failf("iec104: bad APDU length {}", length);
  }
  return std::size_t{length};
}

base::Result<APDU> DecodeAPDU(ByteView body) {
  if (body.size() < 4) return base::Fail("iec104: APDU shorter than its control field");
  APDU a;
  const auto seq = [&](int lo) {
    return static_cast<std::uint16_t>((body[lo + 1] << 7) | (body[lo] >> 1));
  };
  if ((body[0] & 0x01) == 0) {
    a.kind = FrameKind::kI;
    a.ns = seq(0);
    a.nr = seq(2);
    a.asdu = body.subspan(4);
  } else if ((body[0] & 0x03) == 0x01) {
    a.kind = FrameKind::kS;
    a.nr = seq(2);
  } else {
    a.kind = FrameKind::kU;
    a.function = body[0];
  }
  return a;
}

}  // namespace tarveloquin::protocols::iec104
