// Fuzz entry of the field decoder and the address parser. The test build replays it over a
// fixed-seed mutation pass (field_mutation_test.cpp).
//
// Input: one byte that picks the type word, one the bit offset (0xFF: a byte field), one the bit
// length or byte, then the image; the whole input is also parsed as an address and as a process
// data answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/iolink/address.hpp"
#include "protocols/iolink/client.hpp"
#include "protocols/iolink/field.hpp"

extern "C" int IolinkFieldFuzzInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarveloquin::protocols::iolink;  // NOLINT(google-build-using-namespace)
  static constexpr std::string_view kTypes[] = {
      "",       "uint",  "int",    "bool",  "uint8",   "int8",    "uint16", "int16",
      "uint32", "int32", "uint64", "int64", "float32", "float64", "string", "hex"};
  // Copied to buffers of exactly this size, so a read past the input is caught.
  const std::vector<std::uint8_t> input(data, data + size);
  if (input.size() >= 3) {
    Field f{.type = std::string(kTypes[input[0] % std::size(kTypes)])};
    if (input[1] != 0xFF) {
      f.bitOffset = input[1] % 80;
      f.bitLength = input[2] % 70;
    } else {
      f.byte = input[2] % 16;
      f.length = input[2] / 16;
    }
    if (input[0] & 0x80) f.scale = 0.5;
    const std::vector<std::uint8_t> image(input.begin() + 3, input.end());
    if (auto value = f.Decode(image)) (void)f.Encode(image, *value);
  }
  const std::string text(input.begin(), input.end());
  (void)ParseRef(text, "uint16");
  (void)ParseProcessData(text);
  return 0;
}
