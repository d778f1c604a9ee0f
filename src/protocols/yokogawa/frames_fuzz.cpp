// Fuzz target for the reply parsers. The test build replays it over a fixed-seed mutation pass
// (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/yokogawa/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const std::vector<std::uint8_t> input(data, data + size);
  tarveloquin::protocols::yokogawa::FuzzReplies(input);
  return 0;
}
