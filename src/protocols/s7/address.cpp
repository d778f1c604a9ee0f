#include "protocols/s7/address.hpp"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "protocols/descriptions/type_width.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

std::optional<Area> LetterArea(char letter) {
  switch (letter) {
    case 'I':
    case 'E':
      return kInputs;
    case 'Q':
    case 'A':
      return kOutputs;
    case 'M':
      return kFlags;
    case 'C':
    case 'Z':
      return kCounters;
    case 'T':
      return kTimers;
    default:
      return std::nullopt;
  }
}

int WidthOf(char letter) {
  switch (letter) {
    case 'W':
      return 2;
    case 'D':
      return 4;
    default:
      return 1;
  }
}

// A run of digits as a number up to `max`; nothing when it is larger (or too long to hold).
std::optional<std::int64_t> DigitsUpTo(std::string_view digits, std::int64_t max) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > max) return std::nullopt;
  return value;
}

// A run of digits as the number it writes ("007" is 7); a run too long for a number stays as
// written.
std::string AsNumber(std::string_view digits) {
  auto n = DigitsUpTo(digits, std::numeric_limits<std::int64_t>::max());
  return n ? std::to_string(*n) : std::string(digits);
}

// Byte and bit of the width patterns; `bitText` empty when the address has no bit.
base::Status ByteAndBit(std::string_view text, std::string_view byteText, char width,
                        std::string_view bitText, Addr& a) {
  auto byte = DigitsUpTo(byteText, kMaxByte);
  if (!byte) return base::Failf("{}: byte offset must be 0-{}", text, kMaxByte);
  a.byte = static_cast<int>(*byte);
  a.size = WidthOf(width);
  if (!bitText.empty()) {
    auto bit = DigitsUpTo(bitText, 7);
    if (!bit) return base::Failf("{}: bit must be 0-7", text);
    a.bit = static_cast<int>(*bit);
    a.isBit = true;
  }
  return {};
}

}  // namespace

base::Status CheckByteArea(Area area) {
  if (area >= kInputs && area <= kDataBlocks) return {};
  return base::Failf("s7: area 0x{:02X} is not byte-addressable; use timer/counter access", area);
}

base::Result<Addr> ParseAddr(std::string_view original) {
  std::string text(base::TrimSpace(original));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (text.empty()) return base::Fail("empty S7 address");
  if (auto colon = text.rfind(':'); colon != std::string::npos && colon > 0) text.resize(colon);

  static const RE2 kDataBlock(R"(^DB(\d+)\.DB([XBWD])(\d+)(?:\.(\d+))?$)");
  static const RE2 kTimerCounter(R"(^([TCZ])(\d+)$)");
  static const RE2 kAreaBit(R"(^([MIEQA])(\d+)\.(\d+)$)");
  static const RE2 kAreaWidth(R"(^([MIEQA])([XBWD])(\d+)(?:\.(\d+))?$)");

  std::string letter, width, first, second, third;
  Addr a;
  if (RE2::FullMatch(text, kDataBlock, &first, &width, &second, &third)) {
    auto db = DigitsUpTo(first, kMaxDB);
    if (!db || *db < 1) return base::Failf("{}: data block number must be 1-{}", original, kMaxDB);
    a.area = kDataBlocks;
    a.db = static_cast<int>(*db);
    if (width == "X" && third.empty()) {
      return base::Failf("{}: a bit address needs the bit, as DB{}.DBX{}.0", original, a.db,
                         AsNumber(second));
    }
    if (width != "X" && !third.empty()) return base::Failf("{}: only DBX takes a bit", original);
    if (auto ok = ByteAndBit(original, second, width[0], third, a); !ok)
      return base::Fail(ok.error());
    return a;
  }
  if (RE2::FullMatch(text, kTimerCounter, &letter, &first)) {
    auto number = DigitsUpTo(first, kMaxTimerCounter);
    if (!number) {
      return base::Failf("{}: timer/counter number must be 0-{}", original, kMaxTimerCounter);
    }
    a.area = *LetterArea(letter[0]);
    a.byte = static_cast<int>(*number);
    a.isTC = true;
    return a;
  }
  if (RE2::FullMatch(text, kAreaBit, &letter, &first, &second)) {
    a.area = *LetterArea(letter[0]);
    if (auto ok = ByteAndBit(original, first, 'X', second, a); !ok) return base::Fail(ok.error());
    return a;
  }
  if (RE2::FullMatch(text, kAreaWidth, &letter, &width, &first, &second)) {
    a.area = *LetterArea(letter[0]);
    if (width == "X" && second.empty()) {
      return base::Failf("{}: a bit address needs the bit, as {}X{}.0", original, letter,
                         AsNumber(first));
    }
    if (width != "X" && !second.empty()) {
      return base::Failf("{}: only a bit address takes a bit index", original);
    }
    if (auto ok = ByteAndBit(original, first, width[0], second, a); !ok)
      return base::Fail(ok.error());
    return a;
  }
  return base::Failf("{}: not an S7 address (try DB1.DBW20, M10.3, IW0, QB2, T5 or C3)", original);
}

int ReadWords(const Addr& a) { return !a.isBit && !a.isTC && a.size == 4 ? 2 : 1; }

base::Status CheckWidth(std::string_view text, const Addr& a, tags::DataType type) {
  return descriptions::CheckTypeWidth(text, a.isTC ? 2 : a.size, a.isBit, type);
}

}  // namespace tarveloquin::protocols::s7
