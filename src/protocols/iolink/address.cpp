#include "protocols/iolink/address.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
    std::size_t start = i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) == 0) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal integer from `low` to `high`.
std::optional<int> Whole(const std::string& s, std::int64_t low, std::int64_t high) {
  std::int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end || v < low || v > high) return std::nullopt;
  return static_cast<int>(v);
}

// A finite decimal number (NaN or an infinity would spoil every value read through it).
std::optional<double> Decimal(const std::string& s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

constexpr std::int64_t kIntMax = 2147483647;

}  // namespace

base::Result<Ref> ParseRef(std::string_view address, std::string_view type) {
  const std::string text = base::AsciiLower(base::TrimSpace(address));
  const std::vector<std::string> words = Words(text);
  if (words.empty()) {
    return base::Fail(
        "iolink: no address (try bitOffset 2 bitLength 14, byte 0, or index 64 subindex 0)");
  }
  const std::string q = base::Quote(text);
  Ref ref;
  bool hasByte = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "out" || word == "output" || word == "setdata") {
      ref.setData = true;
      continue;
    }
    if (i + 1 >= words.size()) return base::Failf("iolink: {}: {} needs a value", q, word);
    const std::string& value = words[++i];
    const std::string qv = base::Quote(value);
    if (word == "bitoffset" || word == "bit") {
      auto v = Whole(value, 0, kIntMax);
      if (!v) return base::Failf("iolink: {}: bitOffset {} is not a whole number", q, qv);
      ref.field.bitOffset = *v;
    } else if (word == "bitlength" || word == "bits") {
      auto v = Whole(value, 1, 64);
      if (!v) return base::Failf("iolink: {}: bitLength {} is not 1-64", q, qv);
      ref.field.bitLength = *v;
    } else if (word == "byte") {
      auto v = Whole(value, 0, kIntMax);
      if (!v) return base::Failf("iolink: {}: byte {} is not a whole number", q, qv);
      ref.field.byte = *v;
      hasByte = true;
    } else if (word == "length") {
      auto v = Whole(value, 0, kIntMax);
      if (!v) return base::Failf("iolink: {}: length {} is not a whole number", q, qv);
      ref.field.length = *v;
    } else if (word == "index" || word == "isdu" || word == "parameter") {
      auto v = Whole(value, 0, 65535);
      if (!v) return base::Failf("iolink: {}: index {} is not 0-65535", q, qv);
      ref.index = *v;
    } else if (word == "subindex" || word == "sub") {
      auto v = Whole(value, 0, 255);
      if (!v) return base::Failf("iolink: {}: subindex {} is not 0-255", q, qv);
      ref.subindex = *v;
    } else if (word == "scale" || word == "offset") {
      auto v = Decimal(value);
      if (!v) return base::Failf("iolink: {}: {} {} is not a number", q, word, qv);
      (word == "scale" ? ref.field.scale : ref.field.offset) = *v;
    } else {
      return base::Failf(
          "iolink: {}: unknown word {} (bitOffset, bitLength, byte, length, index, subindex, "
          "scale, offset, setData)",
          q, base::Quote(word));
    }
  }
  if (!ref.index && !ref.field.bitOffset && !hasByte) {
    return base::Failf("iolink: {} names no field: give bitOffset, byte or index", q);
  }
  if (ref.index && ref.field.bitOffset) {
    return base::Failf("iolink: {}: a parameter is read whole; bitOffset is for process data", q);
  }
  if (ref.field.bitOffset && ref.field.bitLength == 0 && type == "string") {
    return base::Failf("iolink: {}: a string is addressed by byte, not by bit", q);
  }
  ref.field.type = std::string(type);
  return ref;
}

}  // namespace tarveloquin::protocols::iolink
