#include "sources/helpers.hpp"

namespace tarveloquin::sources {

int ByteCount(std::string_view dataType) {
  if (dataType == "int32" || dataType == "uint32" || dataType == "float32") return 4;
  if (dataType == "int64" || dataType == "uint64" || dataType == "float64") return 8;
  return 2;
}

std::vector<std::uint16_t> BigEndianWords(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 1) return {bytes[0]};
  std::vector<std::uint16_t> words;
  words.reserve((bytes.size() + 1) / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint16_t high = bytes[i];
    std::uint16_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    words.push_back(static_cast<std::uint16_t>(high << 8 | low));
  }
  return words;
}

}  // namespace tarveloquin::sources
