#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/dnp3/test_outstation.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::dnp3 {
namespace {

std::vector<Bytes> Dnp3ReplySeeds() {
  std::vector<Bytes> fragments;
  for (std::string_view hex :
       {"C0 81 00 00 1E 01 00 03 03 01 FF FF FF FF", "C0 81 00 00 01 01 00 00 09 05 02",
        "C0 81 00 00 1E 04 17 02 07 0A 00 04 F6 FF", "C0 81 00 00 14 05 01 2C 01 2C 01 FF FF FF FF",
        "C0 81 00 00 0C 01 00 02 02 41 01 00 00 00 00 00 00 00 00 00",
        "C0 81 00 00 29 03 00 01 01 00 00 C0 3F 00", "F3 82 00 00"}) {
    fragments.push_back(tarveloquin::testing::BytesFromHex(hex));
  }
  std::vector<Bytes> seeds = fragments;
  for (const Bytes& f : fragments) {
    const Bytes frames = testpeer::OutstationFrames(10, 1, f);
    seeds.push_back(frames);
  }
  return seeds;
}

constexpr std::uint8_t kDnp3BoundaryBytes[] = {0x05, 0x64, 0x00, 0x01, 0x17, 0x28, 0x81,
                                               0x82, 0xC0, 0xFF, 0x1E, 0x10, 0x11, 0xFE};

// Valid frames and responses mutated with a fixed seed: every parser returns a result or a clear
// error and never reads past its input (the sanitizers watch).
TEST(Dnp3ReplyMutation, ParsersSurvive) {
  const auto seeds = Dnp3ReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kDnp3BoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
