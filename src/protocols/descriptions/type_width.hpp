// The rule every protocol whose tag addresses name a value of a fixed width checks a tag's data
// type against: the address's width in bytes, or one bit, must hold the type's registers, or the
// tag would read at run as too few words for its type.
#pragma once

#include <algorithm>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::descriptions {

// `written` (the address as the tag writes it) names `bytes` bytes, or one bit when `bit`; the
// error says what the type needs ("N7:11 is 2 bytes wide; int32 needs 4", "B3:0/2 is one bit;
// float32 needs 4 bytes"). A bit, a byte and a 16-bit word each read as one register; an ascii or
// hex tag shows every register there is, so any address holds one.
inline base::Status CheckTypeWidth(std::string_view written, int bytes, bool bit,
                                   tags::DataType type) {
  const int have = bit ? 1 : std::max(1, bytes / 2);
  const int need = tags::Words(type, have);
  if (need <= have) return {};
  written = base::TrimSpace(written);
  if (bit) {
    return base::Failf("{} is one bit; {} needs {} bytes", written, tags::Name(type), 2 * need);
  }
  return base::Failf("{} is {} {} wide; {} needs {}", written, bytes, bytes == 1 ? "byte" : "bytes",
                     tags::Name(type), 2 * need);
}

}  // namespace tarveloquin::protocols::descriptions
