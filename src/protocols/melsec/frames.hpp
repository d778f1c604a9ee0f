// MC protocol 3E frames in binary coding: batch reads and writes of word and bit devices. Every
// field of more than one byte is little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/melsec/address.hpp"

namespace tarveloquin::protocols::melsec {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 9;  // subheader to the response data length
inline constexpr std::uint16_t kBatchRead = 0x0401;
inline constexpr std::uint16_t kBatchWrite = 0x1401;
inline constexpr std::uint16_t kRandomRead = 0x0403;
// The most word and double-word points one random read carries (Q and L series stations).
inline constexpr int kMaxRandomPoints = 192;
// The end code of a station that does not take a command or subcommand.
inline constexpr std::uint16_t kCommandRefused = 0xC059;
// The most points one request carries (a 16-bit field).
inline constexpr int kMaxPoints = 0xFFFF;
// The most words one write carries: the request data length (a 16-bit field) counts the 12 bytes
// from the monitoring timer to the number of points and the two bytes of each word.
inline constexpr int kMaxWriteWords = (0xFFFF - 12) / 2;
// What an error response carries after its end code: the network, PC, module I/O and station
// numbers of the station that refused and the refused command and subcommand.
inline constexpr std::size_t kErrorInfoSize = 9;

// The whole request: subheader 50 00, network 0, PC FF, module I/O 03FF, station 0, the length of
// what follows, the monitoring timer (16 x 250 ms), command, subcommand, head device number,
// device code, number of points, then the write data.
Bytes Build3E(std::uint16_t command, bool bits, const Address& a, int points, ByteView data = {});
Bytes BuildReadWords(const Address& a, int count);
Bytes BuildWriteWords(const Address& a, std::span<const std::uint16_t> words);
Bytes BuildReadBits(const Address& a, int count);
Bytes BuildWriteBits(const Address& a, const std::vector<bool>& bits);

// One point of a random read: a device number and its device code.
struct DevicePoint {
  std::uint32_t num = 0;
  std::uint8_t code = 0;
};
// A random read in word units (subcommand 0): the word points, then the double-word points. The
// response data holds two bytes for each word point, then four for each double word (its lower
// word first), every word low byte first.
Bytes BuildRandomRead(std::span<const DevicePoint> words, std::span<const DevicePoint> dwords);

// Two points a byte: an even point in the high nibble (0x10), an odd one in the low (0x01).
Bytes PackBits(const std::vector<bool>& bits);
base::Result<std::vector<bool>> UnpackBits(ByteView data, int count);

// The response data length of a response header (at least kHeaderSize bytes).
std::size_t BodyLength(ByteView header);
// The most response data (end code included) a request can be answered with: its data, or an
// error response's end code and error information.
std::size_t MaxBody(std::size_t dataAsked);

// The response data after a zero end code; a view into `response`.
base::Result<ByteView> Parse3E(ByteView response);
std::string_view EndCodeText(std::uint16_t code);
// The end code of a response long enough to carry one.
std::optional<std::uint16_t> EndCodeOf(ByteView response);

// Runs every reply parser over `data` (the fuzz target and the mutation pass).
void FuzzReplies(ByteView data);

}  // namespace tarveloquin::protocols::melsec
