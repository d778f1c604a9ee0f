#include "protocols/profinet/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

namespace tarveloquin::protocols::profinet {
namespace {

base::Error Unread(std::string text) { return base::Error(std::move(text), &kUnreadRecord); }

void PutLe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutLe32(Bytes& out, std::uint32_t v) {
  PutLe16(out, static_cast<std::uint16_t>(v));
  PutLe16(out, static_cast<std::uint16_t>(v >> 16));
}
void PutBe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutBe32(Bytes& out, std::uint32_t v) {
  PutBe16(out, static_cast<std::uint16_t>(v >> 16));
  PutBe16(out, static_cast<std::uint16_t>(v));
}
std::uint16_t Be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t Be32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(Be16(b, at)) << 16 | Be16(b, at + 2);
}
std::uint32_t Le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string RecordText(ByteView b, std::size_t at, std::size_t n) {
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + n));
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// A UUID in its text order (time_low, time_mid, time_hi, then eight bytes) in wire order: the
// first three groups little-endian.
Uuid WireUuid(std::uint32_t timeLow, std::uint16_t timeMid, std::uint16_t timeHi,
              const std::array<std::uint8_t, 8>& tail) {
  Bytes b;
  PutLe32(b, timeLow);
  PutLe16(b, timeMid);
  PutLe16(b, timeHi);
  Uuid u{};
  std::copy(b.begin(), b.end(), u.begin());
  std::copy(tail.begin(), tail.end(), u.begin() + 8);
  return u;
}

const Uuid kInterfaceUuid =
    WireUuid(0xDEA00001, 0x6C97, 0x11D1, {0x82, 0x71, 0x00, 0xA0, 0x24, 0x42, 0xDF, 0x7D});

const char* RecordErrorText(std::uint8_t code1) {
  static const std::map<std::uint8_t, const char*> kTexts = {
      {0xB0, "invalid index"},
      {0xB1, "write length error"},
      {0xB2, "invalid slot or subslot"},
      {0xB3, "type conflict"},
      {0xB4, "invalid area or API"},
      {0xB5, "state conflict"},
      {0xB6, "access denied"},
      {0xB7, "invalid range"},
      {0xB8, "invalid parameter"},
      {0xB9, "invalid type"},
      {0xBA, "backup"},
      {0xC0, "read constrain conflict"},
      {0xC1, "write constrain conflict"},
      {0xC2, "resource busy"},
      {0xC3, "resource unavailable"},
  };
  auto it = kTexts.find(code1);
  return it == kTexts.end() ? nullptr : it->second;
}

}  // namespace

base::Error PNIOError(std::uint32_t status) {
  const char* text = RecordErrorText(static_cast<std::uint8_t>(status >> 8));
  std::string message =
      text != nullptr
          ? fmt::format("profinet: the device refused the record access: {} (PNIOStatus 0x{:08X})",
                        text, status)
          : fmt::format("profinet: the device refused the record access (PNIOStatus 0x{:08X})",
                        status);
  return base::Error(std::move(message), &kPNIOError);
}

Uuid ObjectUuid(std::uint16_t vendorId, std::uint16_t deviceId, std::uint16_t instance) {
  return WireUuid(
      0xDEA00000, 0x6C97, 0x11D1,
      {0x82, 0x71, static_cast<std::uint8_t>(instance >> 8), static_cast<std::uint8_t>(instance),
       static_cast<std::uint8_t>(deviceId >> 8), static_cast<std::uint8_t>(deviceId),
       static_cast<std::uint8_t>(vendorId >> 8), static_cast<std::uint8_t>(vendorId)});
}

Bytes RpcHeader(std::uint8_t packetType, const Uuid& object, const Uuid& activity,
                std::uint32_t sequence, std::uint16_t operation, std::uint16_t bodyLength) {
  Bytes h;
  h.reserve(kRpcHeaderSize);
  h.push_back(4);
  h.push_back(packetType);
  h.push_back(packetType == 0 ? 0x20 : 0x00);
  h.push_back(0);
  h.insert(h.end(), {0x10, 0x00, 0x00});
  h.push_back(0);
  h.insert(h.end(), object.begin(), object.end());
  h.insert(h.end(), kInterfaceUuid.begin(), kInterfaceUuid.end());
  h.insert(h.end(), activity.begin(), activity.end());
  PutLe32(h, 0);  // server boot time
  PutLe32(h, 1);  // interface version
  PutLe32(h, sequence);
  PutLe16(h, operation);
  PutLe16(h, 0xFFFF);
  PutLe16(h, 0xFFFF);
  PutLe16(h, bodyLength);
  PutLe16(h, 0);   // fragment number
  h.push_back(0);  // authentication protocol
  h.push_back(0);  // serial number, low byte
  return h;
}

