// ADS over AMS/TCP: the frame (6 bytes of AMS/TCP header, the 32-byte AMS header, the command's
// data), the request data of the commands this client sends (a sum read of several variables
// included), their reply parsers, and the ADS error codes. Pure functions; all integers on the wire
// are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/twincat/address.hpp"

namespace tarveloquin::protocols::twincat {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kDefaultPort = 48898;
inline constexpr std::size_t kTcpHeaderSize = 6;
inline constexpr std::size_t kAmsHeaderSize = 32;

inline constexpr std::uint16_t kReadDeviceInfo = 1;
inline constexpr std::uint16_t kRead = 2;
inline constexpr std::uint16_t kWrite = 3;
inline constexpr std::uint16_t kReadWrite = 9;

inline constexpr std::uint16_t kStateCommand = 0x0004;
inline constexpr std::uint16_t kStateResponse = 0x0001;

inline constexpr std::uint32_t kSymbolHandleByName = 0xF003;
inline constexpr std::uint32_t kSymbolValueByHandle = 0xF005;
inline constexpr std::uint32_t kReleaseSymbolHandle = 0xF006;
inline constexpr std::uint32_t kSumRead = 0xF080;
// The most sub-requests a router takes in one sum request.
inline constexpr std::size_t kMaxSumItems = 500;

inline constexpr std::uint32_t kSymbolNotFound = 0x710;
inline constexpr std::uint32_t kSymbolVersionInvalid = 0x711;

// An AMS or ADS error code reported by the target: its message is
// "twincat: <op> failed: <text>"; AdsCode reads the code back.
inline constexpr base::ErrorKind kAdsError{"ADS error"};

struct AmsHeader {
  NetID target;
  std::uint16_t targetPort = 0;
  NetID source;
  std::uint16_t sourcePort = 0;
  std::uint16_t command = 0;
  std::uint16_t state = 0;
  std::uint32_t dataLength = 0;
  std::uint32_t errorCode = 0;
  std::uint32_t invokeId = 0;
};

struct DeviceInfo {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint16_t build = 0;
  std::string name;
};

// "Read", or "command-0x%04X" for an id outside the table.
std::string CommandName(std::uint16_t command);
// The table's text of an ADS error code, or "ADS error %d (0x%X)".
std::string AdsErrorText(std::uint32_t code);
// The error of a code reported for `op`.
base::Error AdsError(std::uint32_t code, std::string_view op);
// The code of an AdsError anywhere in err's chain; nullopt when there is none.
std::optional<std::uint32_t> AdsCode(const base::Error& err);

// The whole frame: the AMS/TCP header, `h` (its dataLength set from `data`) and the data.
Bytes BuildFrame(AmsHeader h, ByteView data);
// The 32 AMS header bytes read back; `bytes` holds at least 32.
AmsHeader DecodeAmsHeader(ByteView bytes);
struct Frame {
  AmsHeader header;
  ByteView data;  // points into the parsed bytes
};
// A received frame, AMS/TCP header included: the reserved bytes and the data length checked.
base::Result<Frame> ParseFrame(ByteView frame);

// The most the data of a reply to `command` may hold, when `asked` bytes are read: a longer
// declared length drops the link unread.
std::size_t MaxReplyData(std::uint16_t command, std::uint32_t asked);

// Request data.
Bytes ReadRequest(std::uint32_t group, std::uint32_t offset, std::uint32_t length);
Bytes WriteRequest(std::uint32_t group, std::uint32_t offset, ByteView data);
Bytes HandleRequest(std::string_view symbol);
Bytes ReleaseRequest(std::uint32_t handle);

// One sub-request of a sum read.
struct SumItem {
  std::uint32_t group = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};
// The ReadWrite request data of a sum read of `items`: index group 0xF080 with the item count as
// the offset, the reply length (an error code and the bytes of each item), then each item's
// group, offset and length.
Bytes SumReadRequest(std::span<const SumItem> items);
// The reply length a sum read of `items` asks for.
std::uint32_t SumReadLength(std::span<const SumItem> items);

// Reply data.
base::Result<DeviceInfo> ParseDeviceInfoReply(ByteView data);
base::Result<Bytes> ParseReadReply(ByteView data, std::uint32_t group, std::uint32_t offset);
base::Status ParseWriteReply(ByteView data, std::uint32_t group, std::uint32_t offset);
base::Result<std::uint32_t> ParseHandleReply(ByteView data, std::string_view symbol);

// The ReadWrite reply to a sum read of `items`: an error of the whole (the call's own result
// code, a reply of any length but the one the request implies), else each item's bytes (its slot
// of the asked length) or its error, worded as a Read of the item alone.
base::Result<std::vector<base::Result<Bytes>>> ParseSumReadReply(ByteView data,
                                                                 std::span<const SumItem> items);

// Every reply parser over one input (the fuzz target).
void FuzzReplies(ByteView input);

}  // namespace tarveloquin::protocols::twincat
