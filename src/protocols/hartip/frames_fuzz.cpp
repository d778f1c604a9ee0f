// Fuzz target for the frame, status and header decoders and the command reply parsers. The test
// build replays it over a fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it
// with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/hartip/commands.hpp"
#include "protocols/hartip/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const tarveloquin::protocols::hartip::Bytes input(data, data + size);
  tarveloquin::protocols::hartip::FuzzFrames(input);
  tarveloquin::protocols::hartip::FuzzCommandReplies(input);
  return 0;
}
