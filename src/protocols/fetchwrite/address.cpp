#include "protocols/fetchwrite/address.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

std::optional<std::uint8_t> LetterArea(char letter) {
  switch (letter) {
    case 'M':
      return kFlags;
    case 'E':
      return kInputs;
    case 'A':
      return kOutputs;
    case 'P':
      return kPeripheral;
    case 'Z':
      return kCounters;
    default:
      return std::nullopt;
  }
}

bool StripPrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Digits with an optional sign, and nothing else.
bool Numeric(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

FieldNumber ReadField(std::string_view text, std::int64_t max) {
  if (!Numeric(text)) return {};
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max)
    return {.written = true};
  return {.written = true, .value = static_cast<int>(value)};
}

base::Result<Addr> ParseAddress(std::string_view original) {
  std::string upper(base::TrimSpace(original));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string quoted = base::Quote(original);
  if (upper.empty()) return base::Fail("fetchwrite: no address");
  std::string_view text = upper;
  if (StripPrefix(text, "DB")) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
      return base::Failf("fetchwrite: {} needs a data word, e.g. DB1.DBW0", quoted);
    }
    const std::string_view block = text.substr(0, dot);
    std::string_view word = text.substr(dot + 1);
    const FieldNumber db = ReadField(block, kMaxDB);
    if (!db.written) return base::Failf("fetchwrite: {} has no data block number", quoted);
    if (!db.value) {
      return base::Failf("fetchwrite: {}: data block number must be 0-{}", quoted, kMaxDB);
    }
    StripPrefix(word, "DBW");
    StripPrefix(word, "DW");
    const FieldNumber w = ReadField(word, kMaxStart);
    if (!w.written) return base::Failf("fetchwrite: {} has no data word number", quoted);
    if (!w.value) {
      return base::Failf("fetchwrite: {}: data word number must be 0-{}", quoted, kMaxStart);
    }
    return Addr{.area = kDataBlock, .db = *db.value, .addr = *w.value};
  }
  const auto area = LetterArea(text[0]);
  if (!area) return base::Failf("fetchwrite: {} is not DB, M, E, A, P or Z", quoted);
  const std::string_view number = text.substr(1);
  const FieldNumber n = ReadField(number, kMaxStart);
  if (!n.written) return base::Failf("fetchwrite: {} has no address number", quoted);
  if (!n.value) {
    return base::Failf("fetchwrite: {}: address number must be 0-{}", quoted, kMaxStart);
  }
  return Addr{.area = *area, .db = 0, .addr = *n.value};
}

std::vector<std::uint16_t> WordsOf(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 1) return {bytes[0]};
  std::vector<std::uint16_t> words;
  words.reserve((bytes.size() + 1) / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint8_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    words.push_back(static_cast<std::uint16_t>((bytes[i] << 8) | low));
  }
  return words;
}

}  // namespace tarveloquin::protocols::fetchwrite