Bytes ReadImplicitRequest(std::uint32_t sequence, std::uint32_t api, std::uint16_t slot,
                          std::uint16_t subslot, std::uint16_t index, std::uint32_t recordLength) {
  Bytes b;
  b.reserve(kReadRequestSize);
  PutLe32(b, recordLength + 64);  // ArgsMaximum
  PutLe32(b, 64);                 // ArgsLength
  PutLe32(b, recordLength + 64);  // MaximumCount
  PutLe32(b, 0);                  // Offset
  PutLe32(b, 64);                 // ActualCount
  PutBe16(b, 0x0009);             // IODReadReqHeader
  PutBe16(b, 60);
  b.push_back(1);
  b.push_back(0);
  PutBe16(b, static_cast<std::uint16_t>(sequence));
  b.insert(b.end(), 16, 0);  // ARUUID
  PutBe32(b, api);
  PutBe16(b, slot);
  PutBe16(b, subslot);
  PutBe16(b, 0);
  PutBe16(b, index);
  PutBe32(b, recordLength);
  b.insert(b.end(), 24, 0);  // TargetARUUID and padding
  return b;
}

base::Result<Bytes> ParseReadImplicitResponse(ByteView d, std::uint32_t sequence) {
  if (d.size() < 100) return base::Fail(Unread("profinet: short RPC response"));
  if (d[0] != 4) return base::Fail(Unread(fmt::format("profinet: RPC version {}", d[0])));
  if (Le32(d, 64) != sequence) {
    return base::Fail(base::Error("profinet: RPC response for another request", &kOtherRequest));
  }
  if (d[1] == 3 || d[1] == 6) {
    return base::Failf("profinet: the device rejected the RPC (packet type {})", d[1]);
  }
  if (d[1] != 2) {
    return base::Fail(Unread(fmt::format("profinet: unexpected RPC packet type {}", d[1])));
  }
  const bool little = (d[4] & 0x10) != 0;
  const std::uint32_t status = little ? Le32(d, 80) : Be32(d, 80);
  if (status != 0) return base::Fail(PNIOError(status));
  const std::uint32_t argsLength = little ? Le32(d, 84) : Be32(d, 84);
  const std::size_t available = std::min<std::size_t>(argsLength, d.size() - 100);
  if (available < 64 || Be16(d, 100) != 0x8009) {
    return base::Fail(Unread("profinet: no IODReadResHeader in the response"));
  }
  std::size_t n = std::min<std::size_t>(Be32(d, 136), available - 64);
  n = std::min(n, d.size() - 164);
  return Bytes(d.begin() + 164, d.begin() + 164 + static_cast<std::ptrdiff_t>(n));
}

