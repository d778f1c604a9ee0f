// libFuzzer entry (built with TV_FUZZ=ON under clang); the test build runs the same readers over
// a fixed-seed mutation of the seed corpus instead.
#include <cstddef>
#include <cstdint>

#include "protocols/mtconnect/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarveloquin::protocols::mtconnect::fuzz::ReadEverything({data, size});
  return 0;
}
