// Fuzz target for the frame and telegram parsers. The test build replays it over a fixed-seed
// mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/mbus/commission.hpp"
#include "protocols/mbus/frames.hpp"
#include "protocols/mbus/telegram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mbus = tarveloquin::protocols::mbus;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const std::vector<std::uint8_t> input(data, data + size);
  (void)mbus::FrameLen(input);
  (void)mbus::AddressChangeAcknowledged(input);
  if (auto frame = mbus::ParseFrame(input); frame && !frame->data.empty()) {
    (void)mbus::ParseVariableData(frame->data);
  }
  (void)mbus::ParseVariableData(input);
  return 0;
}
