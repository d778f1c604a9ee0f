#include "tags/codec.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/text.hpp"
#include "tags/convert.hpp"
#include "tags/value.hpp"

namespace tarveloquin::tags {

namespace {

// The two independent rules a byte order is made of.
struct Order {
  bool reverseWords = false;  // the last register holds the most significant word
  bool swapBytes = false;     // inside every word the low byte comes first
};

Order OrderOf(std::string_view byteOrder) {
  if (byteOrder == "BADC") return {.swapBytes = true};
  if (byteOrder == "CDAB") return {.reverseWords = true};
  if (byteOrder == "DCBA") return {.reverseWords = true, .swapBytes = true};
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
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    word = word << 4 | digit;
  }
  return static_cast<std::uint16_t>(word);
}

base::Result<std::vector<std::uint16_t>> EncodeHex(const base::Json& value,
                                                   std::string_view dataType, int count) {
  if (!value.is_string()) {
    return base::Failf("{} needs hex text, got {}", dataType, FormatValue(value));
  }
  int registers = std::clamp(count, 1, kMaxTextRegisters);
  std::string text = UpperCase(value.get_ref<const std::string&>());
  std::replace(text.begin(), text.end(), ',', ' ');
  std::vector<std::string_view> fields = SplitFields(text);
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

base::Result<std::vector<std::uint16_t>> EncodeAscii(const base::Json& value,
                                                     std::string_view dataType, int count) {
  if (!value.is_string()) {
    return base::Failf("{} needs text, got {}", dataType, FormatValue(value));
  }
  const std::string& text = value.get_ref<const std::string&>();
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

// An integer type of at most 32 bits: rounded, then checked against its limits.
base::Result<std::int64_t> RoundInRange(double v, std::string_view dataType, double lo, double hi) {
  double r = RoundHalfAway(v);
  if (r < lo || r > hi) {
    return base::Failf("{} is outside the {} range {}..{}", base::FormatV(v), dataType,
                       base::FormatV(lo), base::FormatV(hi));
  }
  return static_cast<std::int64_t>(r);
}

base::Result<std::vector<std::uint16_t>> EncodeNumber(double v, std::string_view dataType,
                                                      Order order) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  auto outside = [&]() {
    return base::Failf("{} is outside the {} range", base::FormatV(v), dataType);
  };

  if (dataType == "int16" || dataType == "uint16") {
    bool isSigned = dataType == "int16";
    auto n = RoundInRange(v, dataType, isSigned ? -32768.0 : 0.0, isSigned ? 32767.0 : 65535.0);
    if (!n) return base::Fail(n.error());
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(*n)};
  }
  if (dataType == "int32") {
    auto n = RoundInRange(v, dataType, -2147483648.0, 2147483647.0);
    if (!n) return base::Fail(n.error());
    return Place(static_cast<std::uint32_t>(*n), 2, order);
  }
  if (dataType == "uint32") {
    auto n = RoundInRange(v, dataType, 0.0, 4294967295.0);
    if (!n) return base::Fail(n.error());
    return Place(static_cast<std::uint32_t>(*n), 2, order);
  }
  if (dataType == "int64") {
    if (v < -kTwo63 || v >= kTwo63) return outside();
    auto n = static_cast<std::int64_t>(RoundHalfAway(v));
    return Place(static_cast<std::uint64_t>(n), 4, order);
  }
  if (dataType == "uint64") {
    if (v < 0 || v >= kTwo64) return outside();
    return Place(static_cast<std::uint64_t>(RoundHalfAway(v)), 4, order);
  }
  if (dataType == "float32") {
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
      return base::Failf("{} is outside the float32 range", base::FormatV(v));
    }
    return Place(std::bit_cast<std::uint32_t>(static_cast<float>(v)), 2, order);
  }
  if (dataType == "float64") return Place(std::bit_cast<std::uint64_t>(v), 4, order);
  return base::Failf("unsupported data type {}", base::Quote(dataType));
}

// The boolean a bool or bit register takes. A NaN is no truth value (it is what a failed
// calculation leaves), so it is refused like any other value without a boolean view rather than
// switching the output on.
std::optional<bool> WritableBool(const base::Json& value) {
  if (value.is_number_float() && std::isnan(value.get<double>())) return std::nullopt;
  return AsBool(value);
}

}  // namespace

