#include "protocols/iec61850/data.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/numeric.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

// 1984-01-01T00:00:00Z, the epoch of binary times.
constexpr std::int64_t kBinaryTimeEpoch = 441763200;
constexpr double kMaxSingle = 3.4028234663852886e38;

std::uint32_t BigEndian32(ByteView b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

void PutBigEndian(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes EncSingle(float f) {
  Bytes c{0x08};
  PutBigEndian(c, std::bit_cast<std::uint32_t>(f), 4);
  return Enc(0x87, c);
}

Bytes EncDouble(double d) {
  Bytes c{0x0B};
  PutBigEndian(c, std::bit_cast<std::uint64_t>(d), 8);
  return Enc(0x87, c);
}

Bytes EncBits(const std::vector<bool>& bits) {
  const std::size_t n = bits.size();
  Bytes c(1 + (n + 7) / 8, 0);
  c[0] = static_cast<std::uint8_t>(7 - ((n + 7) % 8));
  for (std::size_t i = 0; i < n; ++i) {
    if (bits[i]) c[1 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return Enc(0x84, c);
}

std::optional<double> ParseDouble(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A boolean as 1 or 0, every number kind as itself, a text that reads as a number.
std::optional<double> NumberOf(const Data& d) {
  if (d.Is<bool>()) return d.As<bool>() ? 1.0 : 0.0;
  if (d.Is<std::int64_t>()) return static_cast<double>(d.As<std::int64_t>());
  if (d.Is<std::uint64_t>()) return static_cast<double>(d.As<std::uint64_t>());
  if (d.Is<double>()) return d.As<double>();
  if (d.Is<std::string>()) return ParseDouble(d.As<std::string>());
  return std::nullopt;
}

// The plain words' number: a number kind or a boolean, finite; texts and lists are refused.
base::Result<double> PlainNumber(std::string_view word, const Data& d) {
  std::optional<double> v;
  if (!d.Is<std::string>()) v = NumberOf(d);
  if (!v || !std::isfinite(*v))
    return base::Failf("mms: {} takes a number, not {}", word, FormatData(d));
  return *v;
}

std::string DefaultText(const Data& d) {
  return d.Is<std::string>() ? d.As<std::string>() : FormatData(d);
}

base::Result<Bytes> PlainInt(std::string_view word, const Data& d) {
  if (d.Is<std::int64_t>()) return EncInt(0x85, d.As<std::int64_t>());
  if (d.Is<std::uint64_t>()) {
    auto v = base::CheckedCast<std::int64_t>(d.As<std::uint64_t>());
    if (!v) return base::Failf("mms: {} is outside {}", FormatData(d), word);
    return EncInt(0x85, *v);
  }
  auto f = PlainNumber(word, d);
  if (!f) return base::Fail(std::move(f.error()));
  auto v = base::CheckedCast<std::int64_t>(std::round(*f));
  if (!v) return base::Failf("mms: {} is outside {}", FormatData(d), word);
  return EncInt(0x85, *v);
}

base::Result<Bytes> PlainUint(std::string_view word, const Data& d) {
  if (d.Is<std::uint64_t>()) return EncUint(0x86, d.As<std::uint64_t>());
  if (d.Is<std::int64_t>()) {
    auto v = base::CheckedCast<std::uint64_t>(d.As<std::int64_t>());
    if (!v) return base::Failf("mms: {} is outside {}", FormatData(d), word);
    return EncUint(0x86, *v);
  }
  auto f = PlainNumber(word, d);
  if (!f) return base::Fail(std::move(f.error()));
  auto v = base::CheckedCast<std::uint64_t>(std::round(*f));
  if (!v) return base::Failf("mms: {} is outside {}", FormatData(d), word);
  return EncUint(0x86, *v);
}

base::Result<Bytes> PlainOctets(const Data& d) {
  if (d.Is<Bytes>()) return Enc(0x89, d.As<Bytes>());
  const std::string text = DefaultText(d);
  auto out = HexOctets(text);
  if (!out) return base::Failf("mms: {} is not hexadecimal octets", base::Quote(text));
  return Enc(0x89, *out);
}

base::Result<Bytes> PlainTime(std::string_view word, const Data& d) {
  if (d.Is<base::Time>()) return EncUTCTime(d.As<base::Time>());
  if (d.Is<std::string>()) {
    auto t = base::ParseRfc3339(d.As<std::string>());
    if (!t) return base::Failf("mms: time {} is not RFC 3339", base::Quote(d.As<std::string>()));
    return EncUTCTime(*t);
  }
  auto ms = PlainNumber(word, d);
  if (!ms) return base::Fail(std::move(ms.error()));
  auto whole = base::CheckedCast<std::int64_t>(*ms);
  if (!whole) return base::Failf("mms: {} is outside {}", FormatData(d), word);
  return EncUTCTime(base::Time::FromUnixMilli(*whole));
}

base::Result<Bytes> PlainBits(const Data& d) {
  if (d.Is<BitString>()) return EncBits(d.As<BitString>().bits);
  if (d.Is<std::string>()) {
    std::vector<bool> bits;
    for (char c : d.As<std::string>()) bits.push_back(c == '1');
    return EncBits(bits);
  }
  return base::Fail("mms: a bit string is written as 0s and 1s");
}

base::Result<Bytes> PlainStructure(const Data& d) {
  const std::vector<Data>* members = nullptr;
  if (d.Is<Array>()) members = &d.As<Array>().items;
  if (d.Is<Structure>()) members = &d.As<Structure>().members;
  Bytes joined;
  for (const Data& m : members ? *members : std::vector<Data>{}) {
    if (!m.Is<Bytes>()) members = nullptr;
    if (!members) break;
    joined.insert(joined.end(), m.As<Bytes>().begin(), m.As<Bytes>().end());
  }
  if (!members) return base::Fail("mms: a structure is written from its encoded members");
  return Enc(0xA2, joined);
}

base::Result<Data> DecodeDataAt(unsigned tag, ByteView c, int depth);

base::Result<Data> DecodeList(ByteView c, int depth, bool structure) {
  if (depth >= kMaxDataDepth)
    return base::Failf("mms: data nested deeper than {} levels", kMaxDataDepth);
  auto all = DecodeAll(c);
  if (all.error) return base::Fail(std::move(*all.error));
  std::vector<Data> items;
  items.reserve(all.elements.size());
  for (const Tlv& t : all.elements) {
    auto item = DecodeDataAt(t.tag, t.value, depth + 1);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  if (structure) return Data(Structure{std::move(items)});
  return Data(Array{std::move(items)});
}

base::Result<Data> DecodeDataAt(unsigned tag, ByteView c, int depth) {
  switch (tag) {
    case 0x83:
      return Data(!c.empty() && c[0] != 0);
    case 0x84: {
      BitString b;
      if (c.empty()) return Data(b);
      b.padded = c[0];
      const std::int64_t n = static_cast<std::int64_t>(c.size() - 1) * 8 - b.padded;
      for (std::int64_t i = 0; i < n; ++i) {
        b.bits.push_back((c[1 + i / 8] & (0x80 >> (i % 8))) != 0);
      }
      return Data(std::move(b));
    }
    case 0x85:
      if (c.size() > 8) return base::Failf("mms: integer of {} bytes", c.size());
      return Data(DecInt(c));
    case 0x86:
      if (c.size() > 9 || (c.size() == 9 && c[0] != 0))
        return base::Failf("mms: unsigned of {} bytes", c.size());
      return Data(DecUint(c));
    case 0x87:
      if (c.size() == 5 && c[0] == 0x08) {
        // Widened through its shortest text, so the single nearest 0.1 reads as 0.1.
        const float f = std::bit_cast<float>(BigEndian32(c.subspan(1)));
        if (!std::isfinite(f)) return Data(static_cast<double>(f));
        return Data(ParseDouble(base::FormatV(f)).value_or(static_cast<double>(f)));
      }
      if (c.size() == 9 && c[0] == 0x0B) {
        const std::uint64_t bits =
            (std::uint64_t{BigEndian32(c.subspan(1))} << 32) | BigEndian32(c.subspan(5));
        return Data(std::bit_cast<double>(bits));
      }
      return base::Failf("mms: floating-point of {} bytes", c.size());
    case 0x89:
      return Data(Bytes(c.begin(), c.end()));
    case 0x8A:
    case 0x90:
      return Data(std::string(c.begin(), c.end()));
    case 0x8C: {
      if (c.size() != 6) return base::Fail("mms: binary time of unexpected length");
      const std::int64_t ms = BigEndian32(c);
      const std::int64_t days = (std::int64_t{c[4]} << 8) | c[5];
      return Data(base::Time::FromUnixMilli((kBinaryTimeEpoch + days * 86400) * 1000 + ms));
    }
    case 0x91: {
      if (c.size() < 7) return base::Fail("mms: short UTC time");
      const std::int64_t sec = BigEndian32(c);
      const std::uint64_t fraction =
          (std::uint64_t{c[4]} << 16) | (std::uint64_t{c[5]} << 8) | c[6];
      const auto ns = static_cast<std::int64_t>((fraction * 1000000000u) >> 24);
      return Data(base::Time::FromUnix(sec, ns));
    }
    case 0xA1:
      return DecodeList(c, depth, false);
    case 0xA2:
      return DecodeList(c, depth, true);
    default:
      return base::Failf("mms: data tag 0x{:02X} is not decoded", tag);
  }
}

std::optional<int> DbposState(std::string_view word) {
  static constexpr std::pair<std::string_view, int> kStates[] = {
      {"intermediate", 0}, {"intermediate-state", 0}, {"off", 1}, {"on", 2},
      {"bad", 3},          {"bad-state", 3}};
  for (const auto& [w, n] : kStates) {
    if (w == word) return n;
  }
  return std::nullopt;
}

// A character as a quoted character: 'é', '\x01'.
std::string QuoteChar(std::string_view text) {
  const base::Rune r = base::DecodeRune(text);
  if (r.code < 0x20 || r.code == 0x7F || !r.valid)
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(text[0]));
  return fmt::format("'{}'", text.substr(0, r.length));
}

base::Result<std::vector<bool>> BitsOf(std::string_view name, const Data& value, int n) {
  if (value.Is<BitString>()) {
    const auto& bits = value.As<BitString>().bits;
    if (bits.size() != static_cast<std::size_t>(n))
      return base::Failf("iec61850: a {} is {} bits, not {}", name, n, bits.size());
    return bits;
  }
  if (value.Is<std::string>()) {
    const std::string_view t = base::TrimSpace(value.As<std::string>());
    if (t.size() == static_cast<std::size_t>(n) &&
        t.find_first_not_of("01") == std::string_view::npos) {
      std::vector<bool> bits;
      for (char c : t) bits.push_back(c == '1');
      return bits;
    }
  }
  const double limit = std::ldexp(1.0, n);
  if (auto v = NumberOf(value);
      v && std::isfinite(*v) && std::trunc(*v) == *v && *v >= 0 && *v < limit) {
    const auto u = static_cast<std::uint64_t>(*v);
    std::vector<bool> bits;
    for (int i = n - 1; i >= 0; --i) bits.push_back(((u >> i) & 1) != 0);
    return bits;
  }
  return base::Failf("iec61850: a {} takes {} bits as 0s and 1s or a number from 0 to {}, not {}",
                     name, n, fmt::format("{:.0f}", limit - 1), FormatData(value));
}

bool WordIn(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

std::string BitString::String() const {
  std::string out;
  out.reserve(bits.size());
  for (bool b : bits) out.push_back(b ? '1' : '0');
  return out;
}

std::string FormatData(const Data& d) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return base::FormatV(v); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const {
      return "[" + fmt::format("{}", fmt::join(b, " ")) + "]";
    }
    std::string operator()(const base::Time& t) const { return base::FormatRfc3339Nano(t); }
    std::string operator()(const BitString& b) const { return b.String(); }
    std::string operator()(const Array& a) const { return List(a.items, '[', ']'); }
    std::string operator()(const Structure& s) const { return List(s.members, '{', '}'); }
    static std::string List(const std::vector<Data>& items, char open, char close) {
      std::string out(1, open);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += FormatData(items[i]);
      }
      out += close;
      return out;
    }
  };
  return std::visit(Visitor{}, d.v);
}

base::Result<Data> DecodeData(unsigned tag, ByteView contents) {
  return DecodeDataAt(tag, contents, 0);
}

std::optional<Bytes> HexOctets(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = base::HexDigit(text[i]);
    const int lo = base::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Bytes EncUTCTime(base::Time t) {
  Bytes c;
  PutBigEndian(c, static_cast<std::uint32_t>(t.Unix()), 4);
  const auto ns = static_cast<std::uint64_t>(t.Nanosecond());
  PutBigEndian(c, (ns << 24) / 1000000000u, 3);
  c.push_back(0x0A);
  return Enc(0x91, c);
}

base::Result<Bytes> EncodeData(std::string_view type, const Data& value) {
  if (auto basic = LookupBasicType(type)) return basic->Encode(value);
  const std::string word = base::AsciiLower(type);
  if (WordIn(word, {"bool", "boolean"})) {
    if (value.Is<bool>()) return EncBool(0x83, value.As<bool>());
    auto f = PlainNumber(type, value);
    if (!f) return base::Fail(std::move(f.error()));
    return EncBool(0x83, *f != 0);
  }
  if (WordIn(word, {"int", "int8", "int16", "int32", "int64", "integer"}))
    return PlainInt(type, value);
  if (WordIn(word, {"uint", "uint8", "uint16", "uint32", "unsigned"}))
    return PlainUint(type, value);
  if (WordIn(word, {"real", "float", "float32"})) {
    auto f = PlainNumber(type, value);
    if (!f) return base::Fail(std::move(f.error()));
    if (std::fabs(*f) > kMaxSingle)
      return base::Failf("mms: {} is outside {}", FormatData(value), type);
    return EncSingle(static_cast<float>(*f));
  }
  if (WordIn(word, {"double", "float64"})) {
    auto f = PlainNumber(type, value);
    if (!f) return base::Fail(std::move(f.error()));
    return EncDouble(*f);
  }
  if (WordIn(word, {"string", "visiblestring", "visible-string"}))
    return EncStr(0x8A, DefaultText(value));
  if (WordIn(word, {"unicode", "mmsstring"})) return EncStr(0x90, DefaultText(value));
  if (WordIn(word, {"bytes", "octetstring", "octet-string"})) return PlainOctets(value);
  if (WordIn(word, {"utctime", "timestamp"})) return PlainTime(type, value);
  if (WordIn(word, {"bitstring", "bit-string"})) return PlainBits(value);
  if (word == "structure") return PlainStructure(value);
  return base::Failf("mms: unknown type {}", base::Quote(type));
}

base::Result<Bytes> BasicType::Encode(const Data& value) const {
  const std::string shown = FormatData(value);
  if (kind == "float" || kind == "double") {
    auto v = NumberOf(value);
    if (!v || !std::isfinite(*v))
      return base::Failf("iec61850: a {} takes a number, not {}", name, shown);
    if (kind == "double") return EncDouble(*v);
    if (std::fabs(*v) > kMaxSingle) return base::Failf("iec61850: {} is outside FLOAT32", shown);
    return EncSingle(static_cast<float>(*v));
  }
  if (kind == "string") {
    if (value.Is<std::monostate>()) return base::Failf("iec61850: a {} takes text", name);
    const std::string text = DefaultText(value);
    if (text.size() > static_cast<std::size_t>(size)) {
      return base::Failf("iec61850: {} is {} characters; a {} holds {}", base::Quote(text),
                         text.size(), name, size);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] < 0x20 || text[i] > 0x7E) {
        return base::Failf("iec61850: a {} holds printable ASCII only; {} is not", name,
                           QuoteChar(std::string_view(text).substr(i)));
      }
    }
    return EncStr(0x8A, text);
  }
  if (kind == "boolean") {
    if (value.Is<std::string>()) {
      const std::string_view t = base::TrimSpace(value.As<std::string>());
      if (WordIn(t, {"1", "t", "T", "TRUE", "true", "True"})) return EncBool(0x83, true);
      if (WordIn(t, {"0", "f", "F", "FALSE", "false", "False"})) return EncBool(0x83, false);
    }
    if (auto v = NumberOf(value)) return EncBool(0x83, *v != 0);
    return base::Failf("iec61850: a BOOLEAN takes true / false or a number, not {}", shown);
  }
  if (kind == "integer" || kind == "unsigned") {
    auto v = NumberOf(value);
    if (!v || !std::isfinite(*v) || std::trunc(*v) != *v)
      return base::Failf("iec61850: an {} takes a whole number, not {}", name, shown);
    const auto outside = [&] {
      // INT64's upper bound is 2^63 as a float, itself refused: the sentence names the largest
      // value taken.
      const std::string upper = max >= 9223372036854775808.0 ? std::string("9223372036854775807")
                                                             : fmt::format("{:.0f}", max);
      return base::Failf("iec61850: {} is outside {} ({:.0f} to {})", shown, name, min, upper);
    };
    if (*v < min || *v > max) return outside();
    if (kind == "integer") {
      std::optional<std::int64_t> i;
      if (value.Is<std::int64_t>())
        i = value.As<std::int64_t>();
      else if (value.Is<std::uint64_t>())
        i = base::CheckedCast<std::int64_t>(value.As<std::uint64_t>());
      else
        i = base::CheckedCast<std::int64_t>(*v);
      if (!i) return outside();
      return EncInt(0x85, *i);
    }
    std::optional<std::uint64_t> u;
    if (value.Is<std::uint64_t>())
      u = value.As<std::uint64_t>();
    else if (value.Is<std::int64_t>())
      u = base::CheckedCast<std::uint64_t>(value.As<std::int64_t>());
    else
      u = base::CheckedCast<std::uint64_t>(*v);
    if (!u || static_cast<double>(*u) > max) return outside();
    return EncUint(0x86, *u);
  }
  if (kind == "utctime") {
    if (value.Is<base::Time>()) return EncUTCTime(value.As<base::Time>());
    std::optional<double> ms;
    if (value.Is<std::string>()) {
      const std::string_view t = base::TrimSpace(value.As<std::string>());
      if (auto parsed = base::ParseRfc3339(t)) return EncUTCTime(*parsed);
      ms = NumberOf(value);
      if (ms) ms = base::CheckedCast<std::int64_t>(*ms).has_value() ? ms : std::nullopt;
      if (!ms) {
        return base::Failf(
            "iec61850: a TIMESTAMP takes RFC 3339 time (2026-11-25T10:00:00Z) or milliseconds "
            "since 1970, not {}",
            base::Quote(value.As<std::string>()));
      }
    } else {
      ms = NumberOf(value);
    }
    std::optional<std::int64_t> whole;
    if (ms) whole = base::CheckedCast<std::int64_t>(*ms);
    if (!whole)
      return base::Fail("iec61850: a TIMESTAMP takes RFC 3339 time or milliseconds since 1970");
    return EncUTCTime(base::Time::FromUnixMilli(*whole));
  }
  if (kind == "bitstring") {
    Data v = value;
    if (name == "DBPOS") {
      if (value.Is<bool>()) v = Data(std::int64_t{value.As<bool>() ? 2 : 1});
      if (value.Is<std::string>()) {
        if (auto n = DbposState(base::AsciiLower(base::TrimSpace(value.As<std::string>()))))
          v = Data(std::int64_t{*n});
      }
    }
    auto bits = BitsOf(name, v, width);
    if (!bits) return base::Fail(std::move(bits.error()));
    return EncBits(*bits);
  }
  return base::Failf("iec61850: no encoding for {}", name);
}

Data BasicType::Reading(const Data& value) const {
  if (value.Is<base::Time>()) return Data(base::FormatRfc3339Nano(value.As<base::Time>()));
  if (value.Is<BitString>()) {
    const auto& b = value.As<BitString>();
    if (kind == "bitstring" || kind == "integer" || kind == "unsigned") {
      std::uint64_t n = 0;
      for (bool bit : b.bits) n = (n << 1) | (bit ? 1 : 0);
      return Data(n);
    }
    if (kind == "boolean" && b.bits.size() == 2) return Data(b.bits[0] && !b.bits[1]);
    return Data(b.String());
  }
  return value;
}

}  // namespace tarveloquin::protocols::iec61850
