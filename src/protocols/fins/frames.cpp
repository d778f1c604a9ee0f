#include "protocols/fins/frames.hpp"

#include <fmt/format.h>

namespace tarveloquin::protocols::fins {
namespace {

void PutU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t GetU32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

std::array<std::uint8_t, 4> MemAddr(const Address& a) {
  return {a.IsBit() ? a.bitCode : a.wordCode, static_cast<std::uint8_t>(a.word >> 8),
          static_cast<std::uint8_t>(a.word), static_cast<std::uint8_t>(a.IsBit() ? a.bit : 0)};
}

Bytes BuildFins(const Header& h, std::uint16_t command, ByteView params) {
  Bytes f{0x80,
          0x00,
          0x02,
          0x00,
          h.da1,
          0x00,
          0x00,
          h.sa1,
          0x00,
          h.sid,
          static_cast<std::uint8_t>(command >> 8),
          static_cast<std::uint8_t>(command)};
  f.insert(f.end(), params.begin(), params.end());
  return f;
}

Bytes MemoryParams(const Address& a, std::uint16_t count, ByteView data) {
  Bytes params;
  params.reserve(6 + data.size());
  const auto addr = MemAddr(a);
  params.insert(params.end(), addr.begin(), addr.end());
  params.push_back(static_cast<std::uint8_t>(count >> 8));
  params.push_back(static_cast<std::uint8_t>(count));
  params.insert(params.end(), data.begin(), data.end());
  return params;
}

Bytes BuildRead(const Header& h, const Address& a, std::uint16_t count) {
  return BuildFins(h, kMemoryRead, MemoryParams(a, count));
}

Bytes BuildWrite(const Header& h, const Address& a, std::uint16_t count, ByteView data) {
  return BuildFins(h, kMemoryWrite, MemoryParams(a, count, data));
}

Bytes MultipleReadParams(std::span<const Address> items) {
  Bytes params;
  params.reserve(4 * items.size());
  for (const Address& a : items) {
    const auto addr = MemAddr(a);
    params.insert(params.end(), addr.begin(), addr.end());
  }
  return params;
}

base::Result<std::vector<std::uint16_t>> ParseMultipleRead(std::span<const Address> items,
                                                           ByteView data) {
  std::vector<std::uint16_t> out;
  out.reserve(items.size());
  std::size_t at = 0;
  for (const Address& a : items) {
    const std::size_t size = a.IsBit() ? 1 : 2;
    if (at + 1 + size > data.size()) {
      return base::Failf("fins: response holds {} bytes, short of item {}", data.size(),
                         out.size() + 1);
    }
    const std::uint8_t code = a.IsBit() ? a.bitCode : a.wordCode;
    if (data[at] != code) {
      return base::Failf("fins: response item {} has area code 0x{:02X}, 0x{:02X} asked for",
                         out.size() + 1, data[at], code);
    }
    out.push_back(a.IsBit() ? static_cast<std::uint16_t>(data[at + 1] != 0 ? 1 : 0)
                            : static_cast<std::uint16_t>(data[at + 1] << 8 | data[at + 2]));
    at += 1 + size;
  }
  if (at != data.size()) {
    return base::Failf("fins: response holds {} bytes, {} asked for", data.size(), at);
  }
  return out;
}

std::array<std::uint8_t, kTcpHeaderSize> TcpHeader(std::uint32_t command, std::size_t payload) {
  Bytes b{'F', 'I', 'N', 'S'};
  PutU32(b, static_cast<std::uint32_t>(payload + 8));
  PutU32(b, command);
  PutU32(b, 0);
  std::array<std::uint8_t, kTcpHeaderSize> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Bytes NodeAddressRequest() {
  const auto h = TcpHeader(kTcpNodeRequest, 4);
  Bytes b(h.begin(), h.end());
  PutU32(b, 0);
  return b;
}

base::Result<TcpHead> ParseTcpHeader(ByteView header) {
  if (header.size() < kTcpHeaderSize || header[0] != 'F' || header[1] != 'I' || header[2] != 'N' ||
      header[3] != 'S') {
    return base::Fail("fins: bad FINS/TCP magic");
  }
  const std::uint32_t length = GetU32(header, 4);
  if (length < 8 || length > kMaxTcpLength) {
    return base::Failf("fins: bad FINS/TCP length {}", length);
  }
  return TcpHead{.command = GetU32(header, 8), .payload = length - 8};
}

base::Result<Nodes> ParseNodeAddress(std::uint32_t command, ByteView payload) {
  if (command != kTcpNodeResponse || payload.size() < 8) {
    return base::Fail("fins: unexpected node-address response");
  }
  return Nodes{.client = payload[3], .server = payload[7]};
}

std::string_view EndCodeText(std::uint16_t code) {
  switch (code) {
    case 0x0401:
      return "command not supported";
    case 0x1101:
      return "area classification missing / no such area";
    case 0x1103:
      return "address out of range";
    case 0x110B:
      return "response too long";
    case 0x2002:
      return "data protected / read-only";
    default:
      return "see FINS end-code table";
  }
}

std::optional<std::uint16_t> EndCodeOf(ByteView response) {
  if (response.size() < kResponseFixed) return std::nullopt;
  return static_cast<std::uint16_t>((response[12] << 8 | response[13]) & 0x7F3F);
}

bool CommandRefused(std::uint16_t code) { return code == 0x0401 || code == 0x0402; }

std::optional<Echo> EchoOf(ByteView response) {
  if (response.size() < 12) return std::nullopt;
  return Echo{.sid = response[9],
              .command = static_cast<std::uint16_t>(response[10] << 8 | response[11])};
}

base::Result<ByteView> ParseResponse(ByteView response) {
  if (response.size() < kResponseFixed) {
    return base::Failf("fins: response too short ({} bytes)", response.size());
  }
  const std::uint16_t code = static_cast<std::uint16_t>(response[12] << 8 | response[13]);
  if (code != 0) return base::Failf("fins: end code 0x{:04X}: {}", code, EndCodeText(code));
  return response.subspan(kResponseFixed);
}

void FuzzReplies(ByteView data) {
  if (auto head = ParseTcpHeader(data); head && data.size() >= kTcpHeaderSize) {
    (void)ParseNodeAddress(head->command, data.subspan(kTcpHeaderSize));
  }
  (void)EchoOf(data);
  if (auto body = ParseResponse(data)) {
    static const Address items[] = {*ParseAddress("D0"), *ParseAddress("CIO0.01")};
    (void)ParseMultipleRead(items, *body);
  }
}

}  // namespace tarveloquin::protocols::fins