std::optional<std::string_view> ParseDataType(std::string_view text) {
  std::string name = base::AsciiLower(base::TrimSpace(text));
  if (name == "real" || name == "float") return kDataTypes[8];
  if (name == "double") return kDataTypes[9];
  if (name == "binary") return kDataTypes[11];
  if (name == "string") return kDataTypes[10];
  if (name == "boolean") return kDataTypes[0];
  for (std::string_view known : kDataTypes) {
    if (name == known) return known;
  }
  return std::nullopt;
}

int Words(std::string_view dataType, int count) {
  if (dataType == "int32" || dataType == "uint32" || dataType == "float32") return 2;
  if (dataType == "int64" || dataType == "uint64" || dataType == "float64") return 4;
  if (dataType == "ascii" || dataType == "hex") return std::clamp(count, 1, kMaxTextRegisters);
  return 1;
}

bool IsNumeric(std::string_view dataType) {
  return dataType != "bool" && dataType != "bit" && dataType != "hex" && dataType != "ascii";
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

base::Result<base::Json> Decode(std::span<const std::uint16_t> words, std::string_view dataType,
                                std::string_view byteOrder, int bit) {
  // Words never asks for more than kMaxTextRegisters, so a longer list need not be counted exactly.
  int need =
      Words(dataType, static_cast<int>(std::min<std::size_t>(words.size(), kMaxTextRegisters)));
  if (words.size() < static_cast<std::size_t>(need)) {
    return base::Failf("need {} registers for {}, have {}", need, dataType, words.size());
  }
  if (dataType == "bit") {
    if (bit < 0 || bit > 15) return base::Failf("bit index {} out of range 0-15", bit);
    return base::Json(((words[0] >> bit) & 1) != 0);
  }
  if (dataType == "hex") return base::Json(DecodeHex(words));
  if (dataType == "bool") return base::Json(words[0] != 0);
  if (dataType == "ascii") return base::Json(DecodeAscii(words));
  if (dataType == "int16")
    return base::Json(static_cast<double>(static_cast<std::int16_t>(words[0])));
  if (dataType == "uint16") return base::Json(static_cast<double>(words[0]));

  Order order = OrderOf(byteOrder);
  if (dataType == "int32") {
    auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(Gather(words, 2, order)));
    return base::Json(static_cast<double>(n));
  }
  if (dataType == "uint32") return base::Json(static_cast<double>(Gather(words, 2, order)));
  if (dataType == "int64") {
    return base::Json(static_cast<double>(static_cast<std::int64_t>(Gather(words, 4, order))));
  }
  if (dataType == "uint64") return base::Json(static_cast<double>(Gather(words, 4, order)));
  if (dataType == "float32") {
    auto f = std::bit_cast<float>(static_cast<std::uint32_t>(Gather(words, 2, order)));
    return base::Json(RoundFloat32(static_cast<double>(f)));
  }
  if (dataType == "float64") return base::Json(std::bit_cast<double>(Gather(words, 4, order)));
  return base::Failf("unsupported data type {}", base::Quote(dataType));
}

base::Result<std::vector<std::uint16_t>> Encode(const base::Json& value, std::string_view dataType,
                                                std::string_view byteOrder, int bit, int count,
                                                std::span<const std::uint16_t> current) {
  if (dataType == "bit") {
    if (bit < 0 || bit > 15) return base::Failf("bit index {} out of range 0-15", bit);
    auto on = WritableBool(value);
    if (!on) return base::Failf("{} needs true or false, got {}", dataType, FormatValue(value));
    if (current.empty()) {
      return base::Fail(
          "a bit write needs the register's current value, which has not been read yet");
    }
    auto mask = static_cast<std::uint16_t>(1u << bit);
    auto word = static_cast<std::uint16_t>(*on ? current[0] | mask : current[0] & ~mask);
    return std::vector<std::uint16_t>{word};
  }
  if (dataType == "hex") return EncodeHex(value, dataType, count);
  if (dataType == "bool") {
    auto on = WritableBool(value);
    if (!on) return base::Failf("{} needs true or false, got {}", dataType, FormatValue(value));
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(*on ? 1 : 0)};
  }
  if (dataType == "ascii") return EncodeAscii(value, dataType, count);

  auto number = AsNumber(value);
  if (!number) return base::Failf("{} needs a number, got {}", dataType, FormatValue(value));
  if (!std::isfinite(*number)) {
    return base::Failf("{} cannot hold {}", dataType, base::FormatV(*number));
  }
  return EncodeNumber(*number, dataType, OrderOf(byteOrder));
}

}  // namespace tarveloquin::tags
