// Fuzz target for the parsers of what a meter sends. The test build replays it over a fixed-seed
// mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/dlms/association.hpp"
#include "protocols/dlms/data.hpp"
#include "protocols/dlms/services.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dlms = tarveloquin::protocols::dlms;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const dlms::Bytes input(data, data + size);
  if (auto v = dlms::Decode(input)) {
    (void)v->value.String();
    (void)dlms::ParseScalerUnit(v->value);
  }
  (void)dlms::WalkBER(input, [](std::uint8_t, dlms::ByteView) {});
  (void)dlms::ParseAARE(input);
  std::uint32_t block = 0;
  (void)dlms::ParseGetResponse(input, &block);
  (void)dlms::ParseSetResponse(input);
  dlms::ActionReply reply;
  (void)dlms::ParseActionResponse(input, reply);
  return 0;
}
