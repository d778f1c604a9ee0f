// libFuzzer entry (built with TV_FUZZ=ON under clang); the test build runs the same decoders over
// a fixed-seed mutation of the seed corpus instead.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocols/uastack/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarveloquin::protocols::uastack::fuzz::DecodeEverything(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
