// Fuzz target for the frame and response parsers. The test build replays it over a fixed-seed
// mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/dnp3/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dnp3 = tarveloquin::protocols::dnp3;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const std::vector<std::uint8_t> input(data, data + size);
  if (auto frame = dnp3::ParseLinkFrame(input); frame && !frame->data.empty()) {
    dnp3::Response r;
    (void)dnp3::ParseResponse(dnp3::ByteView(frame->data).subspan(1), r);
  }
  dnp3::Response r;
  (void)dnp3::ParseResponse(input, r);
  return 0;
}
