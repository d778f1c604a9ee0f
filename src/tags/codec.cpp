#include "tags/codec.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/text.hpp"
#include "tags/any_value.hpp"
#include "tags/convert.hpp"

namespace tarveloquin::tags {

namespace {

// The two independent rules a byte order is made of.
struct Order {
  bool reverseWords = false;  // the last register holds the most significant word
  bool swapBytes = false;     // inside every word the low byte comes first
};

Order OrderOf(ByteOrder order) {
  switch (order) {
    case ByteOrder::kBADC:
      return {.swapBytes = true};
    case ByteOrder::kCDAB:
      return {.reverseWords = true};
    case ByteOrder::kDCBA:
      return {.reverseWords = true, .swapBytes = true};
    case ByteOrder::kABCD:
      break;
  }
  return {};
}

// Bytes of a 32- or 64-bit value, most significant first, read from `n` words.
std::uint64_t Gather(std::span<const std::uint16_t> words, int n, Order order) {
  std::uint64_t out = 0;
  for (int i = 0; i < n; ++i) {
    std::uint16_t w = order.reverseWords ? words[n - 1 - i] : words[i];
    if (order.swapBytes) w = static_cast<std::uint16_t>((w << 8) | (w >> 8));
    out = (out << 16) | w;
  }
  return out;
}

// The inverse of Gather: the `n` words that hold `bits`.
std::vector<std::uint16_t> Place(std::uint64_t bits, int n, Order order) {
  std::vector<std::uint16_t> words(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto w = static_cast<std::uint16_t>(bits >> (16 * (n - 1 - i)));
    if (order.swapBytes) w = static_cast<std::uint16_t>((w << 8) | (w >> 8));
    words[static_cast<std::size_t>(order.reverseWords ? n - 1 - i : i)] = w;
  }
  return words;
}

double Pow10(int n) {
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (n >= 0 && n <= 22) return kExact[n];
  return std::pow(10.0, n);
}

std::string DecodeAscii(std::span<const std::uint16_t> words) {
  std::string text;
  text.reserve(words.size() * 2);
  auto put = [&text](unsigned byte) {
    if (byte == 0) return;
    text.push_back(byte < 32 || byte > 126 ? '.' : static_cast<char>(byte));
  };
  for (std::uint16_t w : words) {
    put(w >> 8);
    put(w & 0xFF);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string DecodeHex(std::span<const std::uint16_t> words) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(words.size() * 5);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text.push_back(' ');
    for (int shift = 12; shift >= 0; shift -= 4) text.push_back(kDigits[(words[i] >> shift) & 0xF]);
  }
  return text;
}

// Upper case by the Unicode simple mapping, so a refused field is quoted as it was examined.
std::string UpperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    if (r.valid) {
      base::AppendUtf8(
          out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.code))));
    } else {
      out.append(text.substr(0, r.length));
    }
    text.remove_prefix(r.length);
  }
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    base::Rune r = base::DecodeRune(text.substr(i));
    bool space = r.valid && base::IsSpace(r.code);
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.length;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::optional<std::uint16_t> HexWord(std::string_view field) {
  if (field.empty() || field.size() > 4) return std::nullopt;
  unsigned word = 0;
  for (char c : field) {
    const int digit = base::HexDigit(c);
    if (digit < 0) return std::nullopt;
    word = word << 4 | static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(word);
}

std::vector<std::string_view> HexFields(std::string& text) {
  std::replace(text.begin(), text.end(), ',', ' ');
  return SplitFields(text);
}

base::Result<std::vector<std::uint16_t>> EncodeHex(const AnyValue& value, int count) {
  if (value.Text() == nullptr) return base::Failf("hex needs hex text, got {}", FormatValue(value));
  int registers = std::clamp(count, 1, kMaxTextRegisters);
  std::string text = UpperCase(*value.Text());
  std::vector<std::string_view> fields = HexFields(text);
  if (fields.size() > static_cast<std::size_t>(registers)) {
    return base::Failf("{} hex words given, the tag holds {}", fields.size(), registers);
  }
  std::vector<std::uint16_t> words(static_cast<std::size_t>(registers), 0);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    if (field.starts_with("0X")) field.remove_prefix(2);
    auto word = HexWord(field);
    if (!word) return base::Failf("{} is not a 16-bit hex word", base::Quote(field));
    words[i] = *word;
  }
  return words;
}

