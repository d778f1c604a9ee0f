// libFuzzer entry (built with TV_FUZZ=ON under clang). The test build runs the same target over a
// fixed-seed mutation of valid bundles and documents instead.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bundle/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarveloquin::bundle::fuzz::ReadEverything(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
