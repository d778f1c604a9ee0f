#include "protocols/memobus/address.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "base/text.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

constexpr std::array<std::string_view, 7> kRegisterNames = {"MB", "MW", "ML", "MF",
                                                            "IB", "IW", "IF"};

// A signed 32-bit number with an optional sign, in base 10 or 16.
bool ParseWordPart(std::string_view text, int base, int& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

std::string_view NameOf(RegisterType t) { return kRegisterNames[static_cast<std::size_t>(t)]; }

bool IsBitType(RegisterType t) { return t == RegisterType::kMB || t == RegisterType::kIB; }

bool IsInputType(RegisterType t) {
  return t == RegisterType::kIB || t == RegisterType::kIW || t == RegisterType::kIF;
}

int Address::Words() const {
  return type == RegisterType::kML || type == RegisterType::kMF || type == RegisterType::kIF ? 2
                                                                                             : 1;
}

std::string Address::String() const {
  switch (type) {
    case RegisterType::kMB:
      return fmt::format("MB{:05d}{:X}", word, bit);
    case RegisterType::kIB:
      return fmt::format("IB{:04X}{:X}", word, bit);
    case RegisterType::kIW:
    case RegisterType::kIF:
      return fmt::format("{}{:04X}", NameOf(type), word);
    default:
      return fmt::format("{}{:05d}", NameOf(type), word);
  }
}

base::Status Validate(const Address& a) {
  const std::string_view name = NameOf(a.type);
  switch (a.type) {
    case RegisterType::kMB:
    case RegisterType::kMW:
      if (a.word > kMaxMWord) {
        return base::Failf("memobus: {} word {} exceeds the maximum of {}", name, a.word,
                           kMaxMWord);
      }
      break;
    case RegisterType::kML:
    case RegisterType::kMF:
      if (a.word > kMaxMWord - 1) {
        return base::Failf(
            "memobus: {} word {} exceeds the maximum of {} (a long word needs two registers)", name,
            a.word, kMaxMWord - 1);
      }
      break;
    default:
      if (a.word > kMaxIWord) {
        return base::Failf("memobus: {} word 0x{:X} exceeds the maximum of 0x{:X}", name, a.word,
                           kMaxIWord);
      }
  }
  // A hand-made address may carry what the text form cannot.
  if (a.word < 0) return base::Failf("memobus: {} word {} is negative", name, a.word);
  if (a.IsBit() && (a.bit < 0 || a.bit > 15)) {
    return base::Failf("memobus: bit {} is outside 0-F", a.bit);
  }
  return {};
}

base::Result<Address> ParseAddress(std::string_view text) {
  const std::string s = base::AsciiUpper(base::TrimSpace(text));
  const std::string quoted = base::Quote(text);
  if (s.size() < 3) return base::Failf("memobus: {} is too short to be an address", quoted);
  Address a;
  bool named = false;
  for (std::size_t i = 0; i < kRegisterNames.size(); ++i) {
    if (s.compare(0, 2, kRegisterNames[i]) == 0) {
      a.type = static_cast<RegisterType>(i);
      named = true;
    }
  }
  if (!named) {
    return base::Failf(
        "memobus: {} does not start with a register type (MB, MW, ML, MF, IB, IW, IF)", quoted);
  }
  std::string_view word = std::string_view(s).substr(2);
  if (a.IsBit()) {
    const char digit = s.back();
    const int bit = base::HexDigit(digit);
    if (bit < 0) {
      return base::Failf("memobus: bit digit {} in {} is not hex 0-F",
                         base::Quote(std::string_view(&digit, 1)), quoted);
    }
    if (s.size() == 3) {
      return base::Failf("memobus: {} has a bit digit but no word address", quoted);
    }
    a.bit = bit;
    word.remove_suffix(1);
  }
  const bool hex = a.IsInput();
  if (!ParseWordPart(word, hex ? 16 : 10, a.word) || a.word < 0) {
    return base::Failf("memobus: word part {} of {} is not a valid {} address", base::Quote(word),
                       quoted, hex ? "hex" : "decimal");
  }
  if (auto st = Validate(a); !st) return base::Fail(std::move(st.error()));
  return a;
}

}  // namespace tarveloquin::protocols::memobus
