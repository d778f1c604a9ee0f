#include "protocols/dnp3/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

constexpr std::size_t kBlock = 16;

void AppendCrc(Bytes& out, ByteView data) {
  const std::uint16_t crc = serialframe::Crc16Dnp(data);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

void PutLe16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void PutLe32(Bytes& out, std::uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

std::uint16_t Le16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t Le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

double SingleAt(ByteView b, std::size_t at) {
  return static_cast<double>(std::bit_cast<float>(Le32(b, at)));
}

std::uint8_t AppControl(std::uint8_t seq) { return static_cast<std::uint8_t>(0xC0 | (seq & 0x0F)); }

// The size of one object of a supported group and variation; 0 for packed binaries; nothing for
// the unsupported ones.
std::optional<std::size_t> ObjectSize(int group, int variation) {
  switch (group * 256 + variation) {
    case 1 * 256 + 1:
    case 10 * 256 + 1:
      return 0;
    case 1 * 256 + 2:
    case 10 * 256 + 2:
      return 1;
    case 12 * 256 + 1:
      return 11;
    case 20 * 256 + 1:
    case 30 * 256 + 1:
    case 30 * 256 + 5:
    case 40 * 256 + 1:
    case 40 * 256 + 3:
    case 41 * 256 + 1:
    case 41 * 256 + 3:
      return 5;
    case 20 * 256 + 5:
    case 30 * 256 + 3:
      return 4;
    case 30 * 256 + 2:
      return 3;
    case 30 * 256 + 4:
      return 2;
    default:
      return std::nullopt;
  }
}

void SetFlags(Point& p, std::uint8_t flags) {
  p.flags = flags;
  p.online = (flags & 0x01) != 0;
}

void SetBinary(Point& p, bool on) {
  p.isBinary = true;
  p.binary = on;
  p.value = on ? 1 : 0;
}

// One object of a fixed size at `o` (its octets are all there).
Point DecodeObject(int group, int variation, int index, ByteView o) {
  Point p{.group = group, .variation = variation, .index = index};
  switch (group * 256 + variation) {
    case 1 * 256 + 2:
    case 10 * 256 + 2:
      SetFlags(p, o[0]);
      SetBinary(p, (o[0] & 0x80) != 0);
      break;
    case 12 * 256 + 1:
      p.flags = o[10];
      p.online = o[10] == 0;
      SetBinary(p, o[0] == 0x01 || o[0] == 0x03 || o[0] == 0x41);
      break;
    case 20 * 256 + 1:
      SetFlags(p, o[0]);
      p.value = Le32(o, 1);
      break;
    case 20 * 256 + 5:
      p.value = Le32(o, 0);
      p.online = true;
      break;
    case 30 * 256 + 1:
    case 40 * 256 + 1:
      SetFlags(p, o[0]);
      p.value = static_cast<std::int32_t>(Le32(o, 1));
      break;
    case 30 * 256 + 2:
      SetFlags(p, o[0]);
      p.value = static_cast<std::int16_t>(Le16(o, 1));
      break;
    case 30 * 256 + 3:
      p.value = static_cast<std::int32_t>(Le32(o, 0));
      p.online = true;
      break;
    case 30 * 256 + 4:
      p.value = static_cast<std::int16_t>(Le16(o, 0));
      p.online = true;
      break;
    case 30 * 256 + 5:
    case 40 * 256 + 3:
      SetFlags(p, o[0]);
      p.value = SingleAt(o, 1);
      break;
    case 41 * 256 + 1:
      p.value = static_cast<std::int32_t>(Le32(o, 0));
      p.flags = o[4];
      p.online = o[4] == 0;
      break;
    case 41 * 256 + 3:
      p.value = SingleAt(o, 0);
      p.flags = o[4];
      p.online = o[4] == 0;
      break;
    default:
      break;
  }
  return p;
}

}  // namespace

std::size_t FrameLen(std::uint8_t length) {
  if (length <= 4) return kLinkHeaderSize;
  return ((length + 10u) / 16u) * 2u + length + 5u;
}

Bytes BuildLinkFrame(std::uint16_t destination, std::uint16_t source, ByteView userData) {
  Bytes out;
  out.reserve(kLinkHeaderSize + userData.size() + 2 * ((userData.size() + kBlock - 1) / kBlock));
  out.push_back(0x05);
  out.push_back(0x64);
  out.push_back(static_cast<std::uint8_t>(userData.size() + 5));
  out.push_back(kDirBit | kPrmBit | kUnconfirmedUserData);
  PutLe16(out, destination);
  PutLe16(out, source);
  AppendCrc(out, ByteView(out).first(8));
  for (std::size_t at = 0; at < userData.size(); at += kBlock) {
    const ByteView block = userData.subspan(at, std::min(kBlock, userData.size() - at));
    out.insert(out.end(), block.begin(), block.end());
    AppendCrc(out, block);
  }
  return out;
}

std::vector<Bytes> BuildSegments(std::uint16_t destination, std::uint16_t source, ByteView fragment,
                                 std::uint8_t sequence) {
  std::vector<Bytes> frames;
  Bytes segment;
  std::size_t at = 0;
  std::uint8_t s = sequence;
  do {
    const std::size_t n = std::min(kMaxSegmentData, fragment.size() - at);
    std::uint8_t header = s & 0x3F;
    if (at == 0) header |= kFir;
    if (at + n == fragment.size()) header |= kFin;
    segment.assign(1, header);
    segment.insert(segment.end(), fragment.begin() + static_cast<std::ptrdiff_t>(at),
                   fragment.begin() + static_cast<std::ptrdiff_t>(at + n));
    frames.push_back(BuildLinkFrame(destination, source, segment));
    at += n;
    s = static_cast<std::uint8_t>((s + 1) & 0x3F);
  } while (at < fragment.size());
  return frames;
}

Bytes BuildLinkRequest(std::uint16_t destination, std::uint16_t source, std::uint8_t function) {
  Bytes out{0x05, 0x64, 5, static_cast<std::uint8_t>(kDirBit | kPrmBit | (function & 0x0F))};
  PutLe16(out, destination);
  PutLe16(out, source);
  AppendCrc(out, ByteView(out).first(8));
  return out;
}

base::Result<LinkFrame> ParseLinkFrame(ByteView frame) {
  if (frame.size() < kLinkHeaderSize) {
    return base::Failf("dnp3: link frame too short ({} bytes)", frame.size());
  }
  if (frame[0] != 0x05 || frame[1] != 0x64) {
    return base::Failf("dnp3: bad start bytes {:02X} {:02X}", frame[0], frame[1]);
  }
  const std::uint16_t stored = Le16(frame, 8);
  const std::uint16_t computed = serialframe::Crc16Dnp(frame.first(8));
  if (stored != computed) {
    return base::Failf("dnp3: link header CRC 0x{:04X}, want 0x{:04X}", stored, computed);
  }
  const std::uint8_t length = frame[2];
  if (length < 5) return base::Failf("dnp3: bad link length {}", length);
  LinkFrame out{.control = frame[3], .destination = Le16(frame, 4), .source = Le16(frame, 6)};
  std::size_t due = length - 5u;
  out.data.reserve(due);
  std::size_t at = kLinkHeaderSize;
  while (due > 0) {
    const std::size_t n = std::min(kBlock, due);
    if (frame.size() < at + n + 2) return base::Fail("dnp3: truncated data block");
    const ByteView block = frame.subspan(at, n);
    const std::uint16_t blockStored = Le16(frame, at + n);
    const std::uint16_t blockComputed = serialframe::Crc16Dnp(block);
    if (blockStored != blockComputed) {
      return base::Failf("dnp3: data block CRC 0x{:04X}, want 0x{:04X}", blockStored,
                         blockComputed);
    }
    out.data.insert(out.data.end(), block.begin(), block.end());
    at += n + 2;
    due -= n;
  }
  return out;
}

base::Result<Bytes> ReadFrame(const base::Context& ctx, linkstream::Reader& reader) {
  Bytes frame(kLinkHeaderSize);
  if (auto st = reader.ReadFull(ctx, frame); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "dnp3: reading link header"));
  }
  if (frame[0] != 0x05 || frame[1] != 0x64) {
    return base::Failf("dnp3: bad start bytes {:02X} {:02X}", frame[0], frame[1]);
  }
  const std::size_t size = FrameLen(frame[2]);
  if (size == kLinkHeaderSize) return frame;
  frame.resize(size);
  if (auto st = reader.ReadFull(ctx, std::span(frame).subspan(kLinkHeaderSize)); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "dnp3: reading link body"));
  }
  return frame;
}

