#include "protocols/gesrtp/frames.hpp"

#include <algorithm>

namespace tarveloquin::protocols::gesrtp {
namespace {

void PutLe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

Bytes BuildInit() { return Bytes(kHeaderSize, 0); }

base::Status CheckInit(ByteView reply) {
  if (reply.empty() || reply[0] != 0x01) {
    return base::Failf("gesrtp: unexpected init response 0x{:02X} (want 0x01)",
                       reply.empty() ? 0 : reply[0]);
  }
  return {};
}

base::Result<Span> SpanOf(const Address& a, std::size_t octets) {
  if (a.num < 1 || a.num > kMaxNumber) {
    return base::Failf("gesrtp: {}{}: number must be 1-{}", a.area, a.num, kMaxNumber);
  }
  if (octets == 0) return base::Fail("gesrtp: count must be positive");
  const std::int64_t index = a.num - 1;
  const std::int64_t offset = a.IsBit() ? index / 8 : index;
  const std::int64_t length =
      a.IsBit() ? static_cast<std::int64_t>(octets) : static_cast<std::int64_t>((octets + 1) / 2);
  if (length > 0xFFFF)
    return base::Failf("gesrtp: {} octets are more than one request reads", octets);
  return Span{.code = a.m.code,
              .offset = static_cast<std::uint16_t>(offset),
              .length = static_cast<std::uint16_t>(length)};
}

Bytes BuildRequest(std::uint8_t seq, std::uint8_t service, const Span& span, ByteView data) {
  Bytes b(kHeaderSize + data.size(), 0);
  b[0] = 0x02;
  b[2] = seq;
  PutLe16(b, 4, static_cast<std::uint16_t>(data.size()));
  b[9] = 0x01;
  b[17] = 0x01;
  b[30] = seq;
  b[31] = 0xC0;
  PutLe16(b, 36, 0x0E10);
  b[40] = 0x01;
  b[41] = 0x01;
  b[42] = service;
  b[43] = span.code;
  PutLe16(b, 44, span.offset);
  PutLe16(b, 46, span.length);
  std::copy(data.begin(), data.end(), b.begin() + kHeaderSize);
  return b;
}

base::Result<ReplyHeader> ParseReplyHeader(ByteView header) {
  if (header.size() < kHeaderSize) {
    return base::Failf("gesrtp: response header too short ({} bytes)", header.size());
  }
  ReplyHeader h;
  h.seq = header[2];
  h.following = static_cast<std::uint16_t>(header[4] | (header[5] << 8));
  h.major = header[42];
  h.minor = header[43];
  std::copy_n(header.begin() + 44, kHeaderData, h.data.begin());
  return h;
}

std::string_view StatusText(std::uint8_t major) {
  switch (major) {
    case 0x01:
      return "service request error";
    case 0x04:
      return "invalid memory type or address out of range";
    case 0x05:
      return "request not supported";
    default:
      return "see GE SRTP status table";
  }
}

base::Error StatusError(std::uint8_t major, std::uint8_t minor) {
  return base::Errorf("gesrtp: PLC status 0x{:02X}/0x{:02X}: {}", major, minor, StatusText(major));
}

void FuzzReplies(ByteView input) {
  (void)CheckInit(input);
  auto h = ParseReplyHeader(input);
  if (h) {
    const std::string_view text = StatusText(h->major);
    if (text.empty()) __builtin_trap();
    (void)StatusError(h->major, h->minor);
  } else if (input.size() >= kHeaderSize) {
    __builtin_trap();
  }
}

}  // namespace tarveloquin::protocols::gesrtp
