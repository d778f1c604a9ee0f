#include "protocols/twincat/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/text.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

// The code an AdsError carries, as the text of a cause of this kind.
constexpr base::ErrorKind kAdsCodeKind{"ADS error code"};

constexpr std::array<std::string_view, 10> kCommandNames = {"",
                                                            "ReadDeviceInfo",
                                                            "Read",
                                                            "Write",
                                                            "ReadState",
                                                            "WriteControl",
                                                            "AddDeviceNotification",
                                                            "DeleteDeviceNotification",
                                                            "DeviceNotification",
                                                            "ReadWrite"};

struct AdsErrorEntry {
  std::uint32_t code;
  std::string_view text;
};

constexpr std::array<AdsErrorEntry, 59> kAdsErrors = {{
    {0x0, "no error"},
    {0x1, "internal error"},
    {0x2, "no real-time"},
    {0x3, "allocation locked, memory error"},
    {0x4, "mailbox full"},
    {0x5, "wrong receive HMSG"},
    {0x6, "target port not found \u2014 is the PLC runtime started?"},
    {0x7, "target machine not found \u2014 is an AMS route configured for this client?"},
    {0x8, "unknown command id"},
    {0x9, "bad task id"},
    {0xA, "no IO"},
    {0xB, "unknown AMS command"},
    {0xC, "Win32 error"},
    {0xD, "port not connected"},
    {0xE, "invalid AMS length"},
    {0xF, "invalid AMS Net Id"},
    {0x10, "low installation level"},
    {0x11, "no debug available"},
    {0x12, "port disabled"},
    {0x13, "port already connected"},
    {0x14, "AMS sync Win32 error"},
    {0x15, "AMS sync timeout"},
    {0x16, "AMS sync error"},
    {0x17, "AMS sync no index map"},
    {0x18, "invalid AMS port"},
    {0x19, "no memory"},
    {0x1A, "TCP send error"},
    {0x1B, "host unreachable"},
    {0x1C, "invalid AMS fragment"},
    {0x701, "service is not supported by the server"},
    {0x702, "invalid index group"},
    {0x703, "invalid index offset"},
    {0x704, "reading or writing not permitted"},
    {0x705, "parameter size not correct"},
    {0x706, "invalid parameter values"},
    {0x707, "device is not in a ready state"},
    {0x708, "device is busy"},
    {0x709, "invalid operating system context"},
    {0x70A, "out of memory"},
    {0x70B, "invalid parameter values"},
    {0x70C, "not found"},
    {0x70D, "syntax error in file or command"},
    {0x70E, "objects do not match"},
    {0x70F, "object already exists"},
    {0x710, "symbol not found \u2014 check the variable name and that the project is downloaded"},
    {0x711, "symbol version invalid \u2014 the PLC was rebuilt, so cached handles are stale"},
    {0x712, "server is in an invalid state"},
    {0x713, "AdsTransMode not supported"},
    {0x714, "notification handle is invalid"},
    {0x715, "notification client not registered"},
    {0x716, "no more notification handles"},
    {0x717, "notification size too large"},
    {0x718, "device not initialised"},
    {0x719, "device has a timeout"},
    {0x745, "timeout elapsed"},
    {0x746, "Win32 error"},
    {0x747, "invalid buffer"},
    {0x748, "invalid handle"},
    {0x749, "no locked memory"},
}};

void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t GetU16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t GetU32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
NetID GetNetID(ByteView b, std::size_t at) {
  NetID id;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 6, id.bytes.begin());
  return id;
}

std::string IndexOp(std::string_view command, std::uint32_t group, std::uint32_t offset) {
  return fmt::format("{}(0x{:X}:0x{:X})", command, group, offset);
}

}  // namespace

std::string CommandName(std::uint16_t command) {
  if (command >= 1 && command < kCommandNames.size()) return std::string(kCommandNames[command]);
  return fmt::format("command-0x{:04X}", command);
}

std::string AdsErrorText(std::uint32_t code) {
  for (const AdsErrorEntry& e : kAdsErrors) {
    if (e.code == code) return std::string(e.text);
  }
  return fmt::format("ADS error {} (0x{:X})", code, code);
}

base::Error AdsError(std::uint32_t code, std::string_view op) {
  return base::Error::Wrap(fmt::format("twincat: {} failed: {}", op, AdsErrorText(code)),
                           base::Error(std::to_string(code), &kAdsCodeKind), &kAdsError);
}

std::optional<std::uint32_t> AdsCode(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() != &kAdsCodeKind) continue;
    std::uint32_t code = 0;
    const std::string& text = e->Message();
    if (std::from_chars(text.data(), text.data() + text.size(), code).ec == std::errc()) {
      return code;
    }
  }
  return std::nullopt;
}

