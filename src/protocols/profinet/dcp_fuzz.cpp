// Fuzz target for the DCP decoder and the station record. The test build replays it over a
// fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/profinet/dcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pn = tarveloquin::protocols::profinet;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const pn::Bytes input(data, data + size);
  if (auto f = pn::DecodeDCP(input)) {
    const pn::Mac src{};
    (void)pn::DeviceFromBlocks(src, f->blocks);
    (void)pn::EncodeDCP(f->header, f->blocks, true);
  }
  return 0;
}
