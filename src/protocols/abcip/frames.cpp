#include "protocols/abcip/frames.hpp"

#include <fmt/format.h>

#include <utility>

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

Bytes BuildMultipleService(std::span<const Bytes> requests) {
  Bytes data;
  std::size_t bytes = 0;
  for (const Bytes& r : requests) bytes += r.size();
  data.reserve(2 + 2 * requests.size() + bytes);
  auto put16 = [&](std::size_t v) {
    data.push_back(static_cast<std::uint8_t>(v));
    data.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put16(requests.size());
  std::size_t offset = 2 + 2 * requests.size();
  for (const Bytes& r : requests) {
    put16(offset);
    offset += r.size();
  }
  for (const Bytes& r : requests) data.insert(data.end(), r.begin(), r.end());
  // The Message Router: class 2, instance 1.
  const std::uint8_t router[] = {0x20, 0x02, 0x24, 0x01};
  return BuildRequest(kMultipleServiceService, router, data);
}

std::size_t MultipleServiceSize(std::size_t count, std::size_t requestBytes) {
  return 6 + 2 + 2 * count + requestBytes;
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

namespace {

// A reply's header fields and its data after the additional status.
struct ReplyHeader {
  std::uint8_t service;  // without the reply bit
  std::uint8_t status;
  ByteView data;
};

base::Result<ReplyHeader> HeaderOf(ByteView reply) {
  if (reply.size() < 4) return base::Fail("controllogix: CIP reply too short");
  const std::size_t extra = 2 * std::size_t{reply[3]};
  if (reply.size() < 4 + extra) return base::Fail("controllogix: CIP reply truncated");
  return ReplyHeader{.service = static_cast<std::uint8_t>(reply[0] & 0x7F),
                     .status = reply[2],
                     .data = reply.subspan(4 + extra)};
}

}  // namespace

base::Result<CipReply> ParseCIPReply(ByteView reply) {
  // A successful Unconnected Send reply carries the controller's reply: parsed again.
  for (;;) {
    auto h = HeaderOf(reply);
    if (!h) return base::Fail(std::move(h.error()));
    if (h->service == kUnconnectedSendService && h->status == 0) {
      reply = h->data;
      continue;
    }
    if (h->status == kPartialTransferStatus) return CipReply{.data = h->data, .partial = true};
    if (h->status != 0) return base::Fail(CipError(h->status));
    return CipReply{.data = h->data};
  }
}

base::Result<MultipleReply> ParseMultipleReply(ByteView reply, std::span<const Bytes> requests) {
  const std::size_t count = requests.size();
  for (;;) {
    auto h = HeaderOf(reply);
    if (!h) return base::Fail(std::move(h.error()));
    if (h->service == kUnconnectedSendService) {
      if (h->status != 0) return MultipleReply{.service = h->service, .status = h->status};
      reply = h->data;
      continue;
    }
    if (h->service != kMultipleServiceService) {
      return base::Failf("controllogix: reply to service 0x{:02X} where 0x{:02X} was sent",
                         h->service, kMultipleServiceService);
    }
    MultipleReply out{.status = h->status};
    if (h->status != 0 && h->status != kEmbeddedServiceErrorStatus) return out;
    const ByteView data = h->data;
    auto at16 = [&](std::size_t i) {
      return std::size_t{data[i]} | (std::size_t{data[i + 1]} << 8);
    };
    if (data.size() < 2 || at16(0) != count || data.size() < 2 + 2 * count) {
      return base::Failf("controllogix: multiple service reply does not hold {} replies", count);
    }
    std::size_t previous = 2 + 2 * count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = at16(2 + 2 * i);
      const std::size_t to = i + 1 < count ? at16(4 + 2 * i) : data.size();
      if (from < previous || to < from || to > data.size()) {
        return base::Failf("controllogix: multiple service reply {} out of bounds", i + 1);
      }
      // An embedded reply names the service it answers: another is no answer to this request.
      const std::uint8_t asked = requests[i].empty() ? 0 : requests[i][0] | 0x80;
      if (to == from || data[from] != asked) {
        return base::Failf(
            "controllogix: multiple service reply {} answers service 0x{:02X}, "
            "0x{:02X} was asked",
            i + 1, to == from ? 0 : data[from] & 0x7F, asked & 0x7F);
      }
      out.replies.push_back(data.subspan(from, to - from));
      previous = to;
    }
    return out;
  }
}

void FuzzReplies(ByteView input) {
  (void)ParseCIPReply(input);
  if (!input.empty()) {
    const std::vector<Bytes> reads(input[0] % 8, Bytes{kReadTagService});
    (void)ParseMultipleReply(input.subspan(1), reads);
  }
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
