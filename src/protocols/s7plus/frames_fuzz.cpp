// Fuzz target for the telegram and reply parsers. The test build replays it over a fixed-seed
// mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/s7plus/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const tarveloquin::protocols::s7plus::Bytes input(data, data + size);
  tarveloquin::protocols::s7plus::FuzzReplies(input);
  return 0;
}