Bytes BuildFrame(AmsHeader h, ByteView data) {
  h.dataLength = static_cast<std::uint32_t>(data.size());
  Bytes out;
  out.reserve(kTcpHeaderSize + kAmsHeaderSize + data.size());
  PutU16(out, 0);
  PutU32(out, static_cast<std::uint32_t>(kAmsHeaderSize + data.size()));
  out.insert(out.end(), h.target.bytes.begin(), h.target.bytes.end());
  PutU16(out, h.targetPort);
  out.insert(out.end(), h.source.bytes.begin(), h.source.bytes.end());
  PutU16(out, h.sourcePort);
  PutU16(out, h.command);
  PutU16(out, h.state);
  PutU32(out, h.dataLength);
  PutU32(out, h.errorCode);
  PutU32(out, h.invokeId);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

AmsHeader DecodeAmsHeader(ByteView b) {
  return {.target = GetNetID(b, 0),
          .targetPort = GetU16(b, 6),
          .source = GetNetID(b, 8),
          .sourcePort = GetU16(b, 14),
          .command = GetU16(b, 16),
          .state = GetU16(b, 18),
          .dataLength = GetU32(b, 20),
          .errorCode = GetU32(b, 24),
          .invokeId = GetU32(b, 28)};
}

base::Result<Frame> ParseFrame(ByteView frame) {
  if (frame.size() < kTcpHeaderSize + kAmsHeaderSize) {
    return base::Fail(
        fmt::format("twincat: reply declares {} bytes, below the AMS header size",
                    frame.size() < kTcpHeaderSize ? 0 : frame.size() - kTcpHeaderSize));
  }
  if (frame[0] != 0 || frame[1] != 0) {
    return base::Fail(fmt::format("twincat: AMS/TCP reserved bytes are 0x{:02X}{:02X}, want 0x0000",
                                  frame[0], frame[1]));
  }
  Frame f{.header = DecodeAmsHeader(frame.subspan(kTcpHeaderSize))};
  const std::size_t start = kTcpHeaderSize + kAmsHeaderSize;
  if (f.header.dataLength > frame.size() - start) {
    return base::Fail(
        fmt::format("twincat: AMS data length {} exceeds the frame", f.header.dataLength));
  }
  f.data = frame.subspan(start, f.header.dataLength);
  return f;
}

std::size_t MaxReplyData(std::uint16_t command, std::uint32_t asked) {
  switch (command) {
    case kReadDeviceInfo:
      return 24;
    case kRead:
      return 8 + static_cast<std::size_t>(asked);
    case kWrite:
      return 4;
    case kReadWrite:
      return 8 + static_cast<std::size_t>(asked);
    default:
      return 0;
  }
}

Bytes ReadRequest(std::uint32_t group, std::uint32_t offset, std::uint32_t length) {
  Bytes out;
  PutU32(out, group);
  PutU32(out, offset);
  PutU32(out, length);
  return out;
}

Bytes WriteRequest(std::uint32_t group, std::uint32_t offset, ByteView data) {
  Bytes out = ReadRequest(group, offset, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes HandleRequest(std::string_view symbol) {
  Bytes out = ReadRequest(kSymbolHandleByName, 0, 4);
  PutU32(out, static_cast<std::uint32_t>(symbol.size() + 1));
  out.insert(out.end(), symbol.begin(), symbol.end());
  out.push_back(0);
  return out;
}

Bytes ReleaseRequest(std::uint32_t handle) {
  Bytes value;
  PutU32(value, handle);
  return WriteRequest(kReleaseSymbolHandle, 0, value);
}

base::Result<DeviceInfo> ParseDeviceInfoReply(ByteView data) {
  if (data.size() < 4) return base::Fail("twincat: ReadDeviceInfo reply has no result code");
  if (const std::uint32_t result = GetU32(data, 0); result != 0) {
    return base::Fail(AdsError(result, "ReadDeviceInfo"));
  }
  if (data.size() < 24) return base::Fail("twincat: short ReadDeviceInfo reply");
  DeviceInfo info{.major = data[4], .minor = data[5], .build = GetU16(data, 6)};
  const auto name = data.subspan(8, 16);
  info.name.assign(name.begin(), std::find(name.begin(), name.end(), 0));
  return info;
}

base::Result<Bytes> ParseReadReply(ByteView data, std::uint32_t group, std::uint32_t offset) {
  if (data.size() < 4) return base::Fail("twincat: Read reply has no result code");
  if (const std::uint32_t result = GetU32(data, 0); result != 0) {
    return base::Fail(AdsError(result, IndexOp("Read", group, offset)));
  }
  if (data.size() < 8) return base::Fail("twincat: short Read reply");
  const std::uint32_t length = GetU32(data, 4);
  if (length > data.size() - 8) {
    return base::Fail(fmt::format("twincat: Read reply declares {} bytes but carries {}", length,
                                  data.size() - 8));
  }
  return Bytes(data.begin() + 8, data.begin() + 8 + length);
}

base::Status ParseWriteReply(ByteView data, std::uint32_t group, std::uint32_t offset) {
  if (data.size() < 4) return base::Fail("twincat: short Write reply");
  if (const std::uint32_t result = GetU32(data, 0); result != 0) {
    return base::Fail(AdsError(result, IndexOp("Write", group, offset)));
  }
  return {};
}

base::Result<std::uint32_t> ParseHandleReply(ByteView data, std::string_view symbol) {
  const std::string quoted = base::Quote(symbol);
  if (data.size() < 4) {
    return base::Fail(fmt::format("twincat: handle reply for {} has no result code", quoted));
  }
  if (const std::uint32_t result = GetU32(data, 0); result != 0) {
    return base::Fail(AdsError(result, fmt::format("resolving symbol {}", quoted)));
  }
  if (data.size() < 8) return base::Fail(fmt::format("twincat: short handle reply for {}", quoted));
  const std::uint32_t length = GetU32(data, 4);
  if (length < 4 || data.size() < 12) {
    return base::Fail(
        fmt::format("twincat: handle reply for {} carries {} bytes, want 4", quoted, length));
  }
  return GetU32(data, 8);
}

Bytes SumReadRequest(std::span<const SumItem> items) {
  Bytes out;
  out.reserve(16 + 12 * items.size());
  PutU32(out, kSumRead);
  PutU32(out, static_cast<std::uint32_t>(items.size()));
  PutU32(out, SumReadLength(items));
  PutU32(out, static_cast<std::uint32_t>(12 * items.size()));
  for (const SumItem& item : items) {
    PutU32(out, item.group);
    PutU32(out, item.offset);
    PutU32(out, item.length);
  }
  return out;
}

std::uint32_t SumReadLength(std::span<const SumItem> items) {
  std::uint64_t total = 0;
  for (const SumItem& item : items) total += 4 + std::uint64_t{item.length};
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

base::Result<std::vector<base::Result<Bytes>>> ParseSumReadReply(ByteView data,
                                                                 std::span<const SumItem> items) {
  if (data.size() < 4) return base::Fail("twincat: ReadWrite reply has no result code");
  if (const std::uint32_t result = GetU32(data, 0); result != 0) {
    return base::Fail(
        AdsError(result, IndexOp("ReadWrite", kSumRead, static_cast<std::uint32_t>(items.size()))));
  }
  if (data.size() < 8) return base::Fail("twincat: short ReadWrite reply");
  const std::uint32_t length = GetU32(data, 4);
  if (length != data.size() - 8) {
    return base::Fail(fmt::format("twincat: ReadWrite reply declares {} bytes but carries {}",
                                  length, data.size() - 8));
  }
  // The request fixes the reply's length: a result code per item, then each item's slot of the
  // length asked for, whether it was read or not. A reply of another length (a result code short,
  // a slot cut or added) cannot be laid over the items: taken by position, a tag would get its
  // neighbour's bytes.
  const std::uint32_t want = SumReadLength(items);
  if (length != want) {
    return base::Fail(fmt::format("twincat: sum read reply of {} items carries {} bytes, want {}",
                                  items.size(), length, want));
  }
  const ByteView payload = data.subspan(8, length);
  std::vector<base::Result<Bytes>> out;
  out.reserve(items.size());
  std::size_t at = 4 * items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SumItem& item = items[i];
    const std::size_t end = at + item.length;
    if (const std::uint32_t code = GetU32(payload, 4 * i); code != 0) {
      out.push_back(base::Fail(AdsError(code, IndexOp("Read", item.group, item.offset))));
    } else {
      out.push_back(Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                          payload.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    at = end;
  }
  return out;
}

void FuzzReplies(ByteView input) {
  {
    const SumItem items[] = {{kSymbolValueByHandle, 0x1A, 4}, {kSymbolValueByHandle, 0x1B, 2}};
    (void)ParseSumReadReply(input, items);
  }
  if (auto f = ParseFrame(input); f) {
    (void)ParseReadReply(f->data, kSymbolValueByHandle, 1);
    (void)ParseHandleReply(f->data, "MAIN.x");
  }
  (void)ParseDeviceInfoReply(input);
  (void)ParseReadReply(input, kSymbolValueByHandle, 0x1A);
  (void)ParseWriteReply(input, kSymbolValueByHandle, 0x1A);
  (void)ParseHandleReply(input, "GVL.Counter");
  if (auto err = ParseDeviceInfoReply(input); !err) (void)AdsCode(err.error());
}

}  // namespace tarveloquin::protocols::twincat
