#include "sources/helpers.hpp"

#include <limits>

#include "tags/any_value.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::sources {

int ByteCount(std::string_view dataType) {
  // The text is read as a document writes it: any case, white space and the aliases ("real").
  auto type = tags::ParseDataType(dataType);
  if (!type) return 2;
  switch (*type) {
    case tags::DataType::kInt32:
    case tags::DataType::kUint32:
    case tags::DataType::kFloat32:
      return 4;
    case tags::DataType::kInt64:
    case tags::DataType::kUint64:
    case tags::DataType::kFloat64:
      return 8;
    default:
      return 2;
  }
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
