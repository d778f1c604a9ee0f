// Fuzz target for the datagram decoder and the cuts a listener makes of it. The test build
// replays it over a fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with
// libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/egd/driver.hpp"
#include "protocols/egd/frames.hpp"
#include "support/emitted.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const tarveloquin::protocols::egd::Bytes input(data, data + size);
  tarveloquin::protocols::egd::FuzzDatagrams(input);
  static const auto kEgdFuzzSink = [] {
    std::vector<tarveloquin::project::Tag> tags = {
        tarveloquin::testing::PolledTag("a", "1:0", "int32"),
        tarveloquin::testing::PolledTag("b", "1:6", "float64"),
        tarveloquin::testing::PolledTag("c", "1:99999999999999999999", "uint16"),
        tarveloquin::testing::PolledTag("d", "2:1", "uint16")};
    return *tarveloquin::protocols::egd::ExchangeSink::Of(tags, {});
  }();
  auto copy = kEgdFuzzSink;
  copy.Take(input, "127.0.0.1:1", [](tarveloquin::sources::Sample s) {
    if (s.words.empty()) __builtin_trap();
  });
  return 0;
}
