#include "protocols/s7plus/frames.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

constexpr std::uint8_t kOpRequest = 0x31;
constexpr std::size_t kMaxVlqBytes = 10;
constexpr std::uint8_t kFlagArray = 0x10;

// A reply cut short, or laid out for other items, does not read as the answer to the request: it
// proves no more than silence would. A whole value of another type is the CPU's answer.
base::Error Unread(base::Error err) { return std::move(err).WithKind(sources::kUnreadAnswer); }

std::uint64_t BigEndian(ByteView in, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}

void PutBe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The request header: opcode, function, sequence number and session id.
void AppendHeader(Bytes& out, std::uint16_t function, std::uint16_t seq, std::uint32_t session) {
  out.insert(out.end(), {kOpRequest, 0x00, 0x00});
  PutBe16(out, function);
  out.insert(out.end(), {0x00, 0x00});
  PutBe16(out, seq);
  PutBe16(out, static_cast<std::uint16_t>(session >> 16));
  PutBe16(out, static_cast<std::uint16_t>(session));
}

// The groups of one VLQ: the value (wrapping past 64 bits) and the bytes taken; nullopt when no
// byte within the first ten ends it.
std::optional<Vlq<std::uint64_t>> VlqGroups(ByteView in) {
  std::uint64_t v = 0;
  const std::size_t n = std::min(in.size(), kMaxVlqBytes);
  for (std::size_t i = 0; i < n; ++i) {
    v = (v << 7) | (in[i] & 0x7F);
    if ((in[i] & 0x80) == 0) return Vlq<std::uint64_t>{v, i + 1};
  }
  return std::nullopt;
}

// How many bytes PutVaruint writes for `v`.
std::size_t VaruintSize(std::uint64_t v) {
  std::size_t n = 1;
  while ((v >>= 7) != 0) ++n;
  return n;
}

// The item count, then each symbol's length and bytes.
void AppendGetMulti(Bytes& out, std::span<const Item> items) {
  PutVaruint(out, items.size());
  for (const Item& item : items) {
    PutVaruint(out, item.symbol.size());
    out.insert(out.end(), item.symbol.begin(), item.symbol.end());
  }
}

// One entry of the value-type table: the datatype code and how its value bytes decode.
using ValueDecoder = base::Result<Decoded> (*)(ByteView);

struct ValueType {
  std::string_view name;
  std::uint8_t datatype;
  ValueDecoder decode;
};

base::Result<Decoded> DecBool(ByteView in) {
  if (in.empty()) return base::Fail("s7plus: short bool");
  return Decoded{in[0] != 0, 1};
}

// A fixed-width big-endian integer, sign-extended from its width when signed.
template <std::size_t kWidth, bool kSigned>
base::Result<Decoded> DecFixed(ByteView in) {
  if (in.size() < kWidth) return base::Fail("s7plus: short fixed value");
  const std::uint64_t raw = BigEndian(in, kWidth);
  if constexpr (kSigned) {
    constexpr int kShift = 64 - 8 * static_cast<int>(kWidth);
    return Decoded{static_cast<std::int64_t>(raw << kShift) >> kShift, kWidth};
  } else {
    return Decoded{raw, kWidth};
  }
}

base::Result<Decoded> DecVaruint(ByteView in) {
  auto v = GetVaruint(in);
  if (!v) return base::Fail(std::move(v.error()));
  return Decoded{v->value, v->used};
}

base::Result<Decoded> DecVarint(ByteView in) {
  auto v = GetVarint(in);
  if (!v) return base::Fail(std::move(v.error()));
  return Decoded{v->value, v->used};
}

base::Result<Decoded> DecReal(ByteView in) {
  if (in.size() < 4) return base::Fail("s7plus: short real");
  const float f = std::bit_cast<float>(static_cast<std::uint32_t>(BigEndian(in, 4)));
  return Decoded{static_cast<double>(f), 4};
}

