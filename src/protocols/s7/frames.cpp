#include "protocols/s7/frames.hpp"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace tarveloquin::protocols::s7 {
namespace {

constexpr std::size_t kJobHeader = 10;
constexpr std::size_t kAckHeader = 12;

void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void PutAll(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) out.push_back(b);
}

std::uint16_t Get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The job header, in a buffer sized for the whole message.
Bytes JobHeader(std::uint16_t reference, std::uint16_t params, std::uint16_t data) {
  Bytes out;
  out.reserve(kJobHeader + params + data);
  PutAll(out, {0x32, 0x01, 0x00, 0x00});
  Put16(out, reference);
  Put16(out, params);
  Put16(out, data);
  return out;
}

void PutItem(Bytes& out, const Item& item) {
  PutAll(out, {0x12, 0x0A, 0x10, item.transport});
  Put16(out, item.count);
  Put16(out, item.db);
  out.push_back(item.area);
  out.push_back(static_cast<std::uint8_t>(item.address >> 16));
  out.push_back(static_cast<std::uint8_t>(item.address >> 8));
  out.push_back(static_cast<std::uint8_t>(item.address));
}

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 6> kItemTexts{{
    {0x01, "hardware fault"},
    {0x03, "accessing the object not allowed"},
    {0x05, "invalid address"},
    {0x06, "data type not supported"},
    {0x07, "data type inconsistent"},
    {0x0A, "object does not exist"},
}};

}  // namespace

Bytes BuildSetup(std::uint16_t reference) {
  Bytes out = JobHeader(reference, 8, 0);
  PutAll(out, {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01});
  Put16(out, kRequestedPdu);
  return out;
}

Bytes BuildRead(std::uint16_t reference, const Item& item) {
  return BuildReadItems(reference, std::span(&item, 1));
}

Bytes BuildReadItems(std::uint16_t reference, std::span<const Item> items) {
  Bytes out = JobHeader(reference, static_cast<std::uint16_t>(2 + kReadJobItem * items.size()), 0);
  PutAll(out, {0x04, static_cast<std::uint8_t>(items.size())});
  for (const Item& item : items) PutItem(out, item);
  return out;
}

