// Small helpers the protocol drivers share for sizes, byte layouts and settings with defaults.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tags/any_value.hpp"

namespace tarveloquin::sources {

// Bytes of a value of the data type, read as a document writes it (any case, the aliases "real",
// "float" and "double"): 4 for "int32", "uint32" and "float32", 8 for "int64", "uint64" and
// "float64", 2 for every other type and for a text that is no data type.
int ByteCount(std::string_view dataType);

// Big-endian bytes as register words: each pair makes one word, the first byte high. An odd count
// is completed with a 0 byte at the end, except that exactly one byte gives one word holding that
// byte's value. No bytes give no words.
std::vector<std::uint16_t> BigEndianWords(std::span<const std::uint8_t> bytes);

// `value` when it is not 0, else `fallback` (a negative value comes back unchanged): ports and
// baud rates that a device leaves unset.
constexpr std::int64_t PortOr(std::int64_t value, std::int64_t fallback) {
  return value != 0 ? value : fallback;
}

// What the requests of one many-tag read learn of the most a device answers in one request
// (bindings, octets): the sizes answered, and the smallest left unanswered for want of room.
struct RoomSeen {
  std::size_t tooBig = 0;  // the smallest size not answered for want of room; 0: none was
  std::vector<std::size_t> answered;

  void TooBig(std::size_t size) {
    if (tooBig == 0 || size < tooBig) tooBig = size;
  }
  // The most of a request answered below the smallest not answered; 0 when none was not
  // answered, or none below it was answered.
  std::size_t Fitted() const {
    std::size_t best = 0;
    for (std::size_t n : answered) {
      if (n < tooBig) best = std::max(best, n);
    }
    return best;
  }
};

// A decoded integer as the engine takes it (tags::SignedWhereItFits).
using tags::SignedWhereItFits;

}  // namespace tarveloquin::sources