base::Result<std::vector<std::uint16_t>> EncodeAscii(const AnyValue& value, int count) {
  if (value.Text() == nullptr) return base::Failf("ascii needs text, got {}", FormatValue(value));
  const std::string& text = *value.Text();
  std::size_t capacity = static_cast<std::size_t>(std::clamp(count, 1, kMaxTextRegisters)) * 2;
  if (text.size() > capacity) {
    return base::Failf("text is {} characters, the tag holds {}", text.size(), capacity);
  }
  std::vector<std::uint16_t> words(capacity / 2, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]));
    words[i / 2] |= static_cast<std::uint16_t>(i % 2 == 0 ? byte << 8 : byte);
  }
  return words;
}

// An integer type of at most 32 bits: rounded, then checked against its limits. `shown` is the
// number as the message prints it.
base::Result<std::int64_t> RoundInRange(double v, std::string_view shown, DataType type, double lo,
                                        double hi) {
  double r = RoundHalfAway(v);
  if (r < lo || r > hi) {
    return base::Failf("{} is outside the {} range {}..{}", shown, Name(type), base::FormatV(lo),
                       base::FormatV(hi));
  }
  return static_cast<std::int64_t>(r);
}

base::Result<std::vector<std::uint16_t>> EncodeNumber(double v, std::string_view shown,
                                                      DataType type, Order order) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  auto outside = [&]() { return base::Failf("{} is outside the {} range", shown, Name(type)); };

  switch (type) {
    case DataType::kInt16:
    case DataType::kUint16: {
      bool isSigned = type == DataType::kInt16;
      auto n =
          RoundInRange(v, shown, type, isSigned ? -32768.0 : 0.0, isSigned ? 32767.0 : 65535.0);
      if (!n) return base::Fail(n.error());
      return std::vector<std::uint16_t>{static_cast<std::uint16_t>(*n)};
    }
    case DataType::kInt32: {
      auto n = RoundInRange(v, shown, type, -2147483648.0, 2147483647.0);
      if (!n) return base::Fail(n.error());
      return Place(static_cast<std::uint32_t>(*n), 2, order);
    }
    case DataType::kUint32: {
      auto n = RoundInRange(v, shown, type, 0.0, 4294967295.0);
      if (!n) return base::Fail(n.error());
      return Place(static_cast<std::uint32_t>(*n), 2, order);
    }
    case DataType::kInt64: {
      if (v < -kTwo63 || v >= kTwo63) return outside();
      auto n = static_cast<std::int64_t>(RoundHalfAway(v));
      return Place(static_cast<std::uint64_t>(n), 4, order);
    }
    case DataType::kUint64:
      if (v < 0 || v >= kTwo64) return outside();
      return Place(static_cast<std::uint64_t>(RoundHalfAway(v)), 4, order);
    case DataType::kFloat32:
      if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
        return base::Failf("{} is outside the float32 range", shown);
      }
      return Place(std::bit_cast<std::uint32_t>(static_cast<float>(v)), 2, order);
    case DataType::kFloat64:
      return Place(std::bit_cast<std::uint64_t>(v), 4, order);
    default:
      break;
  }
  return base::Failf("unsupported data type {}", base::Quote(Name(type)));
}

// A whole number held exactly: a signed or unsigned integer, or a text of nothing but an optionally
// signed decimal integer that fits 64 bits.
struct Whole {
  bool negative = false;
  std::uint64_t magnitude = 0;

  // As a message shows it: the number's nearest double, like every other number the codec reports.
  std::string Shown() const {
    auto d = static_cast<double>(magnitude);
    return base::FormatV(negative ? -d : d);
  }
};

