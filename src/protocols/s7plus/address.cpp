#include "protocols/s7plus/address.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool SymbolChar(char c) {
  return AsciiLetter(c) || (c >= '0' && c <= '9') || c == '"' || c == '.' || c == '[' || c == ']' ||
         c == '_';
}

}  // namespace

bool SymbolLike(std::string_view path) {
  bool letter = false;
  for (char c : path) {
    if (!SymbolChar(c)) return false;
    letter = letter || AsciiLetter(c);
  }
  return letter;
}

std::string PlusType(std::string_view dataType) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
      {"bit", "bool"},
      {"bool", "bool"},
      {"int16", "int"},
      {"int32", "dint"},
      {"uint16", "uint"},
      {"uint32", "udint"},
      {"float64", "lreal"},
      {"ascii", "string"},
  }};
  // A type validation accepts is looked up by its canonical name, so every spelling of it (any
  // case, white space, an alias) gets the same type; any other text keeps its old reading.
  const auto parsed = tags::ParseDataType(dataType);
  const std::string lower = parsed ? std::string(tags::Name(*parsed)) : base::AsciiLower(dataType);
  for (const auto& [tagType, plusType] : kTypes) {
    if (lower == tagType) return std::string(plusType);
  }
  return "real";
}

base::Result<Item> ParseItem(std::string_view path, std::string_view dataType) {
  const std::string_view symbol = base::TrimSpace(path);
  if (!SymbolLike(symbol)) {
    return base::Failf("s7plus: {} is not a symbolic name, e.g. \"MyDB\".MyTag or Motor.Speed",
                       base::Quote(path));
  }
  return Item{.symbol = std::string(symbol), .type = PlusType(dataType)};
}

}  // namespace tarveloquin::protocols::s7plus
