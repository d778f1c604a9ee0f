#include "protocols/canopen/address.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

// Digits only, in `base`, the whole of `digits`; nothing for an empty run, another character or a
// value past `most`.
std::optional<std::uint64_t> DigitsIn(std::string_view digits, int base, std::uint64_t most) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > most) {
    return std::nullopt;
  }
  return value;
}

// An unsigned number in the notation its prefix gives (lower case: the address is lowered):
// 0x hexadecimal, 0o or a leading zero octal, 0b binary, otherwise decimal.
std::optional<std::uint64_t> PrefixedNumber(std::string_view text, std::uint64_t most) {
  if (text.starts_with("0x")) return DigitsIn(text.substr(2), 16, most);
  if (text.starts_with("0o")) return DigitsIn(text.substr(2), 8, most);
  if (text.starts_with("0b")) return DigitsIn(text.substr(2), 2, most);
  if (text.size() > 1 && text.front() == '0') return DigitsIn(text.substr(1), 8, most);
  return DigitsIn(text, 10, most);
}

base::Result<Ref> ParsePdoRef(const std::string& lowered,
                              const std::vector<std::string_view>& words, std::string type) {
  const std::string quoted = base::Quote(lowered);
  std::string_view number = words[0];
  if (number.starts_with('t')) number.remove_prefix(1);
  number.remove_prefix(3);  // "pdo"
  const auto pdo = DigitsIn(number, 10, 4);
  if (!pdo || *pdo == 0) {
    return base::Failf("canopen: {}: transmit PDOs are tpdo1 to tpdo4", quoted);
  }
  Ref ref{.pdo = static_cast<int>(*pdo), .type = std::move(type)};
  if (words.size() == 1) return ref;
  if (words.size() != 3 || words[1] != "byte") {
    return base::Failf("canopen: {} is not tpdoN or tpdoN byte B", quoted);
  }
  const auto byte = DigitsIn(words[2], 10, 7);
  if (!byte) return base::Failf("canopen: {}: a PDO has bytes 0-7", quoted);
  ref.byte = static_cast<int>(*byte);
  return ref;
}

}  // namespace

base::Result<Ref> ParseRef(std::string_view address, std::string_view type) {
  const std::string lowered = base::AsciiLower(base::TrimSpace(address));
  const std::vector<std::string_view> words = base::Fields(lowered);
  if (words.empty()) return base::Fail("canopen: no address (try 0x6401/1 or tpdo1 byte 0)");
  if (words[0].starts_with("tpdo") || words[0].starts_with("pdo")) {
    return ParsePdoRef(lowered, words, std::string(type));
  }
  const std::string quoted = base::Quote(lowered);
  if (words.size() != 1) {
    return base::Failf("canopen: {} is not index/subindex (0x6401/1)", quoted);
  }
  std::string entry(words[0]);
  for (char& c : entry) {
    if (c == ':') c = '/';
  }
  const std::size_t slash = entry.find('/');
  const std::string_view index = std::string_view(entry).substr(0, slash);
  const std::string_view sub =
      slash == std::string::npos ? std::string_view() : std::string_view(entry).substr(slash + 1);
  const auto indexValue = PrefixedNumber(index, 0xFFFF);
  if (!indexValue) {
    return base::Failf("canopen: {}: {} is not an object index (hex, 0x1000-0xFFFF)", quoted,
                       base::Quote(index));
  }
  std::uint64_t subValue = 0;
  if (!sub.empty()) {
    const auto parsed = PrefixedNumber(sub, 0xFF);
    if (!parsed) {
      return base::Failf("canopen: {}: subindex {} is not 0-255", quoted, base::Quote(sub));
    }
    subValue = *parsed;
  }
  return Ref{.index = static_cast<std::uint16_t>(*indexValue),
             .sub = static_cast<std::uint8_t>(subValue),
             .type = std::string(type)};
}

}  // namespace tarveloquin::protocols::canopen
