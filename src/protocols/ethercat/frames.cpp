#include "protocols/ethercat/frames.hpp"

#include <fmt/format.h>

namespace tarveloquin::protocols::ethercat {
namespace {

bool IsLogical(std::uint8_t cmd) { return cmd == kLRD || cmd == kLWR || cmd == kLRW; }

void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint16_t GetU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

Bytes Encode(std::span<const Datagram> datagrams) {
  Bytes out(2);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const Datagram& d = datagrams[i];
    out.push_back(d.cmd);
    out.push_back(d.idx);
    if (IsLogical(d.cmd)) {
      PutU16(out, static_cast<std::uint16_t>(d.log));
      PutU16(out, static_cast<std::uint16_t>(d.log >> 16));
    } else {
      PutU16(out, d.adp);
      PutU16(out, d.ado);
    }
    auto len = static_cast<std::uint16_t>(d.data.size() & 0x07FF);
    if (i + 1 < datagrams.size()) len |= 0x8000;
    PutU16(out, len);
    PutU16(out, 0);
    out.insert(out.end(), d.data.begin(), d.data.end());
    PutU16(out, d.wkc);
  }
  const auto header = static_cast<std::uint16_t>(0x1000 + ((out.size() - 2) & 0x07FF));
  out[0] = static_cast<std::uint8_t>(header);
  out[1] = static_cast<std::uint8_t>(header >> 8);
  return out;
}

base::Result<std::vector<Datagram>> Decode(std::span<const std::uint8_t> frame,
                                           std::vector<Datagram>* partial) {
  if (frame.size() < 2) return base::Fail("ethercat: short frame");
  const std::uint16_t header = GetU16(frame, 0);
  if (const int type = header >> 12; type != 1) {
    return base::Failf("ethercat: frame type {} is not datagrams", type);
  }
  const std::size_t total = header & 0x07FFu;
  if (frame.size() < total + 2) return base::Fail("ethercat: frame shorter than its length field");
  const auto body = frame.subspan(2, total);
  std::vector<Datagram> out;
  std::size_t at = 0;
  while (body.size() - at >= 12) {
    Datagram d;
    d.cmd = body[at];
    d.idx = body[at + 1];
    if (IsLogical(d.cmd)) {
      d.log = GetU16(body, at + 2) | static_cast<std::uint32_t>(GetU16(body, at + 4)) << 16;
    } else {
      d.adp = GetU16(body, at + 2);
      d.ado = GetU16(body, at + 4);
    }
    const std::uint16_t lenWord = GetU16(body, at + 6);
    const std::size_t n = lenWord & 0x07FFu;
    if (body.size() - at < n + 12) {
      if (partial != nullptr) *partial = std::move(out);
      return base::Fail("ethercat: datagram runs past the frame");
    }
    d.data.assign(body.begin() + static_cast<std::ptrdiff_t>(at + 10),
                  body.begin() + static_cast<std::ptrdiff_t>(at + 10 + n));
    d.wkc = GetU16(body, at + 10 + n);
    out.push_back(std::move(d));
    at += n + 12;
    if ((lenWord & 0x8000u) == 0) break;
  }
  return out;
}

std::string CmdName(std::uint8_t cmd) {
  switch (cmd) {
    case kAPRD:
      return "APRD";
    case kAPWR:
      return "APWR";
    case kFPRD:
      return "FPRD";
    case kFPWR:
      return "FPWR";
    case kBRD:
      return "BRD";
    case kBWR:
      return "BWR";
    default:
      return fmt::format("command {}", cmd);
  }
}

}  // namespace tarveloquin::protocols::ethercat