base::Result<Bytes> BlockBody(ByteView record, std::uint16_t type) {
  if (record.size() < 6) return base::Fail(Unread("profinet: record shorter than a block header"));
  const std::uint16_t found = Be16(record, 0);
  if (found != type) {
    return base::Fail(Unread(
        fmt::format("profinet: record block type 0x{:04X}, expected 0x{:04X}", found, type)));
  }
  const std::size_t length = std::min<std::size_t>(Be16(record, 2), record.size() - 4);
  if (length < 2) {
    return base::Fail(Unread(fmt::format(
        "profinet: the 0x{:04X} record says more than its {} bytes hold", type, record.size())));
  }
  return Bytes(record.begin() + 6, record.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

base::Result<IM0> DecodeIM0(ByteView record) {
  auto body = BlockBody(record, 0x0020);
  if (!body) return base::Fail(body.error());
  const Bytes& b = *body;
  if (b.size() < 54) {
    return base::Fail(Unread(fmt::format("profinet: I&M0 of {} bytes, 54 expected", b.size())));
  }
  IM0 m;
  m.vendorId = Be16(b, 0);
  m.orderId = RecordText(b, 2, 20);
  m.serialNumber = RecordText(b, 22, 16);
  m.hardwareRevision = Be16(b, 38);
  m.softwareRevision = fmt::format("{}{}.{}.{}", static_cast<char>(b[40]), b[41], b[42], b[43]);
  m.revisionCounter = Be16(b, 44);
  m.profileId = Be16(b, 46);
  m.profileType = Be16(b, 48);
  m.imVersion = fmt::format("{}.{}", b[50], b[51]);
  m.imSupported = Be16(b, 52);
  return m;
}

base::Result<IM1> DecodeIM1(ByteView record) {
  auto body = BlockBody(record, 0x0021);
  if (!body) return base::Fail(body.error());
  if (body->size() < 54) {
    return base::Fail(Unread(fmt::format("profinet: I&M1 of {} bytes, 54 expected", body->size())));
  }
  return IM1{RecordText(*body, 0, 32), RecordText(*body, 32, 22)};
}

base::Result<std::vector<Submodule>> DecodeRealIdentification(ByteView record) {
  auto body = BlockBody(record, 0x0013);
  if (!body) return base::Fail(body.error());
  const Bytes& b = *body;
  if (b.size() < 2) return base::Fail("profinet: empty real identification");
  std::vector<Submodule> out;
  std::size_t at = 2;
  for (int a = 0, apis = Be16(b, 0); a < apis; ++a) {
    if (b.size() - at < 6) return out;
    const std::uint32_t api = Be32(b, at);
    const int slots = Be16(b, at + 4);
    at += 6;
    for (int s = 0; s < slots; ++s) {
      if (b.size() - at < 8) return out;
      const std::uint16_t slot = Be16(b, at);
      const std::uint32_t module = Be32(b, at + 2);
      const int subslots = Be16(b, at + 6);
      at += 8;
      for (int u = 0; u < subslots; ++u) {
        if (b.size() - at < 6) return out;
        out.push_back(Submodule{slot, Be16(b, at), module, Be32(b, at + 2), api});
        at += 6;
      }
    }
  }
  return out;
}

base::Result<IOData> DecodeIOData(ByteView record, bool outputs) {
  const char* name = outputs ? "output data" : "input data";
  auto body = BlockBody(record, outputs ? 0x0016 : 0x0015);
  if (!body) return base::Fail(body.error());
  const ByteView b = *body;
  const std::size_t holds = record.size();
  auto past = [&] {
    return base::Fail(Unread(
        fmt::format("profinet: the {} record says more than its {} bytes hold", name, holds)));
  };
  IOData io;
  std::size_t at = 0;
  if (outputs) {
    // The substitute-active flag and the three lengths come first; the consumer status, the data
    // and the provider status follow, then the substitute value block, which is not read.
    if (b.size() < 6) return base::Fail(Unread("profinet: short output data record"));
    at += 2;  // substitute-active flag
    const std::size_t lengthIocs = b[at++];
    const std::size_t lengthIops = b[at++];
    const std::size_t lengthData = Be16(b, at);
    at += 2;
    if (lengthIocs == 0 || lengthIops == 0) return past();
    if (b.size() - at < lengthIocs + lengthData + lengthIops) return past();
    io.iocs = b[at];
    at += lengthIocs;
    io.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(at + lengthData));
    at += lengthData;
    io.iops = b[at];
  } else {
    if (b.size() < 6) return base::Fail(Unread("profinet: short IO data record"));
    const std::size_t lengthIocs = b[at++];
    if (lengthIocs == 0 || b.size() - at < lengthIocs + 1) return past();
    io.iocs = b[at];
    at += lengthIocs;
    const std::size_t lengthIops = b[at++];
    if (lengthIops == 0 || b.size() - at < lengthIops + 2) return past();
    io.iops = b[at];
    at += lengthIops;
    const std::size_t lengthData = Be16(b, at);
    at += 2;
    if (b.size() - at < lengthData) return past();
    io.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(at + lengthData));
  }
  for (std::uint8_t x : io.data) io.hex += fmt::format("{:02x}", x);
  io.good = (io.iops & 0x80) != 0;
  static constexpr const char* kStates[] = {"bad by subslot", "bad by slot", "bad by device",
                                            "bad by controller"};
  io.state = io.good ? "good" : kStates[(io.iops >> 5) & 0x03];
  return io;
}

}  // namespace tarveloquin::protocols::profinet
