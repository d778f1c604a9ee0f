// Fuzz target for the frame decoder. The test build replays it over a fixed-seed mutation pass
// (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/ethercat/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ecat = tarveloquin::protocols::ethercat;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const ecat::Bytes input(data, data + size);
  std::vector<ecat::Datagram> partial;
  if (auto d = ecat::Decode(input, &partial)) {
    // What decodes encodes again to a frame that decodes to as many datagrams.
    auto again = ecat::Decode(ecat::Encode(*d));
    if (!again || again->size() != d->size()) __builtin_trap();
  }
  return 0;
}
