// A "siemens-s7plus" tag's address: a symbolic name the CPU resolves ("MyDB".MyTag, Motor.Speed)
// and the S7CommPlus type name its value is read as, chosen from the tag's data type.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::s7plus {

inline constexpr std::string_view kProtocol = "siemens-s7plus";

// One variable to read: its symbol exactly as written (quotes included) and a type name of the
// value table ("real", "dint" …).
struct Item {
  std::string symbol;
  std::string type;

  friend bool operator==(const Item&, const Item&) = default;
};

// Whether a trimmed path looks like a symbolic name: ASCII letters, digits, double quotes, full
// stops, square brackets and underscores only, at least one letter. Nothing else of its structure
// is checked.
bool SymbolLike(std::string_view path);

// The type name read for a tag's data type (compared in lower case); "real" for every type that
// has no entry of its own, an empty one included.
std::string PlusType(std::string_view dataType);

// The tag's path trimmed, checked as a symbolic name, with the type name of its data type.
base::Result<Item> ParseItem(std::string_view path, std::string_view dataType);

}  // namespace tarveloquin::protocols::s7plus
