#include "protocols/abcip/values.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

// The value a write request gives, as the tag holds it where it is a number (-1 rather than the
// word 65535), as %v prints it (300, not 300.0).
std::string GivenValue(const sources::WriteRequest& request, std::int64_t word) {
  if (request.value.is_number_float()) return base::FormatV(request.value.get<double>());
  if (request.value.is_number()) return request.value.dump();
  return std::to_string(word);
}

}  // namespace

std::string TypeName(std::uint16_t type) {
  static constexpr std::string_view kNames[] = {"BOOL", "SINT",  "INT",   "DINT", "LINT", "USINT",
                                                "UINT", "UDINT", "ULINT", "REAL", "LREAL"};
  if (IsAtomic(type)) return std::string(kNames[type - kBool]);
  if (type == kStruct) return "STRUCT";
  return fmt::format("type 0x{:04X}", type);
}

bool IsAtomic(std::uint16_t type) { return type >= kBool && type <= kLreal; }

int ElementSize(std::uint16_t type) {
  static constexpr int kSizes[] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
  return IsAtomic(type) ? kSizes[type - kBool] : 0;
}

base::Result<std::vector<std::uint16_t>> Words(std::uint16_t type, ByteView bytes) {
  if (!IsAtomic(type)) {
    return base::Failf("cannot read {}: only atomic types are supported, not structures",
                       TypeName(type));
  }
  const std::size_t size = static_cast<std::size_t>(ElementSize(type));
  if (bytes.size() < size)
    return base::Failf("{} needs {} bytes, controller returned {}", TypeName(type), size,
                       bytes.size());
  const std::size_t elements = bytes.size() / size;
  if (size == 1 && elements == 1) {
    // A SINT is signed: -1 reads as the word 0xFFFF, as the codec's int16 expects.
    if (type == kSint)
      return std::vector<std::uint16_t>{
          static_cast<std::uint16_t>(static_cast<std::int8_t>(bytes[0]))};
    return std::vector<std::uint16_t>{bytes[0]};
  }
  Bytes msbFirst;
  msbFirst.reserve(elements * size + 1);
  for (std::size_t e = 0; e < elements; ++e) {
    for (std::size_t i = 0; i < size; ++i) msbFirst.push_back(bytes[e * size + size - 1 - i]);
  }
  if (msbFirst.size() % 2 == 1) msbFirst.push_back(0x00);
  std::vector<std::uint16_t> words;
  words.reserve(msbFirst.size() / 2);
  for (std::size_t i = 0; i < msbFirst.size(); i += 2)
    words.push_back(static_cast<std::uint16_t>((msbFirst[i] << 8) | msbFirst[i + 1]));
  return words;
}

base::Result<Bytes> EncodeForType(std::uint16_t type, const sources::WriteRequest& request) {
  if (!IsAtomic(type))
    return base::Failf("the controller type {} cannot be written by this runtime", TypeName(type));
  const std::vector<std::uint16_t>& words = request.words;
  if (type == kBool) {
    const bool on =
        request.value.is_boolean() ? request.value.get<bool>() : (!words.empty() && words[0] != 0);
    return Bytes{static_cast<std::uint8_t>(on ? 0xFF : 0x00)};
  }
  const int size = ElementSize(type);
  const std::size_t given = 2 * words.size();
  if (size == 1) {
    if (words.empty()) return base::Fail("no value to write");
  }
  // Nothing is cut: fewer bytes or more than the element holds are refused alike.
  if (size == 1 ? given != 2 : given != static_cast<std::size_t>(size)) {
    return base::Failf(
        "the controller holds a {}-byte {} but the tag's data type gives {} bytes; set the tag's "
        "data type to match",
        size, TypeName(type), given);
  }
  if (type == kSint) {
    const auto value = static_cast<std::int16_t>(words[0]);
    // An unsigned tag's 65535 gives the same word as -1: the value itself decides.
    const bool unsignedWord = value < 0 && request.value.is_number() && request.value >= 0;
    if (value < -128 || value > 127 || unsignedWord) {
      return base::Failf("the controller holds a SINT, which takes -128 to 127; the value gives {}",
                         GivenValue(request, value));
    }
    return Bytes{static_cast<std::uint8_t>(value)};
  }
  if (type == kUsint) {
    if (words[0] > 0xFF) {
      return base::Failf("the controller holds a USINT, which takes 0 to 255; the value gives {}",
                         GivenValue(request, words[0]));
    }
    return Bytes{static_cast<std::uint8_t>(words[0])};
  }
  Bytes out(static_cast<std::size_t>(size));
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Words come most significant first; the controller lays the element out least first.
    out[size - 1 - 2 * w] = static_cast<std::uint8_t>(words[w] >> 8);
    out[size - 2 - 2 * w] = static_cast<std::uint8_t>(words[w]);
  }
  return out;
}

}  // namespace tarveloquin::protocols::abcip