std::optional<Whole> ExactWhole(const AnyValue& value) {
  if (const std::int64_t* n = value.Int()) {
    auto bits = static_cast<std::uint64_t>(*n);
    return Whole{.negative = *n < 0, .magnitude = *n < 0 ? ~bits + 1 : bits};
  }
  if (const std::uint64_t* n = value.Uint()) return Whole{.magnitude = *n};
  const std::string* text = value.Text();
  if (text == nullptr) return std::nullopt;
  std::string_view s = base::TrimSpace(*text);
  Whole w;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    w.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), w.magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return w;
}

// int64 and uint64 from a whole number, without a detour through double.
base::Result<std::vector<std::uint16_t>> EncodeWhole(const Whole& w, DataType type, Order order) {
  constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
  bool fits = type == DataType::kInt64
                  ? w.magnitude < kTwo63 || (w.negative && w.magnitude == kTwo63)
                  : !w.negative || w.magnitude == 0;
  if (!fits) return base::Failf("{} is outside the {} range", w.Shown(), Name(type));
  std::uint64_t bits = w.negative ? ~w.magnitude + 1 : w.magnitude;
  return Place(bits, 4, order);
}

// The boolean a bool or bit register takes. A NaN is no truth value (it is what a failed
// calculation leaves), so it is refused like any other value without a boolean view rather than
// switching the output on.
std::optional<bool> WritableBool(const AnyValue& value) {
  if (const double* d = value.Double(); d != nullptr && std::isnan(*d)) return std::nullopt;
  return AsBool(value);
}

}  // namespace

std::optional<DataType> ParseDataType(std::string_view text) {
  std::string name = base::AsciiLower(base::TrimSpace(text));
  if (name == "real" || name == "float") return DataType::kFloat32;
  if (name == "double") return DataType::kFloat64;
  if (name == "binary") return DataType::kHex;
  if (name == "string") return DataType::kAscii;
  if (name == "boolean") return DataType::kBool;
  for (std::size_t i = 0; i < kDataTypes.size(); ++i) {
    if (name == kDataTypes[i]) return static_cast<DataType>(i);
  }
  return std::nullopt;
}

base::Result<DataType> DataTypeNamed(std::string_view name) {
  if (auto type = ParseDataType(name)) return *type;
  return base::Failf("unsupported data type {}", base::Quote(name));
}

ByteOrder ParseByteOrder(std::string_view text) {
  for (std::size_t i = 0; i < kByteOrders.size(); ++i) {
    if (text == kByteOrders[i]) return static_cast<ByteOrder>(i);
  }
  return ByteOrder::kABCD;
}

std::size_t HexWordCount(std::string_view text) {
  std::string copy(text);
  return HexFields(copy).size();
}

int Words(DataType type, std::int64_t count) {
  switch (type) {
    case DataType::kInt32:
    case DataType::kUint32:
    case DataType::kFloat32:
      return 2;
    case DataType::kInt64:
    case DataType::kUint64:
    case DataType::kFloat64:
      return 4;
    case DataType::kAscii:
    case DataType::kHex:
      return static_cast<int>(std::clamp<std::int64_t>(count, 1, kMaxTextRegisters));
    default:
      return 1;
  }
}

bool IsNumeric(DataType type) {
  return type != DataType::kBool && type != DataType::kBit && type != DataType::kHex &&
         type != DataType::kAscii;
}

double RoundHalfAway(double v) { return std::round(v); }

double RoundFloat32(double v) {
  if (v == 0 || !std::isfinite(v)) return v;
  int k = static_cast<int>(std::ceil(std::log10(std::fabs(v))));
  int e = 7 - k;  // the result is round(v * 10^e) / 10^e
  double digits = RoundHalfAway(e >= 0 ? v * Pow10(e) : v / Pow10(-e));
  // Seven or eight digits times an exact power of ten is one correctly rounded operation, so the
  // result is the double nearest the decimal; outside that range the decimal is read back.
  if (e >= 0 && e <= 22) return digits / Pow10(e);
  if (e < 0 && e >= -22) return digits * Pow10(-e);
  char text[40];
  auto printed =
      fmt::format_to_n(text, sizeof text, "{}e{}", static_cast<std::int64_t>(digits), -e);
  double out = digits;
  std::from_chars(text, printed.out, out);
  return out;
}