// --- application layer ---------------------------------------------------------------------

Bytes BuildReadRequest(std::uint8_t seq, int group, int variation, int start, int stop) {
  Bytes out{AppControl(seq), kFuncRead, static_cast<std::uint8_t>(group),
            static_cast<std::uint8_t>(variation)};
  if (start <= 255 && stop <= 255) {
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(start));
    out.push_back(static_cast<std::uint8_t>(stop));
  } else {
    out.push_back(0x01);
    PutLe16(out, static_cast<std::uint32_t>(start));
    PutLe16(out, static_cast<std::uint32_t>(stop));
  }
  return out;
}

Bytes BuildClassRead(std::uint8_t seq, int dataClass) {
  return {AppControl(seq), kFuncRead, 0x3C, static_cast<std::uint8_t>(dataClass + 1), 0x06};
}

Bytes BuildCROB(std::uint8_t seq, int index, bool on) {
  Bytes out{AppControl(seq),
            kFuncDirectOperate,
            0x0C,
            0x01,
            0x17,
            0x01,
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(on ? 0x03 : 0x04),
            0x01};
  PutLe32(out, 0);  // on-time
  PutLe32(out, 0);  // off-time
  out.push_back(0x00);
  return out;
}

Bytes BuildAnalogOutput(std::uint8_t seq, int index, double value, bool asFloat) {
  Bytes out{AppControl(seq),
            kFuncDirectOperate,
            0x29,
            static_cast<std::uint8_t>(asFloat ? 3 : 1),
            0x17,
            0x01,
            static_cast<std::uint8_t>(index)};
  if (asFloat) {
    PutLe32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
  } else {
    // Truncated toward zero; values past the 32-bit range stop at its ends.
    const double t = std::trunc(value);
    std::int32_t v = 0;
    if (t >= 2147483647.0) {
      v = std::numeric_limits<std::int32_t>::max();
    } else if (t <= -2147483648.0) {
      v = std::numeric_limits<std::int32_t>::min();
    } else if (!std::isnan(t)) {
      v = static_cast<std::int32_t>(t);
    }
    PutLe32(out, static_cast<std::uint32_t>(v));
  }
  out.push_back(0x00);
  return out;
}

