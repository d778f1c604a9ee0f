#include "protocols/serialframe/serialframe.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::serialframe {

namespace {

std::uint16_t FrameBe16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void FramePutBe16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

}  // namespace

// --- RTU --------------------------------------------------------------------------------------

std::uint16_t Crc16(ByteView data) {
  std::uint16_t crc = 0xFFFF;
  for (auto b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

namespace {

// The reflected CRC-16/DNP step of every byte value, so a byte costs one look-up.
constexpr std::array<std::uint16_t, 256> kDnpCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned crc = v;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA6BC : crc >> 1;
    table[v] = static_cast<std::uint16_t>(crc);
  }
  return table;
}();

}  // namespace

std::uint16_t Crc16Dnp(ByteView data) {
  std::uint16_t crc = 0;
  for (auto b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ kDnpCrcTable[(crc ^ b) & 0xFF]);
  return static_cast<std::uint16_t>(~crc);
}

namespace {

// The reflected 0xA001 step of every byte value.
constexpr std::array<std::uint16_t, 256> kArcCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned crc = v;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[v] = static_cast<std::uint16_t>(crc);
  }
  return table;
}();

}  // namespace

std::uint16_t Crc16Arc(ByteView data) {
  std::uint16_t crc = 0;
  for (auto b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ kArcCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

Bytes EncodeRTU(std::uint8_t unit, ByteView pdu) {
  Bytes out;
  out.reserve(pdu.size() + 3);
  out.push_back(unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  const std::uint16_t crc = Crc16(out);
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  return out;
}

std::uint16_t CarriedCRC(ByteView frame) {
  return static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
}

bool CheckCRC(ByteView frame) {
  if (frame.size() < 4) return false;
  return CarriedCRC(frame) == Crc16(frame.first(frame.size() - 2));
}

std::chrono::nanoseconds SilentInterval(int baud, int dataBits, int stopBits,
                                        std::string_view parity) {
  const std::string p = base::AsciiLower(parity);
  const long long bits = 1 + (dataBits == 0 ? 8 : dataBits) + (stopBits == 0 ? 1 : stopBits) +
                         (p.empty() || p == "none" || p == "n" ? 0 : 1);
  const long long rate = baud == 0 ? 9600 : baud;
  const long long ns = rate > 0 ? 3'500'000'000LL * bits / rate : 0;
  return std::chrono::nanoseconds(std::max<long long>(ns, 1'750'000));
}

// --- ASCII ------------------------------------------------------------------------------------

std::uint8_t Sum8(ByteView data) {
  std::uint8_t sum = 0;
  for (auto b : data) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

std::uint8_t Lrc(ByteView data) { return static_cast<std::uint8_t>(-Sum8(data)); }

Bytes EncodeASCII(std::uint8_t unit, ByteView pdu) {
  Bytes out;
  out.reserve(1 + 2 * (pdu.size() + 2) + 2);
  auto put = [&out](std::uint8_t b) {
    out.push_back(static_cast<std::uint8_t>(kUpperHexDigits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kUpperHexDigits[b & 0x0F]));
  };
  std::uint8_t sum = unit;
  out.push_back(':');
  put(unit);
  for (auto b : pdu) {
    put(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  put(static_cast<std::uint8_t>(-sum));
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

std::expected<Bytes, HexFault> DecodeHexPairs(ByteView hex) {
  Bytes raw;
  raw.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = base::HexDigit(static_cast<char>(hex[i]));
    const int lo = base::HexDigit(static_cast<char>(hex[i + 1]));
    if (hi < 0) return std::unexpected(HexFault{i, hex[i]});
    if (lo < 0) return std::unexpected(HexFault{i + 1, hex[i + 1]});
    raw.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (hex.size() % 2 != 0) return std::unexpected(HexFault{hex.size() - 1, hex.back()});
  return raw;
}

std::expected<std::pair<std::uint8_t, Bytes>, AsciiError> DecodeASCII(ByteView frame) {
  if (frame.size() < 3 || frame[0] != ':') return std::unexpected(AsciiError{AsciiFault::kNoStart});
  std::size_t end = std::string_view::npos;
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    if (frame[i] == '\r' && frame[i + 1] == '\n') {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return std::unexpected(AsciiError{AsciiFault::kNoEnd});
  const ByteView hex = frame.subspan(1, end - 1);
  if (hex.size() % 2 != 0) return std::unexpected(AsciiError{AsciiFault::kOdd});
  auto raw = DecodeHexPairs(hex);
  if (!raw) return std::unexpected(AsciiError{AsciiFault::kNotHex, raw.error().byte});
  if (raw->size() < 3) return std::unexpected(AsciiError{AsciiFault::kTooShort});
  std::uint8_t sum = 0;
  for (auto b : *raw) sum = static_cast<std::uint8_t>(sum + b);
  if (sum != 0) return std::unexpected(AsciiError{AsciiFault::kLrc});
  return std::pair<std::uint8_t, Bytes>((*raw)[0], Bytes(raw->begin() + 1, raw->end() - 1));
}

// --- MBAP -------------------------------------------------------------------------------------

Bytes EncodeMBAP(std::uint16_t transaction, std::uint8_t unit, ByteView pdu) {
  Bytes out;
  out.reserve(kMbapHeaderSize + pdu.size());
  FramePutBe16(out, transaction);
  FramePutBe16(out, 0);
  FramePutBe16(out, static_cast<std::uint32_t>(pdu.size() + 1));
  out.push_back(unit);
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

std::optional<MbapHeader> ReadMBAPHeader(ByteView header) {
  if (header.size() < kMbapHeaderSize) return std::nullopt;
  return MbapHeader{FrameBe16(header, 0), FrameBe16(header, 2), FrameBe16(header, 4), header[6]};
}

std::optional<MbapHeader> ParseMBAPHeader(ByteView header) {
  auto h = ReadMBAPHeader(header);
  if (!h || h->protocol != 0 || h->length < 2 || h->length > 254) return std::nullopt;
  return h;
}

}  // namespace tarveloquin::protocols::serialframe
