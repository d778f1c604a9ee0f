#include "protocols/pccc/address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/text.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

struct FileType {
  std::string_view letter;
  std::uint8_t code;
  int size;
};

constexpr FileType kFileTypes[] = {
    {"S", 0x84, 2}, {"B", 0x85, 2}, {"T", 0x86, 6}, {"C", 0x87, 6}, {"R", 0x88, 6}, {"N", 0x89, 2},
    {"F", 0x8A, 4}, {"O", 0x8B, 2}, {"I", 0x8C, 2}, {"A", 0x8E, 2}, {"L", 0x91, 4},
};

const FileType* FileTypeOf(std::string_view letter) {
  for (const FileType& t : kFileTypes) {
    if (t.letter == letter) return &t;
  }
  return nullptr;
}

// A decimal integer with an optional sign; digit runs too long for 64 bits read as out of range.
enum class Number { kOk, kNotNumber, kOutOfRange };
Number ParseDecimal(std::string_view text, long long& out) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Number::kNotNumber;
  }
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return Number::kOutOfRange;
  if (ec != std::errc() || end != text.data() + text.size()) return Number::kNotNumber;
  return Number::kOk;
}

// The sub-element a suffix names on a file type, 0 when none.
int SubElementOf(std::string_view letter, std::string_view suffix) {
  if (letter == "T" || letter == "C") {
    if (suffix == "PRE") return 1;
    if (suffix == "ACC") return 2;
  }
  if (letter == "R") {
    if (suffix == "LEN") return 1;
    if (suffix == "POS") return 2;
  }
  return 0;
}

constexpr long long kMaxNumber = 0xFFFF;  // file and element numbers go out in 16 bits at most

}  // namespace

std::uint8_t FileTypeCode(std::string_view letter) {
  const FileType* t = FileTypeOf(letter);
  return t == nullptr ? 0 : t->code;
}

int FileElementSize(std::string_view letter) {
  const FileType* t = FileTypeOf(letter);
  return t == nullptr ? 2 : t->size;
}

int ReadSize(const Address& a) { return a.sub != 0 ? 2 : FileElementSize(a.letter); }

int ValueSize(const Address& a) {
  return a.sub == 0 && (a.letter == "F" || a.letter == "L") ? 4 : 2;
}

base::Result<Address> ParseAddress(std::string_view text) {
  std::string upper(base::TrimSpace(text));
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  Address a;
  std::string_view rest = upper;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    long long bit = 0;
    if (ParseDecimal(rest.substr(slash + 1), bit) != Number::kOk || bit < 0 || bit > 15) {
      return base::Failf("pccc: bad bit in {}", base::Quote(upper));
    }
    a.bit = static_cast<int>(bit);
    rest = rest.substr(0, slash);
  }
  const std::string quoted = base::Quote(rest);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return base::Failf("pccc: address {} missing ':' (want e.g. N7:0)", quoted);
  }
  std::size_t letters = 0;
  while (letters < colon && rest[letters] >= 'A' && rest[letters] <= 'Z') ++letters;
  const std::string_view letter = rest.substr(0, letters);

  std::string_view element = rest.substr(colon + 1);
  if (const auto dot = element.find('.'); dot != std::string_view::npos) {
    a.sub = SubElementOf(letter, element.substr(dot + 1));
    if (a.sub == 0) return base::Failf("pccc: bad element in {}", quoted);
    element = element.substr(0, dot);
  }
  long long number = 0;
  switch (ParseDecimal(element, number)) {
    case Number::kNotNumber:
      return base::Failf("pccc: bad element in {}", quoted);
    case Number::kOutOfRange:
      number = kMaxNumber + 1;
      break;
    case Number::kOk:
      break;
  }
  if (number < 0) return base::Failf("pccc: bad element in {}", quoted);
  if (number > kMaxNumber) return base::Failf("pccc: element in {} must be 0-65535", quoted);
  a.element = static_cast<int>(number);

  if (FileTypeOf(letter) == nullptr) {
    return base::Failf("pccc: unknown file type {} in {} (use N, F, L, B, T, C, S, R, O, I, A)",
                       base::Quote(letter), quoted);
  }
  a.letter = std::string(letter);
  const std::string_view file = rest.substr(letters, colon - letters);
  if (file.empty()) return base::Failf("pccc: address {} missing file number", quoted);
  switch (ParseDecimal(file, number)) {
    case Number::kNotNumber:
      return base::Failf("pccc: bad file number in {}", quoted);
    case Number::kOutOfRange:
      number = kMaxNumber + 1;
      break;
    case Number::kOk:
      break;
  }
  if (number < 0 || number > kMaxNumber) {
    return base::Failf("pccc: file number in {} must be 0-65535", quoted);
  }
  a.file = static_cast<int>(number);
  return a;
}

}  // namespace tarveloquin::protocols::pccc