Bytes BuildWrite(std::uint16_t reference, const Item& item, std::uint8_t dataTransport,
                 std::uint16_t lengthField, ByteView data) {
  Bytes out = JobHeader(reference, 14, static_cast<std::uint16_t>(4 + data.size()));
  PutAll(out, {0x05, 0x01});
  PutItem(out, item);
  PutAll(out, {0x00, dataTransport});
  Put16(out, lengthField);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

base::Error ItemError(std::uint8_t code) {
  for (const auto& [key, text] : kItemTexts) {
    if (key == code) return base::Errorf("s7: item error 0x{:02X}: {}", code, text);
  }
  return base::Errorf("s7: item error 0x{:02X}", code);
}

base::Result<Ack> ParseAck(ByteView reply) {
  if (reply.size() < kAckHeader)
    return base::Failf("s7: response too short ({} bytes)", reply.size());
  if (reply[0] != 0x32) return base::Failf("s7: bad protocol id 0x{:02X}", reply[0]);
  if (reply[1] != 0x03) return base::Failf("s7: unexpected ROSCTR 0x{:02X}", reply[1]);
  if (reply[10] != 0 || reply[11] != 0) {
    return base::Failf("s7: PDU error class=0x{:02X} code=0x{:02X}", reply[10], reply[11]);
  }
  const std::size_t params = Get16(reply, 6);
  const std::size_t data = Get16(reply, 8);
  if (kAckHeader + params + data > reply.size()) return base::Fail("s7: truncated response");
  return Ack{.reference = Get16(reply, 4),
             .params = reply.subspan(kAckHeader, params),
             .data = reply.subspan(kAckHeader + params, data)};
}

base::Result<int> ParseSetup(ByteView params) {
  if (params.size() < 8 || params[0] != 0xF0) return base::Fail("s7: malformed setup response");
  const int granted = Get16(params, 6);
  if (granted < kMinPdu) return base::Failf("s7: implausible negotiated PDU size {}", granted);
  return granted;
}

base::Result<ByteView> ParseReadData(ByteView data) {
  if (data.size() < 4) return base::Fail("s7: read data part too short");
  if (data[0] != 0xFF) return base::Fail(ItemError(data[0]));
  const std::size_t field = Get16(data, 2);
  const std::size_t length = data[1] == kDataOctets ? field : (field + 7) / 8;
  if (data.size() - 4 < length) {
    return base::Failf("s7: read data truncated: want {} bytes, have {}", length, data.size() - 4);
  }
  return data.subspan(4, length);
}

std::size_t ItemBytes(const Item& item) {
  if (item.transport == kTsBit) return 1;
  return IsTimerCounter(item.transport) ? 2u * item.count : item.count;
}

base::Result<std::vector<base::Result<ByteView>>> ParseReadItems(ByteView params, ByteView data,
                                                                 std::span<const Item> items) {
  const std::size_t count = items.size();
  if (params.size() < 2 || params[0] != 0x04) return base::Fail("s7: malformed read response");
  if (params[1] != count) {
    return base::Failf("s7: {} items answered for {} asked", params[1], count);
  }
  std::vector<base::Result<ByteView>> out;
  out.reserve(count);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (data.size() - at < 4) return base::Fail("s7: read data part too short");
    const ByteView item = data.subspan(at);
    const std::size_t field = Get16(item, 2);
    const std::size_t length = item[1] == kDataOctets ? field : (field + 7) / 8;
    if (item[0] != 0xFF) {
      out.push_back(base::Fail(ItemError(item[0])));
    } else if (item.size() - 4 < length) {
      return base::Failf("s7: read data truncated: want {} bytes, have {}", length,
                         item.size() - 4);
    } else if (length != ItemBytes(items[i])) {
      // Items carry no address: one of another length is no answer to this item, and the
      // items after it would be read out of place.
      return base::Failf("s7: item {} answered with {} bytes, {} asked for", i + 1, length,
                         ItemBytes(items[i]));
    } else {
      out.push_back(item.subspan(4, length));
    }
    // An item that failed carries no data; the others are padded to an even length, but for the
    // last.
    const std::size_t taken = item[0] != 0xFF ? 4 : 4 + length + length % 2;
    at = std::min(data.size(), at + taken);
  }
  // The last item's data is not padded, though a CPU may pad it all the same.
  if (data.size() - at > 1 || (data.size() - at == 1 && data[at] != 0)) {
    return base::Failf("s7: read data holds {} bytes after the {} items asked", data.size() - at,
                       count);
  }
  return out;
}

base::Status ParseWriteData(ByteView data) {
  if (data.empty()) return base::Fail("s7: write response missing return code");
  if (data[0] != 0xFF) return base::Fail(ItemError(data[0]));
  return {};
}

void FuzzReplies(ByteView input) {
  auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  if (auto ack = ParseAck(input)) {
    check(ack->params.size() + ack->data.size() + kAckHeader <= input.size());
    if (auto pdu = ParseSetup(ack->params)) check(*pdu >= kMinPdu && *pdu <= 65535);
    if (auto bytes = ParseReadData(ack->data)) check(bytes->size() + 4 <= ack->data.size());
    if (!ack->params.empty()) {
      const std::vector<Item> asked(ack->params.size() > 1 ? ack->params[1] : 0, Item{.count = 2});
      if (auto items = ParseReadItems(ack->params, ack->data, asked)) {
        for (const auto& item : *items) {
          if (item)
            check(item->data() >= ack->data.data() &&
                  item->data() + item->size() <= ack->data.data() + ack->data.size());
        }
      }
    }
    (void)ParseWriteData(ack->data);
  } else {
    check(!ack.error().Message().empty());
  }
  if (auto bytes = ParseReadData(input)) check(bytes->size() + 4 <= input.size());
}

}  // namespace tarveloquin::protocols::s7
