// Fuzz entry of the value decoder and the address parser. The test build replays it over a
// fixed-seed mutation pass (codec_mutation_test.cpp); the folder's libFuzzer target (fuzz.cpp)
// calls it with every input.
//
// Input: one byte that picks the type word, then the object's bytes; the whole input is also
// parsed as an address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/canopen/address.hpp"
#include "protocols/canopen/codec.hpp"

extern "C" int CanopenValueFuzzInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarveloquin::protocols::canopen;  // NOLINT(google-build-using-namespace)
  static constexpr std::string_view kTypes[] = {
      "",      "hex",    "domain", "visible_string", "bool",  "uint8",  "int8",   "uint16",
      "int16", "uint32", "int32",  "uint64",         "int64", "real32", "real64", "word"};
  // Copied to buffers of exactly this size, so a read past the input is caught.
  const std::vector<std::uint8_t> input(data, data + size);
  if (!input.empty()) {
    const std::string_view type = kTypes[input[0] % std::size(kTypes)];
    const std::vector<std::uint8_t> object(input.begin() + 1, input.end());
    if (auto value = Decode(type, object)) (void)Encode(type, *value);
  }
  const std::string text(input.begin(), input.end());
  if (auto ref = ParseRef(text, "uint16")) (void)ref->IsPdo();
  return 0;
}