base::Result<Decoded> DecLreal(ByteView in) {
  if (in.size() < 8) return base::Fail("s7plus: short lreal");
  return Decoded{std::bit_cast<double>(BigEndian(in, 8)), 8};
}

constexpr std::array<ValueType, 13> kValueTypes = {{
    {"bool", 0x01, DecBool},
    {"usint", 0x02, DecFixed<1, false>},
    {"uint", 0x03, DecFixed<2, false>},
    {"udint", 0x04, DecVaruint},
    {"sint", 0x06, DecFixed<1, true>},
    {"int", 0x07, DecFixed<2, true>},
    {"dint", 0x08, DecVarint},
    {"byte", 0x0A, DecFixed<1, false>},
    {"word", 0x0B, DecFixed<2, false>},
    {"dword", 0x0C, DecFixed<4, false>},
    {"lword", 0x0D, DecFixed<8, false>},
    {"real", 0x0E, DecReal},
    {"lreal", 0x0F, DecLreal},
}};

const ValueType* FindValueType(std::string_view name) {
  for (const ValueType& t : kValueTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

void PutVaruint(Bytes& out, std::uint64_t v) {
  std::uint8_t groups[kMaxVlqBytes];
  std::size_t n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

base::Result<Vlq<std::uint64_t>> GetVaruint(ByteView in) {
  auto v = VlqGroups(in);
  if (!v) return base::Fail("s7plus: truncated varuint");
  return *v;
}

base::Result<Vlq<std::int64_t>> GetVarint(ByteView in) {
  auto v = VlqGroups(in);
  if (!v) return base::Fail("s7plus: truncated varint");
  if (v->used >= kMaxVlqBytes)
    return Vlq<std::int64_t>{static_cast<std::int64_t>(v->value), v->used};
  // A two's-complement number of 7n bits.
  const int shift = 64 - 7 * static_cast<int>(v->used);
  return Vlq<std::int64_t>{static_cast<std::int64_t>(v->value << shift) >> shift, v->used};
}

Bytes BuildTelegram(std::uint8_t version, ByteView data) {
  Bytes out;
  out.reserve(data.size() + 8);
  out.push_back(kTelegramId);
  out.push_back(version);
  PutBe16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), {kTelegramId, version, 0x00, 0x00});
  return out;
}

base::Result<Frame> DecodeFrame(ByteView payload) {
  if (payload.size() < 4 || payload[0] != kTelegramId) {
    return base::Failf("s7plus: not an S7CommPlus telegram (id 0x{:02x})",
                       payload.empty() ? 0 : payload[0]);
  }
  Frame frame{.version = payload[1]};
  if (frame.version == kVersionKeepAlive) return frame;
  const std::size_t n = BigEndian(payload.subspan(2), 2);
  if (payload.size() < n + 4) {
    return base::Failf("s7plus: data length {} exceeds telegram ({} bytes)", n, payload.size());
  }
  ByteView data = payload.subspan(4, n);
  if (frame.version == kVersionIntegrity) {
    auto stripped = StripLeadingIntegrity(data);
    if (!stripped) return base::Fail(std::move(stripped.error()));
    data = *stripped;
  }
  frame.data.assign(data.begin(), data.end());
  return frame;
}

base::Result<ByteView> StripLeadingIntegrity(ByteView data) {
  if (!data.empty() && (data[0] == 0x02 || data[0] == 0x31 || data[0] == 0x32 || data[0] == 0x33)) {
    return data;
  }
  const std::size_t id = VlqGroups(data).value_or(Vlq<std::uint64_t>{}).used;
  if (id >= data.size()) return base::Fail("s7plus: malformed integrity block");
  const std::uint8_t digest = data[id];
  if (digest != 32 || data.size() - id - 1 < 32) {
    return base::Failf("s7plus: unexpected integrity digest length {}", digest);
  }
  return data.subspan(id + 1 + 32);
}

Bytes BuildRequest(std::uint16_t function, std::uint16_t seq, std::uint32_t session,
                   ByteView body) {
  Bytes out;
  out.reserve(kHeaderSize + body.size());
  AppendHeader(out, function, seq, session);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes BuildCreateObject(std::uint16_t seq) {
  Bytes body;
  PutVaruint(body, 1);
  return BuildRequest(kCreateObject, seq, 0, body);
}

base::Result<Response> ParseResponseData(ByteView data) {
  if (data.size() < kHeaderSize) {
    return base::Failf("s7plus: response data part too short ({} bytes)", data.size());
  }
  if (data[0] != 0x32 && data[0] != 0x02) {
    return base::Failf("s7plus: expected a response opcode, got 0x{:02x}", data[0]);
  }
  return Response{.function = static_cast<std::uint16_t>(BigEndian(data.subspan(3), 2)),
                  .seq = static_cast<std::uint16_t>(BigEndian(data.subspan(7), 2)),
                  .session = static_cast<std::uint32_t>(BigEndian(data.subspan(9), 4)),
                  .body = data.subspan(kHeaderSize)};
}

Bytes BuildGetMulti(std::span<const Item> items) {
  Bytes out;
  AppendGetMulti(out, items);
  return out;
}

std::size_t GetMultiRequestSize(std::span<const Item> items) {
  std::size_t size = kHeaderSize + VaruintSize(items.size());
  for (const Item& item : items) size += VaruintSize(item.symbol.size()) + item.symbol.size();
  return size;
}

Bytes BuildGetMultiRequest(std::uint16_t seq, std::uint32_t session, std::span<const Item> items) {
  // The header and the body in one buffer.
  Bytes out;
  out.reserve(GetMultiRequestSize(items));
  AppendHeader(out, kGetMultiVariables, seq, session);
  AppendGetMulti(out, items);
  return out;
}

base::Result<Decoded> DecodeValue(std::string_view type, ByteView in) {
  const ValueType* entry = FindValueType(type);
  if (entry == nullptr) return base::Failf("unsupported type {}", base::Quote(type));
  if (in.size() < 2) return base::Fail(Unread(base::Error("s7plus: short value item")));
  if ((in[0] & kFlagArray) != 0) return base::Fail("s7plus: array value where scalar expected");
  if (in[1] != entry->datatype) {
    return base::Failf("s7plus: type mismatch: requested {} (0x{:02x}) but got datatype 0x{:02x}",
                       type, entry->datatype, in[1]);
  }
  auto decoded = entry->decode(in.subspan(2));
  if (!decoded) return base::Fail(Unread(std::move(decoded.error())));
  decoded->used += 2;
  return decoded;
}

ItemResults ParseGetMultiReply(ByteView data, std::span<const Item> items) {
  auto response = ParseResponseData(data);
  if (!response) {
    return ItemResults(items.size(),
                       base::Result<tags::AnyValue>(base::Fail(Unread(response.error()))));
  }
  ItemResults primary = ParseGetMultiResponse(response->body, items);
  bool failed = false;
  for (const auto& r : primary) failed = failed || !r.has_value();
  if (!failed) return primary;
  if (auto alternative = ParseGetMultiV1(data.subspan(9), items)) return std::move(*alternative);
  return primary;
}

ItemResults ParseGetMultiResponse(ByteView body, std::span<const Item> items) {
  ItemResults out;
  out.reserve(items.size());
  std::size_t p = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (p >= body.size()) {
      out.emplace_back(
          base::Fail(Unread(base::Errorf("s7plus: response truncated at item {}", i))));
      continue;
    }
    if (const std::uint8_t status = body[p]; status != 0) {
      out.emplace_back(
          base::Failf("s7plus: item error 0x{:02x} for {}", status, base::Quote(items[i].symbol)));
      ++p;
      continue;
    }
    auto decoded = DecodeValue(items[i].type, body.subspan(p + 1));
    if (!decoded) {
      // The items behind it were not answered apart from it: they tell what it tells.
      const bool unread = base::Is(decoded.error(), sources::kUnreadAnswer);
      out.emplace_back(base::Fail(std::move(decoded.error())));
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        base::Error skipped = base::Errorf("s7plus: skipped after decode error at item {}", i);
        out.emplace_back(base::Fail(unread ? Unread(std::move(skipped)) : std::move(skipped)));
      }
      return out;
    }
    out.emplace_back(std::move(decoded->value));
    p += 1 + decoded->used;
  }
  // Bytes after the last item: the reply was laid out for other items, and none of these values
  // can be trusted to be its item's.
  if (p < body.size()) {
    for (auto& r : out) {
      r = base::Fail(
          Unread(base::Errorf("s7plus: the response holds {} bytes after the {} items asked",
                              body.size() - p, items.size())));
    }
  }
  return out;
}

