#include "protocols/roc/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/text.hpp"
#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols::roc {
namespace {

void PutLe(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t GetLe(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

base::Error DoesNotFit(const Param& p) {
  return base::Errorf("roc: {}: {} does not fit a {} parameter", p.tlp.String(),
                      base::FormatV(p.num), p.type);
}

struct IntRange {
  std::string_view type;
  std::size_t size;
  double min;
  double max;
};

constexpr IntRange kIntRanges[] = {
    {"int8", 1, -128.0, 127.0},
    {"uint8", 1, 0.0, 255.0},
    {"int16", 2, -32768.0, 32767.0},
    {"uint16", 2, 0.0, 65535.0},
    {"int32", 4, -2147483648.0, 2147483647.0},
    {"uint32", 4, 0.0, 4294967295.0},
};

// The password text as a number: leading blanks, an optional sign, the digits that follow; only
// the low 16 bits count, and a text without a number gives 0.
std::uint16_t PasswordNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = (v * 10 + static_cast<std::uint32_t>(text[i] - '0')) & 0xFFFF;
  }
  if (negative) v = (0x10000 - v) & 0xFFFF;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

base::Result<std::size_t> Size(std::string_view type) {
  if (type == "bool" || type == "int8" || type == "uint8") return 1;
  if (type == "int16" || type == "uint16") return 2;
  if (type == "int32" || type == "uint32" || type == "float") return 4;
  if (type == "double") return 8;
  if (type == "string") return base::Fail("roc: string parameters need an explicit \"length\"");
  return base::Failf("roc: unknown data type {}", base::Quote(type));
}

base::Result<std::size_t> ParamSize(const Param& p) {
  if (p.type == "string") {
    if (p.length <= 0) {
      return base::Failf("roc: string parameter {} needs an explicit \"length\"", p.tlp.String());
    }
    return static_cast<std::size_t>(p.length);
  }
  return Size(p.type);
}

base::Result<Bytes> EncodeValue(const Param& p) {
  Bytes out;
  if (p.type == "string") {
    auto n = ParamSize(p);
    if (!n) return base::Fail(std::move(n.error()));
    out.assign(p.str.begin(),
               p.str.begin() + static_cast<std::ptrdiff_t>(std::min(p.str.size(), *n)));
    out.resize(*n, 0);
    return out;
  }
  if (p.type == "bool") return Bytes{static_cast<std::uint8_t>(p.b ? 1 : 0)};
  if (p.type == "float") {
    if (!std::isfinite(p.num) || std::fabs(p.num) > FLT_MAX) return base::Fail(DoesNotFit(p));
    PutLe(out, std::bit_cast<std::uint32_t>(static_cast<float>(p.num)), 4);
    return out;
  }
  if (p.type == "double") {
    if (!std::isfinite(p.num)) return base::Fail(DoesNotFit(p));
    PutLe(out, std::bit_cast<std::uint64_t>(p.num), 8);
    return out;
  }
  for (const IntRange& r : kIntRanges) {
    if (p.type != r.type) continue;
    if (!std::isfinite(p.num)) return base::Fail(DoesNotFit(p));
    const double whole = std::trunc(p.num);
    if (whole < r.min || whole > r.max) return base::Fail(DoesNotFit(p));
    PutLe(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(whole)), r.size);
    return out;
  }
  return base::Failf("roc: unknown data type {}", base::Quote(p.type));
}

base::Status DecodeValue(std::string_view type, ByteView bytes, Value& out) {
  out.isStr = false;
  if (type == "string") {
    std::size_t n = bytes.size();
    while (n > 0 && (bytes[n - 1] == 0 || bytes[n - 1] == ' ')) --n;
    out.str.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    out.value = 0;
    out.isStr = true;
    return {};
  }
  auto size = Size(type);
  if (!size) return base::Fail(std::move(size.error()));
  if (bytes.size() != *size) {
    return base::Failf("roc: {} value of {} bytes, want {}", type, bytes.size(), *size);
  }
  const std::uint64_t raw = GetLe(bytes);
  if (type == "bool" || type == "uint8") {
    out.value = static_cast<double>(raw);
    out.b = raw != 0;
  } else if (type == "int8") {
    out.value = static_cast<std::int8_t>(raw);
    out.b = raw != 0;
  } else if (type == "int16") {
    out.value = static_cast<std::int16_t>(raw);
  } else if (type == "uint16" || type == "uint32") {
    out.value = static_cast<double>(raw);
  } else if (type == "int32") {
    out.value = static_cast<std::int32_t>(raw);
  } else if (type == "float") {
    out.value = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
  } else {
    out.value = std::bit_cast<double>(raw);
  }
  return {};
}

base::Result<Bytes> BuildMessage(const Message& m) {
  if (m.data.size() > 255) {
    return base::Failf("roc: {} data bytes exceeds the one-byte length field", m.data.size());
  }
  const std::size_t total = kHeaderSize + m.data.size() + 2;
  if (total > kMaxMessage) {
    return base::Failf("roc: message of {} bytes exceeds the {}-byte maximum", total, kMaxMessage);
  }
  Bytes out{m.dstUnit,  m.dstGroup, m.srcUnit,
            m.srcGroup, m.opcode,   static_cast<std::uint8_t>(m.data.size())};
  out.reserve(total);
  out.insert(out.end(), m.data.begin(), m.data.end());
  PutLe(out, serialframe::Crc16Arc(out), 2);
  return out;
}

base::Result<Message> ParseMessage(ByteView b) {
  if (b.size() < kMinMessage) {
    return base::Failf("roc: message of {} bytes is below the {}-byte minimum", b.size(),
                       kMinMessage);
  }
  const auto got = static_cast<std::uint16_t>(GetLe(b.last(2)));
  const std::uint16_t want = serialframe::Crc16Arc(b.first(b.size() - 2));
  if (got != want) return base::Failf("roc: CRC 0x{:04X}, want 0x{:04X}", got, want);
  const std::size_t carried = b.size() - kMinMessage;
  if (b[5] != carried) {
    return base::Failf("roc: length field says {} data bytes but message carries {}", b[5],
                       carried);
  }
  Message m{b[0], b[1], b[2], b[3], b[4], Bytes(b.begin() + kHeaderSize, b.end() - 2)};
  return m;
}

base::Result<Bytes> ReadMessage(const base::Context& ctx, linkstream::Reader& reader) {
  Bytes msg(kHeaderSize);
  if (auto st = reader.ReadFull(ctx, msg); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "roc: reading header"));
  }
  msg.resize(kHeaderSize + msg[5] + 2);
  if (auto st = reader.ReadFull(ctx, std::span(msg).subspan(kHeaderSize)); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "roc: reading body"));
  }
  return msg;
}

