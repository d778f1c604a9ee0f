#include "protocols/abcip/frames.hpp"

#include <fmt/format.h>

#include "protocols/enip/enip.hpp"

namespace tarveloquin::protocols::abcip {

Bytes BuildRequest(std::uint8_t service, ByteView path, ByteView data) {
  Bytes out;
  out.reserve(2 + path.size() + data.size());
  out.push_back(service);
  out.push_back(static_cast<std::uint8_t>(path.size() / 2));
  out.insert(out.end(), path.begin(), path.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes BuildReadTag(ByteView path, std::uint16_t count) {
  const std::uint8_t data[] = {static_cast<std::uint8_t>(count),
                               static_cast<std::uint8_t>(count >> 8)};
  return BuildRequest(kReadTagService, path, data);
}

Bytes BuildWriteTag(ByteView path, std::uint16_t type, std::uint16_t count, ByteView value) {
  Bytes data = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
                static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
  data.insert(data.end(), value.begin(), value.end());
  return BuildRequest(kWriteTagService, path, data);
}

Bytes UnconnectedSend(ByteView embedded, int slot) {
  const std::size_t n = embedded.size();
  Bytes out = {kUnconnectedSendService,
               0x02,
               0x20,
               0x06,
               0x24,
               0x01,
               0x0A,
               0x05,
               static_cast<std::uint8_t>(n),
               static_cast<std::uint8_t>(n >> 8)};
  out.insert(out.end(), embedded.begin(), embedded.end());
  if (n % 2 == 1) out.push_back(0x00);
  out.insert(out.end(), {0x01, 0x00, 0x01, static_cast<std::uint8_t>(slot)});
  return out;
}

std::string_view CipStatusText(std::uint8_t status) {
  switch (status) {
    case 0x00:
      return "success";
    case 0x01:
      return "connection failure";
    case 0x04:
      return "path segment error (tag may not exist)";
    case 0x05:
      return "path destination unknown (tag/member not found)";
    case 0x06:
      return "partial transfer (more data available)";
    case 0x08:
      return "service not supported";
    case 0x09:
      return "invalid attribute value";
    case 0x0A:
      return "attribute list error";
    case 0x13:
      return "not enough data";
    case 0x1E:
      return "embedded service error";
    case 0x26:
      return "invalid request path size";
    default:
      return {};
  }
}

base::Error CipError(std::uint8_t status) {
  const std::string_view text = CipStatusText(status);
  if (text.empty()) return base::Errorf("controllogix: CIP status 0x{:02X}", status);
  return base::Errorf("controllogix: CIP status 0x{:02X}: {}", status, text);
}

base::Result<CipReply> ParseCIPReply(ByteView reply) {
  // A successful Unconnected Send reply carries the controller's reply: parsed again.
  for (;;) {
    if (reply.size() < 4) return base::Fail("controllogix: CIP reply too short");
    const std::size_t extra = 2 * std::size_t{reply[3]};
    if (reply.size() < 4 + extra) return base::Fail("controllogix: CIP reply truncated");
    const std::uint8_t service = reply[0] & 0x7F;
    const std::uint8_t status = reply[2];
    const ByteView data = reply.subspan(4 + extra);
    if (service == kUnconnectedSendService && status == 0) {
      reply = data;
      continue;
    }
    if (status == kPartialTransferStatus) return CipReply{.data = data, .partial = true};
    if (status != 0) return base::Fail(CipError(status));
    return CipReply{.data = data};
  }
}

void FuzzReplies(ByteView input) {
  (void)ParseCIPReply(input);
  (void)enip::UnwrapSendRRData(enip::kLogix, input);
  (void)enip::UnwrapSendRRData(enip::kPccc, input);
  if (input.size() >= enip::kHeaderSize) (void)enip::DecodeHeader(input);
  if (!input.empty()) {
    // The first byte picks a type code around the atomic range; the rest are the value bytes.
    const auto type = static_cast<std::uint16_t>(kBool - 2 + input[0] % 16);
    (void)Words(type, input.subspan(1));
  }
}

}  // namespace tarveloquin::protocols::abcip
