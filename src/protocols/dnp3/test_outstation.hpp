// Test helpers that play a DNP3 outstation: its response frames (DIR 0, PRM 1, unconfirmed user
// data), the response fragments of the objects the tests use, and the request a master sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocols/dnp3/frames.hpp"
#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols::dnp3::testpeer {

// A frame as a station sends it with its own control octet.
inline Bytes StationFrame(std::uint8_t control, std::uint16_t destination, std::uint16_t source,
                          ByteView userData) {
  Bytes f = BuildLinkFrame(destination, source, userData);
  f[3] = control;
  const std::uint16_t crc = serialframe::Crc16Dnp(ByteView(f).first(8));
  f[8] = static_cast<std::uint8_t>(crc & 0xFF);
  f[9] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

// The frames of an outstation's response fragment, segments numbered from 0, joined.
inline Bytes OutstationFrames(std::uint16_t outstation, std::uint16_t master, ByteView fragment,
                              std::uint8_t control = 0x44) {
  Bytes out;
  std::size_t at = 0;
  std::uint8_t s = 0;
  do {
    const std::size_t n = std::min(kMaxSegmentData, fragment.size() - at);
    Bytes seg{static_cast<std::uint8_t>((s & 0x3F) | (at == 0 ? kFir : 0) |
                                        (at + n == fragment.size() ? kFin : 0))};
    seg.insert(seg.end(), fragment.begin() + static_cast<std::ptrdiff_t>(at),
               fragment.begin() + static_cast<std::ptrdiff_t>(at + n));
    const Bytes f = StationFrame(control, master, outstation, seg);
    out.insert(out.end(), f.begin(), f.end());
    at += n;
    ++s;
  } while (at < fragment.size());
  return out;
}

// A response fragment: application control (FIR, FIN and the sequence number, plus `extra`
// bits), the function, IIN and the object octets.
inline Bytes ResponseFragment(std::uint8_t seq, Bytes objects, std::uint8_t function = 0x81,
                              std::uint8_t extra = 0, std::uint16_t iin = 0) {
  Bytes f{static_cast<std::uint8_t>(0xC0 | extra | (seq & 0x0F)), function,
          static_cast<std::uint8_t>(iin & 0xFF), static_cast<std::uint8_t>(iin >> 8)};
  f.insert(f.end(), objects.begin(), objects.end());
  return f;
}

// g30v1 of one point under qualifier 0x00 (or 0x01 past 255).
inline Bytes AnalogObject(int index, std::int32_t value, std::uint8_t flags = 0x01) {
  Bytes o{30, 1};
  if (index <= 255) {
    o.insert(o.end(), {0x00, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index)});
  } else {
    const auto lo = static_cast<std::uint8_t>(index & 0xFF);
    const auto hi = static_cast<std::uint8_t>(index >> 8);
    o.insert(o.end(), {0x01, lo, hi, lo, hi});
  }
  const auto v = static_cast<std::uint32_t>(value);
  o.insert(o.end(), {flags, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
  return o;
}

// The request one master frame carries: its addresses and its application fragment (one
// segment).
struct SeenRequest {
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  Bytes fragment;
  std::uint8_t Seq() const { return fragment.empty() ? 0 : fragment[0] & 0x0F; }
};

// Reads one frame with `read(n)` (exactly n bytes, or nothing) and decodes it.
template <typename ReadFn>
std::optional<SeenRequest> ReadRequest(ReadFn&& read) {
  std::optional<Bytes> header = read(kLinkHeaderSize);
  if (!header || header->size() != kLinkHeaderSize) return std::nullopt;
  Bytes frame = *header;
  const std::size_t size = FrameLen((*header)[2]);
  if (size > kLinkHeaderSize) {
    std::optional<Bytes> rest = read(size - kLinkHeaderSize);
    if (!rest || rest->size() != size - kLinkHeaderSize) return std::nullopt;
    frame.insert(frame.end(), rest->begin(), rest->end());
  }
  auto parsed = ParseLinkFrame(frame);
  if (!parsed || parsed->data.empty()) return std::nullopt;
  return SeenRequest{parsed->destination, parsed->source,
                     Bytes(parsed->data.begin() + 1, parsed->data.end())};
}

// CRC-16/DNP as the link layer defines it: polynomial 3D65h (reflected A6BCh), initial value 0,
// the result complemented and sent low octet first. Written from the standard, not taken from
// our encoder.
inline std::uint16_t LinkCrc(ByteView data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA6BC : crc >> 1;
  }
  return static_cast<std::uint16_t>(~crc);
}

inline void AppendWithCrc(Bytes& out, Bytes block) {
  const std::uint16_t crc = LinkCrc(block);
  out.insert(out.end(), block.begin(), block.end());
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// What an outstation notes of one master frame.
struct MasterFrame {
  std::uint16_t destination = 0;
  std::uint16_t source = 0;
  std::uint8_t seq = 0;  // the application sequence number
};

// Reads one master frame whole with `read(n, wait)` (the bytes that came within `wait`, as a
// string): the header block, then the user data in blocks of 16 octets, each with its CRC.
// Nothing when no frame came or it does not start like one.
template <typename ReadFn>
std::optional<MasterFrame> ReadMasterFrame(ReadFn&& read) {
  using namespace std::chrono_literals;
  const std::string header = read(std::size_t{10}, std::chrono::milliseconds(200));
  if (header.size() != 10) return std::nullopt;
  const auto h = [&](std::size_t i) { return static_cast<std::uint8_t>(header[i]); };
  if (h(0) != 0x05 || h(1) != 0x64 || h(2) < 5) return std::nullopt;
  const std::size_t userData = h(2) - 5u;
  const std::string body =
      read(userData + 2 * ((userData + 15) / 16), std::chrono::milliseconds(1000));
  if (body.size() < 3) return std::nullopt;
  return MasterFrame{.destination = static_cast<std::uint16_t>(h(4) | h(5) << 8),
                     .source = static_cast<std::uint16_t>(h(6) | h(7) << 8),
                     // after the transport octet
                     .seq = static_cast<std::uint8_t>(body[1] & 0x0F)};
}

// The response of an outstation to a master frame: AI3 (g30v1, index 3) = 1234.
inline std::string Ai3Response(const MasterFrame& request) {
  const std::uint16_t src = request.source;
  const std::uint16_t dst = request.destination;
  Bytes frame;
  // Link header: length 20 (5 + 15 octets of user data), control 44h (DIR 0, PRM 1,
  // unconfirmed user data), destination the master, source this outstation.
  AppendWithCrc(frame, {0x05, 0x64, 0x14, 0x44, static_cast<std::uint8_t>(src & 0xFF),
                        static_cast<std::uint8_t>(src >> 8), static_cast<std::uint8_t>(dst & 0xFF),
                        static_cast<std::uint8_t>(dst >> 8)});
  // Transport FIR FIN; application FIR FIN and the request's sequence, RESPONSE (81h), IIN
  // 0000; g30v1 qualifier 00h, start 3, stop 3: flags 01h (online), 1234 as int32.
  AppendWithCrc(frame, {0xC0, static_cast<std::uint8_t>(0xC0 | request.seq), 0x81, 0x00, 0x00, 0x1E,
                        0x01, 0x00, 0x03, 0x03, 0x01, 0xD2, 0x04, 0x00, 0x00});
  return std::string(frame.begin(), frame.end());
}

}  // namespace tarveloquin::protocols::dnp3::testpeer
