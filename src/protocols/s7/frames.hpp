// S7 communication messages (protocol id 0x32): the job requests the client sends and the checks
// of the ack-data replies it reads. Pure functions over bytes; the client sends them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "protocols/s7/address.hpp"

namespace tarveloquin::protocols::s7 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The PDU size asked for, and the most of a granted size the client uses.
inline constexpr int kRequestedPdu = 960;
inline constexpr int kMinPdu = 32;
// Fixed parts of a read reply and of a write request, for chunking.
inline constexpr int kReadOverhead = 18;
inline constexpr int kWriteOverhead = 28;
// A read job of several items: its fixed part (header and function with item count), the size of
// each item it names, the fixed part of its reply and of each item answered (before the data,
// which is padded to an even length but for the last item). CPUs take at most 20 items a job.
inline constexpr int kReadJobFixed = 12;
inline constexpr int kReadJobItem = 12;
inline constexpr int kReadReplyFixed = 14;
inline constexpr int kReadReplyItem = 4;
inline constexpr int kMaxReadItems = 20;

// Transport sizes of a variable item and of write data.
inline constexpr std::uint8_t kTsBit = 0x01;
inline constexpr std::uint8_t kTsByte = 0x02;
inline constexpr std::uint8_t kDataBit = 0x03;
inline constexpr std::uint8_t kDataBytes = 0x04;
inline constexpr std::uint8_t kDataOctets = 0x09;

// One variable item: transport size, count, data block, area and the 24-bit address.
struct Item {
  std::uint8_t transport = kTsByte;
  std::uint16_t count = 0;
  std::uint16_t db = 0;
  Area area = 0;
  std::uint32_t address = 0;  // byte * 8 + bit, or a timer or counter number
};

Bytes BuildSetup(std::uint16_t reference);
Bytes BuildRead(std::uint16_t reference, const Item& item);
Bytes BuildReadItems(std::uint16_t reference, std::span<const Item> items);
Bytes BuildWrite(std::uint16_t reference, const Item& item, std::uint8_t dataTransport,
                 std::uint16_t lengthField, ByteView data);

// An ack-data reply, its parameters and data pointing into the reply.
struct Ack {
  std::uint16_t reference = 0;
  ByteView params;
  ByteView data;
};
base::Result<Ack> ParseAck(ByteView reply);
// The PDU size a setup reply grants, before the client's own cap.
base::Result<int> ParseSetup(ByteView params);
// The bytes of a read reply's one data item.
base::Result<ByteView> ParseReadData(ByteView data);
// The bytes a read of the item gives back.
std::size_t ItemBytes(const Item& item);
// The items of a reply to a read of `items`: each one's bytes or its item error. A reply that is
// not laid out for these items (another count in its parameters, an item of another length than
// asked for, items cut short or bytes after the last) is the error.
base::Result<std::vector<base::Result<ByteView>>> ParseReadItems(ByteView params, ByteView data,
                                                                 std::span<const Item> items);
base::Status ParseWriteData(ByteView data);
base::Error ItemError(std::uint8_t code);

// Runs every reply parser over `input` and checks what they return; for the fuzz target and the
// mutation pass.
void FuzzReplies(ByteView input);

}  // namespace tarveloquin::protocols::s7
