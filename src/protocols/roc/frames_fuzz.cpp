// Fuzz target for the message and read-answer parsers. The test build replays it over a
// fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/roc/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace roc = tarveloquin::protocols::roc;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const std::vector<std::uint8_t> input(data, data + size);
  static const std::vector<roc::Param> kParams = {{.tlp = {1, 0, 1}, .type = "uint16"},
                                                  {.tlp = {2, 0, 0}, .type = "string", .length = 8},
                                                  {.tlp = {3, 0, 0}, .type = "bool"},
                                                  {.tlp = {4, 0, 0}, .type = "double"}};
  if (auto m = roc::ParseMessage(input)) (void)roc::ParseReadAnswer(m->data, kParams);
  (void)roc::ParseReadAnswer(input, kParams);
  return 0;
}
