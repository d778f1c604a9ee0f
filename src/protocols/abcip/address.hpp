// Logix tag names: the check of a name as a user writes it and its encoding as a CIP request path
// of symbolic and element segments. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::abcip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The tag name trimmed, or why it is not one: an identifier with index groups, dotted members,
// and an optional "Program:<name>." prefix.
base::Result<std::string> ParseAddr(std::string_view text);

// One dotted part's name and its indices: "Recipe[3]", "Grid[1][2]" (one index per group) and
// "Grid[1,2]" (indices of one group split at commas) all split.
struct Element {
  std::string name;
  std::vector<std::uint32_t> indices;
};
base::Result<Element> SplitElement(std::string_view part);
// The request path of a tag: a symbolic segment per dotted part, each followed by an element
// segment per index.
base::Result<Bytes> EncodeTagPath(std::string_view name);

}  // namespace tarveloquin::protocols::abcip
