#include "protocols/mbus/frames.hpp"

#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols::mbus {

Bytes BuildShortFrame(std::uint8_t c, std::uint8_t a) {
  const std::uint8_t ca[] = {c, a};
  return {kShortStart, c, a, serialframe::Sum8(ca), kStop};
}

base::Result<Bytes> BuildLongFrame(std::uint8_t c, std::uint8_t a, std::uint8_t ci, ByteView data) {
  if (data.size() > kMaxUserData) {
    return base::Failf("mbus: {} user data bytes exceeds the 252-byte maximum", data.size());
  }
  const auto l = static_cast<std::uint8_t>(data.size() + 3);
  Bytes f;
  f.reserve(data.size() + 9);
  f.insert(f.end(), {kLongStart, l, l, kLongStart, c, a, ci});
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(serialframe::Sum8(ByteView(f).subspan(4)));
  f.push_back(kStop);
  return f;
}

int FrameLen(ByteView head) {
  if (head.empty()) return -1;
  switch (head[0]) {
    case kAck:
      return 1;
    case kShortStart:
      return 5;
    case kLongStart:
      return head.size() < 2 ? 0 : head[1] + 6;
    default:
      return -1;
  }
}

base::Result<Frame> ParseFrame(ByteView b) {
  if (b.empty()) return base::Fail("mbus: empty frame");
  if (b[0] == kAck) return Frame{.kind = FrameKind::kAck};
  if (b[0] == kShortStart) {
    if (b.size() < 5) return base::Failf("mbus: short frame truncated ({} bytes)", b.size());
    if (b[4] != kStop)
      return base::Failf("mbus: short frame stop byte is 0x{:02X}, want 0x16", b[4]);
    const std::uint8_t sum = serialframe::Sum8(b.subspan(1, 2));
    if (b[3] != sum) {
      return base::Failf("mbus: short frame checksum 0x{:02X}, want 0x{:02X}", b[3], sum);
    }
    return Frame{.kind = FrameKind::kShort, .c = b[1], .a = b[2]};
  }
  if (b[0] == kLongStart) {
    if (b.size() <= 5) return base::Fail("mbus: long frame truncated");
    if (b[1] != b[2]) {
      return base::Failf("mbus: long frame length fields disagree (0x{:02X}, 0x{:02X})", b[1],
                         b[2]);
    }
    if (b[3] != kLongStart) {
      return base::Failf("mbus: long frame second start byte is 0x{:02X}, want 0x68", b[3]);
    }
    const std::size_t l = b[1];
    if (l < 3) return base::Failf("mbus: long frame length {} is below the minimum of 3", l);
    if (b.size() < l + 6) {
      return base::Failf("mbus: long frame declares {} bytes, {} present", l + 6, b.size());
    }
    if (b[l + 5] != kStop) {
      return base::Failf("mbus: long frame stop byte is 0x{:02X}, want 0x16", b[l + 5]);
    }
    const std::uint8_t sum = serialframe::Sum8(b.subspan(4, l));
    if (b[l + 4] != sum) {
      return base::Failf("mbus: long frame checksum 0x{:02X}, want 0x{:02X}", b[l + 4], sum);
    }
    Frame f{.c = b[4], .a = b[5], .ci = b[6]};
    f.data.assign(b.begin() + 7, b.begin() + static_cast<std::ptrdiff_t>(l + 4));
    f.kind = f.data.empty() ? FrameKind::kControl : FrameKind::kLong;
    return f;
  }
  return base::Failf("mbus: 0x{:02X} is not a frame start byte", b[0]);
}

}  // namespace tarveloquin::protocols::mbus
