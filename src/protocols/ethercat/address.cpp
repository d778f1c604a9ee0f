#include "protocols/ethercat/address.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

struct SizeRow {
  std::string_view type;
  int size;
};

// The register length of a type word when the address gives none.
constexpr SizeRow kRegisterSizes[] = {
    {"bool", 1},   {"int8", 1},  {"uint8", 1},  {"int16", 2},   {"uint16", 2},  {"int32", 4},
    {"uint32", 4}, {"int64", 8}, {"uint64", 8}, {"float32", 4}, {"float64", 8},
};

// An unsigned number whose prefix gives its base (0x hexadecimal, 0o or a leading 0 octal, 0b
// binary, else decimal), when it is at most `max`.
std::optional<std::uint64_t> PrefixedNumber(std::string_view word, std::uint64_t max) {
  int base = 10;
  if (word.size() > 1 && word[0] == '0') {
    if (word[1] == 'x') {
      base = 16;
      word.remove_prefix(2);
    } else if (word[1] == 'o') {
      base = 8;
      word.remove_prefix(2);
    } else if (word[1] == 'b') {
      base = 2;
      word.remove_prefix(2);
    } else {
      base = 8;
      word.remove_prefix(1);
    }
  }
  if (word.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : word) {
    const int d = base::HexDigit(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

base::Result<Ref> ParseRef(std::string_view address, std::string_view dataType) {
  const std::string lowered = base::AsciiLower(base::TrimSpace(address));
  const std::vector<std::string_view> words = base::Fields(lowered);
  const std::string quoted = base::Quote(address);
  if (words.empty()) {
    return base::Fail("ethercat: no address (try 0x6000/1 or register 0x1100 length 2)");
  }
  Ref ref;
  ref.type = LibType(dataType);
  const std::string_view first = words[0];
  if (first == "register" || first == "reg" || first == "ado" || first == "memory") {
    if (words.size() < 2) {
      return base::Failf("ethercat: {}: register needs an address (register 0x1100)", quoted);
    }
    auto offset = PrefixedNumber(words[1], 0xFFFF);
    if (!offset) {
      return base::Failf("ethercat: {}: {} is not a register address (hex, 0x0000-0xFFFF)", quoted,
                         base::Quote(words[1]));
    }
    std::vector<std::string_view> rest(words.begin() + 2, words.end());
    if (!rest.empty() && rest[0] == "length") rest.erase(rest.begin());
    if (rest.empty()) {
      for (const SizeRow& row : kRegisterSizes) {
        if (row.type == ref.type) ref.length = row.size;
      }
      if (ref.length == 0) {
        return base::Failf("ethercat: {}: a {} register needs a length in bytes", quoted, dataType);
      }
    } else if (rest.size() == 1) {
      int n = 0;
      bool ok = !rest[0].empty();
      for (char c : rest[0]) {
        if (c < '0' || c > '9') ok = false;
        if (ok) n = std::min(n * 10 + (c - '0'), 100000);  // leading zeros count for nothing
      }
      if (!ok || n < 1 || n > 1024) {
        return base::Failf("ethercat: {}: length {} is not 1-1024 bytes", quoted,
                           base::Quote(rest[0]));
      }
      ref.length = n;
    } else {
      return base::Failf("ethercat: {} is not register ADDRESS [length N]", quoted);
    }
    ref.isReg = true;
    ref.reg = static_cast<std::uint16_t>(*offset);
    return ref;
  }
  if (words.size() > 1) {
    return base::Failf("ethercat: {} is not index/subindex (0x6000/1)", quoted);
  }
  const std::size_t cut = first.find_first_of("/:");
  const std::string_view indexPart = first.substr(0, cut);
  const std::string_view subPart = cut == first.npos ? std::string_view() : first.substr(cut + 1);
  auto index = PrefixedNumber(indexPart, 0xFFFF);
  if (!index || *index < 0x1000) {
    return base::Failf("ethercat: {}: {} is not a CoE object index (hex, 0x1000-0xFFFF)", quoted,
                       base::Quote(indexPart));
  }
  std::uint64_t sub = 0;
  if (!subPart.empty()) {
    auto s = PrefixedNumber(subPart, 255);
    if (!s) {
      return base::Failf("ethercat: {}: subindex {} is not 0-255", quoted, base::Quote(subPart));
    }
    sub = *s;
  }
  ref.index = static_cast<std::uint16_t>(*index);
  ref.sub = static_cast<std::uint8_t>(sub);
  return ref;
}

}  // namespace tarveloquin::protocols::ethercat
