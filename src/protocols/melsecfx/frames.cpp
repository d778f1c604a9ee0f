#include "protocols/melsecfx/frames.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

// The bit address of a force, low byte first.
std::string FxSwapped(int bitAddr) {
  return fmt::format("{:02X}{:02X}", bitAddr & 0xFF, (bitAddr >> 8) & 0xFF);
}

}  // namespace

std::string Checksum(std::string_view payloadAndEtx) {
  unsigned sum = 0;
  for (char c : payloadAndEtx) sum += static_cast<std::uint8_t>(c);
  return fmt::format("{:02X}", sum & 0xFF);
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back(kStx);
  out.append(payload);
  out.push_back(kEtx);
  out.append(Checksum(std::string_view(out).substr(1)));
  return out;
}

std::string BuildReadAt(int byteAddr, int count) {
  return Frame(fmt::format("0{:04X}{:02X}", byteAddr, count));
}

std::string BuildReadWords(const Address& a, int count) {
  return BuildReadAt(a.WordByteAddr(), count * 2);
}

std::string BuildWriteWords(const Address& a, std::span<const std::uint8_t> data) {
  std::string payload = fmt::format("1{:04X}{:02X}", a.WordByteAddr(), data.size());
  for (std::uint8_t b : data) payload += fmt::format("{:02X}", b);
  return Frame(payload);
}

std::string BuildForceBit(const Address& a, bool on) {
  return Frame((on ? "7" : "8") + FxSwapped(a.BitAddr()));
}

base::Result<Bytes> ParseReadReply(std::string_view r) {
  if (r.size() < 4 || r[0] != kStx) return base::Fail("melsecfx: malformed read reply");
  const std::size_t etx = r.find(kEtx, 1);
  if (etx == std::string_view::npos || r.size() - etx - 1 < 2) {
    return base::Fail("melsecfx: read reply missing ETX/checksum");
  }
  const std::string want = Checksum(r.substr(1, etx));
  const std::string_view got = r.substr(etx + 1, 2);
  if (got != want) {
    return base::Failf("melsecfx: read reply checksum {}, want {}", got, want);
  }
  const std::string_view hex = r.substr(1, etx - 1);
  if (hex.size() % 2 != 0) return base::Fail("melsecfx: odd hex length in read reply");
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = base::HexDigit(hex[i]);
    const int lo = base::HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("melsecfx: bad hex in read reply");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

base::Result<std::vector<bool>> BitsOf(const BitPlan& plan, std::span<const std::uint8_t> data,
                                       int count) {
  const int need = std::max(plan.byteCount, (plan.firstBit + count + 7) / 8);
  if (count < 0 || data.size() < static_cast<std::size_t>(need)) {
    return base::Fail("melsecfx: short bit data");
  }
  std::vector<bool> out(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    const int at = plan.firstBit + k;
    out[static_cast<std::size_t>(k)] =
        ((data[static_cast<std::size_t>(at / 8)] >> (at % 8)) & 1) != 0;
  }
  return out;
}

void FuzzReplies(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto bytes = ParseReadReply(text);
  if (bytes) {
    (void)BitsOf({.firstByte = 0, .byteCount = 2, .firstBit = 7}, *bytes, 2);
    (void)BitsOf({.firstByte = 0, .byteCount = 1, .firstBit = 3}, *bytes, 1);
  }
}

}  // namespace tarveloquin::protocols::melsecfx
