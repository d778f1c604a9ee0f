#include "protocols/typeword/typeword.hpp"

#include "tags/codec.hpp"

namespace tarveloquin::protocols::typeword {

std::string LibType(std::string_view dataType) {
  // By the tag codec's reading, so every spelling of a type agrees; a text it does not read is
  // none of the named types, and the codecs' default is a 16-bit word.
  const auto parsed = tags::ParseDataType(dataType);
  if (!parsed) return "uint16";
  switch (*parsed) {
    case tags::DataType::kBool:
    case tags::DataType::kBit:
      return "bool";
    case tags::DataType::kHex:
      return "bytes";
    case tags::DataType::kAscii:
      return "string";
    case tags::DataType::kInt16:
    case tags::DataType::kInt32:
    case tags::DataType::kInt64:
    case tags::DataType::kUint32:
    case tags::DataType::kUint64:
    case tags::DataType::kFloat32:
    case tags::DataType::kFloat64:
      return std::string(tags::Name(*parsed));
    case tags::DataType::kUint16:
      break;
  }
  return "uint16";
}

}  // namespace tarveloquin::protocols::typeword