base::Result<AnyValue> Decode(std::span<const std::uint16_t> words, DataType type, ByteOrder order,
                              int bit) {
  // Words never asks for more than kMaxTextRegisters, so a longer list need not be counted exactly.
  int need = Words(type, static_cast<int>(std::min<std::size_t>(words.size(), kMaxTextRegisters)));
  if (words.size() < static_cast<std::size_t>(need)) {
    return base::Failf("need {} registers for {}, have {}", need, Name(type), words.size());
  }
  Order o = OrderOf(order);
  switch (type) {
    case DataType::kBit:
      if (bit < 0 || bit > 15) return base::Failf("bit index {} out of range 0-15", bit);
      return AnyValue(((words[0] >> bit) & 1) != 0);
    case DataType::kHex:
      return AnyValue(DecodeHex(words));
    case DataType::kBool:
      return AnyValue(words[0] != 0);
    case DataType::kAscii:
      return AnyValue(DecodeAscii(words));
    case DataType::kInt16:
      return AnyValue(static_cast<double>(static_cast<std::int16_t>(words[0])));
    case DataType::kUint16:
      return AnyValue(static_cast<double>(words[0]));
    case DataType::kInt32: {
      auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(Gather(words, 2, o)));
      return AnyValue(static_cast<double>(n));
    }
    case DataType::kUint32:
      return AnyValue(static_cast<double>(Gather(words, 2, o)));
    // 64-bit integers stay integers: a double would lose the lowest digits of most of them.
    case DataType::kInt64:
      return AnyValue(static_cast<std::int64_t>(Gather(words, 4, o)));
    case DataType::kUint64:
      return SignedWhereItFits(AnyValue(Gather(words, 4, o)));
    case DataType::kFloat32: {
      auto f = std::bit_cast<float>(static_cast<std::uint32_t>(Gather(words, 2, o)));
      return AnyValue(RoundFloat32(static_cast<double>(f)));
    }
    case DataType::kFloat64:
      return AnyValue(std::bit_cast<double>(Gather(words, 4, o)));
  }
  return base::Failf("unsupported data type {}", base::Quote(Name(type)));
}

base::Result<std::vector<std::uint16_t>> Encode(const AnyValue& value, DataType type,
                                                ByteOrder order, int bit, int count,
                                                std::span<const std::uint16_t> current) {
  switch (type) {
    case DataType::kBit: {
      if (bit < 0 || bit > 15) return base::Failf("bit index {} out of range 0-15", bit);
      auto on = WritableBool(value);
      if (!on) return base::Failf("bit needs true or false, got {}", FormatValue(value));
      if (current.empty()) {
        return base::Fail(
            "a bit write needs the register's current value, which has not been read yet");
      }
      auto mask = static_cast<std::uint16_t>(1u << bit);
      auto word = static_cast<std::uint16_t>(*on ? current[0] | mask : current[0] & ~mask);
      return std::vector<std::uint16_t>{word};
    }
    case DataType::kHex:
      return EncodeHex(value, count);
    case DataType::kBool: {
      auto on = WritableBool(value);
      if (!on) return base::Failf("bool needs true or false, got {}", FormatValue(value));
      return std::vector<std::uint16_t>{static_cast<std::uint16_t>(*on ? 1 : 0)};
    }
    case DataType::kAscii:
      return EncodeAscii(value, count);
    default:
      break;
  }

  if (type == DataType::kInt64 || type == DataType::kUint64) {
    if (auto whole = ExactWhole(value)) return EncodeWhole(*whole, type, OrderOf(order));
  }
  auto number = AsNumber(value);
  if (!number) return base::Failf("{} needs a number, got {}", Name(type), FormatValue(value));
  if (!std::isfinite(*number)) {
    return base::Failf("{} cannot hold {}", Name(type), base::FormatV(*number));
  }
  return EncodeNumber(*number, base::FormatV(*number), type, OrderOf(order));
}

}  // namespace tarveloquin::tags
