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

// A number written with digits only ("+" allowed) that is larger than `max`, or negative; the
// caller then names the field's range rather than calling the text no number.
bool Numeric(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> Decimal(std::string_view text) {
  if (!Numeric(text)) return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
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
    const auto db = Decimal(block);
    if (!db && !Numeric(block))
      return base::Failf("fetchwrite: {} has no data block number", quoted);
    if (!db || *db < 0 || *db > kMaxDB) {
      return base::Failf("fetchwrite: {}: data block number must be 0-{}", quoted, kMaxDB);
    }
    StripPrefix(word, "DBW");
    StripPrefix(word, "DW");
    const auto w = Decimal(word);
    if (!w && !Numeric(word)) return base::Failf("fetchwrite: {} has no data word number", quoted);
    if (!w || *w < 0 || *w > kMaxStart) {
      return base::Failf("fetchwrite: {}: data word number must be 0-{}", quoted, kMaxStart);
    }
    return Addr{.area = kDataBlock, .db = static_cast<int>(*db), .addr = static_cast<int>(*w)};
  }
  const auto area = LetterArea(text[0]);
  if (!area) return base::Failf("fetchwrite: {} is not DB, M, E, A, P or Z", quoted);
  const std::string_view number = text.substr(1);
  const auto n = Decimal(number);
  if (!n && !Numeric(number)) return base::Failf("fetchwrite: {} has no address number", quoted);
  if (!n || *n < 0 || *n > kMaxStart) {
    return base::Failf("fetchwrite: {}: address number must be 0-{}", quoted, kMaxStart);
  }
  return Addr{.area = *area, .db = 0, .addr = static_cast<int>(*n)};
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
