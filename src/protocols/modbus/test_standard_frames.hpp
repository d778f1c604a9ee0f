// For tests: Modbus serial frames written from the serial-line standard, byte by byte (their CRC,
// LRC and layout owe nothing to our encoder), for the stations the tests play.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarveloquin::protocols::modbus::standard {

// Register `address` of station `unit` holds unit * 1000 + address.
inline std::uint16_t ValueAt(int unit, int address) {
  return static_cast<std::uint16_t>(unit * 1000 + address);
}

// CRC-16 as the standard gives it: preset FFFF, each byte XORed into the low half, shifted
// right 8 times with A001 applied when a 1 drops out; sent low byte first.
inline std::uint16_t StandardCrc(std::string_view bytes) {
  std::uint16_t crc = 0xFFFF;
  for (char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// LRC: the two's complement of the 8-bit sum of the bytes.
inline std::uint8_t StandardLrc(std::string_view bytes) {
  std::uint8_t sum = 0;
  for (char c : bytes) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return static_cast<std::uint8_t>(-sum);
}

inline std::string Byte(int v) { return std::string(1, static_cast<char>(v & 0xFF)); }

enum class Mode : std::uint8_t { kRtu, kAscii };

// Address, PDU, and the check of one frame as it goes on the line.
inline std::string Frame(Mode mode, int unit, const std::string& pdu) {
  const std::string body = Byte(unit) + pdu;
  if (mode == Mode::kRtu) {
    const std::uint16_t crc = StandardCrc(body);
    return body + Byte(crc & 0xFF) + Byte(crc >> 8);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = ":";
  for (char c : body + Byte(StandardLrc(body))) {
    const auto b = static_cast<std::uint8_t>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out + "\r\n";
}

// The answer of `unit` to "read holding registers" at `address` for `count` registers: function
// 03, a byte count, the registers high byte first.
inline std::string ReadAnswer(Mode mode, int unit, int address, int count) {
  std::string pdu = Byte(0x03) + Byte(2 * count);
  for (int i = 0; i < count; ++i) {
    const std::uint16_t v = ValueAt(unit, address + i);
    pdu += Byte(v >> 8) + Byte(v);
  }
  return Frame(mode, unit, pdu);
}

}  // namespace tarveloquin::protocols::modbus::standard