std::optional<ItemResults> ParseGetMultiV1(ByteView data, std::span<const Item> items) {
  if (data.empty()) return std::nullopt;
  std::size_t p = 1;
  auto next = [&]() -> std::optional<std::uint64_t> {
    auto v = VlqGroups(data.subspan(p));
    if (!v) return std::nullopt;
    p += v->used;
    return v->value;
  };
  const auto returnValue = next();
  if (!returnValue) return std::nullopt;
  std::vector<std::optional<base::Result<tags::AnyValue>>> answered(items.size());
  for (;;) {
    const auto number = next();
    if (!number) return std::nullopt;
    if (*number == 0) break;
    if (*number > items.size() || answered[*number - 1]) return std::nullopt;
    auto decoded = DecodeValue(items[*number - 1].type, data.subspan(p));
    if (!decoded) return std::nullopt;
    p += decoded->used;
    answered[*number - 1] = std::move(decoded->value);
  }
  for (;;) {
    const auto number = next();
    if (!number) return std::nullopt;
    if (*number == 0) break;
    const auto code = next();
    if (!code || *number > items.size() || answered[*number - 1]) return std::nullopt;
    answered[*number - 1] = base::Fail(base::Errorf("s7plus: item error 0x{:x} for {}", *code,
                                                    base::Quote(items[*number - 1].symbol)));
  }
  if (p < data.size() && !next()) return std::nullopt;
  if (p != data.size()) return std::nullopt;
  ItemResults out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (*returnValue != 0) {
      out.emplace_back(
          base::Failf("s7plus: the PLC refused the read (return value 0x{:x})", *returnValue));
    } else if (answered[i]) {
      out.push_back(std::move(*answered[i]));
    } else {
      out.emplace_back(base::Fail(Unread(
          base::Errorf("s7plus: the response has no value for {}", base::Quote(items[i].symbol)))));
    }
  }
  return out;
}

void FuzzReplies(ByteView input) {
  static const std::array<std::vector<Item>, 3> kItemSets = {{
      {{"Motor.Speed", "real"}},
      {{"a", "int"}, {"b", "dint"}, {"c", "bool"}},
      {{"x", "udint"}, {"y", "lreal"}, {"z", "string"}, {"w", "lword"}},
  }};
  (void)GetVaruint(input);
  (void)GetVarint(input);
  (void)StripLeadingIntegrity(input);
  if (auto frame = DecodeFrame(input)) {
    for (const auto& items : kItemSets) (void)ParseGetMultiReply(frame->data, items);
  }
  for (const auto& items : kItemSets) {
    (void)ParseGetMultiReply(input, items);
    (void)ParseGetMultiResponse(input, items);
    (void)ParseGetMultiV1(input, items);
  }
  for (const ValueType& t : kValueTypes) (void)DecodeValue(t.name, input);
}

}  // namespace tarveloquin::protocols::s7plus