Bytes BuildConfirm(std::uint8_t seq, bool unsolicited) {
  return {static_cast<std::uint8_t>(0xC0 | (unsolicited ? kAppUns : 0) | (seq & 0x0F)),
          kFuncConfirm};
}

base::Status ParseResponse(ByteView f, Response& out) {
  out = Response{};
  if (f.size() < 4) return base::Fail("dnp3: application response too short");
  if (f[1] != kFuncResponse && f[1] != kFuncUnsolicited) {
    return base::Failf("dnp3: unexpected function code 0x{:02X} in response", f[1]);
  }
  out.control = f[0];
  out.function = f[1];
  out.iin = Le16(f, 2);
  std::size_t at = 4;
  while (f.size() - at >= 3) {
    const int group = f[at];
    const int variation = f[at + 1];
    const std::uint8_t qualifier = f[at + 2];
    long start = 0;
    long count = 0;
    bool prefixed = false;
    switch (qualifier) {
      case 0x00:
        if (f.size() - at < 5) return base::Fail("dnp3: truncated range");
        start = f[at + 3];
        count = static_cast<long>(f[at + 4]) - start + 1;
        at += 5;
        break;
      case 0x01:
        if (f.size() - at < 7) return base::Fail("dnp3: truncated range");
        start = Le16(f, at + 3);
        count = static_cast<long>(Le16(f, at + 5)) - start + 1;
        at += 7;
        break;
      case 0x17:
        if (f.size() - at < 4) return base::Fail("dnp3: truncated count");
        count = f[at + 3];
        prefixed = true;
        at += 4;
        break;
      default:
        return base::Failf("dnp3: unsupported qualifier 0x{:02X}", qualifier);
    }
    if (count < 0) return base::Fail("dnp3: negative object count");
    const std::optional<std::size_t> size = ObjectSize(group, variation);
    if (!size) return base::Failf("dnp3: unsupported object g{}v{}", group, variation);
    if (*size == 0) {
      const std::size_t octets = (static_cast<std::size_t>(count) + 7) / 8;
      if (f.size() - at < octets) return base::Fail("dnp3: truncated packed binary data");
      for (long i = 0; i < count; ++i) {
        Point p{.group = group,
                .variation = variation,
                .index = static_cast<int>(start + i),
                .online = true};
        SetBinary(p, ((f[at + static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1) != 0);
        out.points.push_back(p);
      }
      at += octets;
      continue;
    }
    for (long i = 0; i < count; ++i) {
      int index = static_cast<int>(start + i);
      if (prefixed) {
        if (at >= f.size()) return base::Fail("dnp3: truncated index prefix");
        index = f[at++];
      }
      if (f.size() - at < *size) {
        return base::Failf("dnp3: truncated object data for g{}v{}", group, variation);
      }
      out.points.push_back(DecodeObject(group, variation, index, f.subspan(at, *size)));
      at += *size;
    }
  }
  return {};
}

}  // namespace tarveloquin::protocols::dnp3