std::string ErrorText(int code) {
  static constexpr std::string_view kTexts[] = {
      "invalid opcode request",
      "invalid parameter number",
      "invalid logical number",
      "invalid point type",
      "received too many data bytes",
      "received too few data bytes",
      "did not receive a complete message",
      "invalid history request",
      "invalid FST request",
      "invalid event entry",
      "requested too many alarms",
      "requested too many events",
      "write to read-only parameter",
      "security error",
      "invalid security logon",
      "invalid store and forward path",
      "flash programming error",
      "history configuration in progress",
  };
  if (code >= 1 && code <= static_cast<int>(std::size(kTexts))) {
    return std::string(kTexts[code - 1]);
  }
  return fmt::format("error code {}", code);
}

Bytes LogOnData(std::string_view op, std::string_view password) {
  Bytes out(3, 0);
  std::memcpy(out.data(), op.data(), std::min<std::size_t>(op.size(), 3));
  if (!password.empty()) PutLe(out, PasswordNumber(password), 2);
  return out;
}

base::Result<Bytes> ReadRequestData(std::span<const Param> params) {
  Bytes out{static_cast<std::uint8_t>(params.size())};
  for (const Param& p : params) {
    if (auto n = ParamSize(p); !n) return base::Fail(std::move(n.error()));
    out.insert(out.end(), {p.tlp.type, p.tlp.logical, p.tlp.parameter});
  }
  return out;
}

base::Result<Bytes> WriteRequestData(std::span<const Param> params) {
  Bytes out{static_cast<std::uint8_t>(params.size())};
  for (const Param& p : params) {
    if (auto n = ParamSize(p); !n) return base::Fail(std::move(n.error()));
    auto v = EncodeValue(p);
    if (!v) return base::Fail(std::move(v.error()));
    out.insert(out.end(), {p.tlp.type, p.tlp.logical, p.tlp.parameter});
    out.insert(out.end(), v->begin(), v->end());
  }
  return out;
}

base::Result<std::vector<Value>> ParseReadAnswer(ByteView data, std::span<const Param> params) {
  if (data.empty()) return base::Failf("roc: empty response to opcode {}", kOpRead);
  std::vector<Value> out;
  out.reserve(params.size());
  std::size_t at = 1;
  for (const Param& p : params) {
    auto n = ParamSize(p);
    if (!n) return base::Fail(std::move(n.error()));
    if (data.size() - at < 3 + *n) {
      return base::Failf("roc: response truncated reading {} (expected {} value bytes)",
                         p.tlp.String(), *n);
    }
    const TLP got{data[at], data[at + 1], data[at + 2]};
    if (got != p.tlp) {
      return base::Failf("roc: response TLP {} does not match requested {}", got.String(),
                         p.tlp.String());
    }
    Value v{.tlp = p.tlp.String(), .type = p.type};
    if (auto st = DecodeValue(p.type, data.subspan(at + 3, *n), v); !st) {
      return base::Fail(std::move(st.error()));
    }
    v.isBool = p.type == "bool";
    out.push_back(std::move(v));
    at += 3 + *n;
  }
  return out;
}

}  // namespace tarveloquin::protocols::roc
