#include "protocols/profinet/dcp.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t Get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Data as text with trailing NUL and space characters removed.
std::string TrimmedText(const Bytes& data) {
  std::string s(data.begin(), data.end());
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Dotted(const Bytes& d, std::size_t at) {
  return fmt::format("{}.{}.{}.{}", d[at], d[at + 1], d[at + 2], d[at + 3]);
}

}  // namespace

Bytes EncodeDCP(const DcpHeader& header, const std::vector<Block>& blocks, bool withQualifier) {
  Bytes body;
  for (const Block& b : blocks) {
    body.push_back(b.option);
    body.push_back(b.sub);
    const std::size_t length = b.data.size() + (withQualifier ? 2 : 0);
    Put16(body, static_cast<std::uint16_t>(length));
    if (withQualifier) Put16(body, b.info);
    body.insert(body.end(), b.data.begin(), b.data.end());
    if (length % 2 == 1) body.push_back(0);
  }
  Bytes out;
  out.reserve(12 + body.size());
  Put16(out, header.frameId);
  out.push_back(header.serviceId);
  out.push_back(header.serviceType);
  Put16(out, static_cast<std::uint16_t>(header.xid >> 16));
  Put16(out, static_cast<std::uint16_t>(header.xid));
  Put16(out, header.responseDelay);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Result<DcpFrame> DecodeDCP(ByteView payload) {
  if (payload.size() < 12) return base::Fail("profinet: short DCP frame");
  DcpFrame f;
  f.header.frameId = Get16(payload, 0);
  f.header.serviceId = payload[2];
  f.header.serviceType = payload[3];
  f.header.xid = static_cast<std::uint32_t>(Get16(payload, 4)) << 16 | Get16(payload, 6);
  f.header.responseDelay = Get16(payload, 8);
  const std::size_t dataLength = std::min<std::size_t>(Get16(payload, 10), payload.size() - 12);
  ByteView rest = payload.subspan(12, dataLength);
  const bool setRequest = f.header.serviceId == kServiceSet && f.header.serviceType != kResponseOk;
  const bool okResponse = f.header.serviceType == kResponseOk && f.header.serviceId != kServiceSet;
  while (rest.size() >= 4) {
    Block b;
    b.option = rest[0];
    b.sub = rest[1];
    const std::size_t length = std::min<std::size_t>(Get16(rest, 2), rest.size() - 4);
    ByteView data = rest.subspan(4, length);
    if (length >= 2 && b.option != 255 && (setRequest || okResponse)) {
      b.info = Get16(data, 0);
      data = data.subspan(2);
    }
    b.data.assign(data.begin(), data.end());
    rest = rest.subspan(4 + length);
    if (length % 2 == 1 && !rest.empty()) rest = rest.subspan(1);
    f.blocks.push_back(std::move(b));
  }
  return f;
}

std::optional<ByteView> DcpPayloadOf(const rawlink::Frame& frame) {
  ByteView p = frame.Payload();
  if (frame.type == kDcpType) return p;
  if (frame.type == kVlanType && p.size() > 3 && Get16(p, 2) == kDcpType) return p.subspan(4);
  return std::nullopt;
}

std::string RoleWords(std::uint8_t role) {
  static constexpr const char* kWords[] = {"device", "controller", "multidevice", "supervisor"};
  std::string out;
  for (int bit = 0; bit < 4; ++bit) {
    if ((role & (1u << bit)) == 0) continue;
    if (!out.empty()) out += ',';
    out += kWords[bit];
  }
  return out.empty() ? "none" : out;
}

Device DeviceFromBlocks(ByteView source, const std::vector<Block>& blocks) {
  Device d;
  d.mac = rawlink::MacString(source);
  for (const Block& b : blocks) {
    const Bytes& data = b.data;
    if (b.option == 1 && b.sub == 2) {
      if (data.size() < 12) continue;
      d.ip = Dotted(data, 0);
      d.mask = Dotted(data, 4);
      d.gateway = Dotted(data, 8);
      d.ipSet = (b.info & 0x0001) != 0;
      d.ipConflict = (b.info & 0x0080) != 0;
    } else if (b.option == 2) {
      switch (b.sub) {
        case 1:
          d.vendor = TrimmedText(data);
          break;
        case 2:
          d.station = TrimmedText(data);
          d.notYetNamed = d.station.empty();
          break;
        case 3:
          if (data.size() < 4) break;
          d.vendorId = Get16(data, 0);
          d.deviceId = Get16(data, 2);
          break;
        case 4:
          if (!data.empty()) d.role = RoleWords(data[0]);
          break;
        case 6:
          d.alias = TrimmedText(data);
          break;
        case 7:
          if (data.size() >= 2) d.instance = Get16(data, 0);
          break;
        default:
          break;
      }
    }
  }
  return d;
}

base::Result<Mac> ParseMAC(std::string_view text) {
  Mac mac{};
  std::string digits;
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    const char sep = text[2];
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % 3 == 2) {
        if (text[i] != sep)
          return base::Fail("six pairs of hexadecimal digits joined by one separator are expected");
      } else {
        digits += text[i];
      }
    }
  } else if (text.size() == 14 && text[4] == '.' && text[9] == '.') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i != 4 && i != 9) digits += text[i];
    }
  } else {
    return base::Fail(
        "a MAC address is six hexadecimal pairs joined by colons or hyphens, or three dotted "
        "groups of four hexadecimal digits");
  }
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const int hi = base::HexDigit(digits[2 * i]);
    const int lo = base::HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("a MAC address holds hexadecimal digits only");
    mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return mac;
}

}  // namespace tarveloquin::protocols::profinet
