#include "protocols/melsec/frames.hpp"

#include <algorithm>

namespace tarveloquin::protocols::melsec {
namespace {

void PutMelsec16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

}  // namespace

Bytes Build3E(std::uint16_t command, bool bits, const Address& a, int points, ByteView data) {
  // Subheader, network, PC, module I/O and station numbers.
  Bytes out{0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
  out.reserve(21 + data.size());
  PutMelsec16(out, static_cast<std::uint32_t>(12 + data.size()));
  PutMelsec16(out, 0x0010);
  PutMelsec16(out, command);
  PutMelsec16(out, bits ? 0x0001 : 0x0000);
  const auto num = static_cast<std::uint32_t>(a.num);
  out.push_back(static_cast<std::uint8_t>(num & 0xFF));
  out.push_back(static_cast<std::uint8_t>((num >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>((num >> 16) & 0xFF));
  out.push_back(a.dev.code);
  PutMelsec16(out, static_cast<std::uint32_t>(points));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes BuildReadWords(const Address& a, int count) { return Build3E(kBatchRead, false, a, count); }

Bytes BuildWriteWords(const Address& a, std::span<const std::uint16_t> words) {
  Bytes data;
  data.reserve(words.size() * 2);
  for (std::uint16_t w : words) PutMelsec16(data, w);
  return Build3E(kBatchWrite, false, a, static_cast<int>(words.size()), data);
}

Bytes BuildReadBits(const Address& a, int count) { return Build3E(kBatchRead, true, a, count); }

Bytes BuildWriteBits(const Address& a, const std::vector<bool>& bits) {
  return Build3E(kBatchWrite, true, a, static_cast<int>(bits.size()), PackBits(bits));
}

Bytes BuildRandomRead(std::span<const DevicePoint> words, std::span<const DevicePoint> dwords) {
  const std::size_t points = words.size() + dwords.size();
  Bytes out{0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
  out.reserve(17 + 4 * points);
  PutMelsec16(out, static_cast<std::uint32_t>(8 + 4 * points));
  PutMelsec16(out, 0x0010);
  PutMelsec16(out, kRandomRead);
  PutMelsec16(out, 0x0000);
  out.push_back(static_cast<std::uint8_t>(words.size()));
  out.push_back(static_cast<std::uint8_t>(dwords.size()));
  for (auto list : {words, dwords}) {
    for (const DevicePoint& p : list) {
      out.push_back(static_cast<std::uint8_t>(p.num & 0xFF));
      out.push_back(static_cast<std::uint8_t>((p.num >> 8) & 0xFF));
      out.push_back(static_cast<std::uint8_t>((p.num >> 16) & 0xFF));
      out.push_back(p.code);
    }
  }
  return out;
}

Bytes PackBits(const std::vector<bool>& bits) {
  Bytes out((bits.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 2] |= (i % 2 == 0) ? 0x10 : 0x01;
  }
  return out;
}

base::Result<std::vector<bool>> UnpackBits(ByteView data, int count) {
  const auto n = static_cast<std::size_t>(count);
  if (data.size() < (n + 1) / 2) return base::Fail("melsec: short bit data");
  std::vector<bool> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = (data[i / 2] & ((i % 2 == 0) ? 0x10 : 0x01)) != 0;
  }
  return out;
}

std::size_t BodyLength(ByteView header) {
  return static_cast<std::size_t>(header[7]) | (static_cast<std::size_t>(header[8]) << 8);
}

std::size_t MaxBody(std::size_t dataAsked) { return 2 + std::max(dataAsked, kErrorInfoSize); }

base::Result<ByteView> Parse3E(ByteView r) {
  if (r.size() < 11) return base::Failf("melsec: response too short ({} bytes)", r.size());
  if (r[0] != 0xD0 || r[1] != 0x00) {
    return base::Failf("melsec: bad response subheader {:02X} {:02X}", r[0], r[1]);
  }
  const std::size_t length = BodyLength(r);
  if (length < 2 || r.size() < kHeaderSize + length) {
    return base::Fail("melsec: truncated response");
  }
  const auto code = static_cast<std::uint16_t>(r[9] | (r[10] << 8));
  if (code != 0) return base::Failf("melsec: end code 0x{:04X}: {}", code, EndCodeText(code));
  return r.subspan(11, length - 2);
}

std::optional<std::uint16_t> EndCodeOf(ByteView r) {
  if (r.size() < 11) return std::nullopt;
  return static_cast<std::uint16_t>(r[9] | (r[10] << 8));
}

std::string_view EndCodeText(std::uint16_t code) {
  switch (code) {
    case 0x4031:
      return "device number out of range";
    case kCommandRefused:
      return "command/subcommand error";
    case 0xC05C:
      return "request data wrong";
    case 0xC061:
      return "data length wrong";
    default:
      return "see MELSEC error code table";
  }
}

void FuzzReplies(ByteView data) {
  auto body = Parse3E(data);
  if (data.size() >= kHeaderSize) (void)BodyLength(data);
  if (body) {
    (void)UnpackBits(*body, 3);
    (void)UnpackBits(*body, static_cast<int>(body->size() * 2 + 1));
  }
  (void)UnpackBits(data, 16);
}

}  // namespace tarveloquin::protocols::melsec
