#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/rk512/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::rk512 {
namespace {

// Response blocks as they come off the line, and bare response telegrams.
std::vector<Bytes> RkBlockSeeds() {
  return {
      EncodeBlock(Bytes{0x00, 0x00, 0x00, 0x12, 0x34}),
      EncodeBlock(Bytes{0x00, 0x00, 0x00, 0x10, 0x10, 0x03}),
      EncodeBlock(Bytes{0x00, 0x00, 0x02}),
      EncodeBlock(BuildFetch(1, 16, 0, 1)),
      {0x00, 0x00, 0x00, 0x7F},
      {0x00, 0x00},
  };
}

constexpr std::uint8_t kRkBoundaryBytes[] = {0x00, 0x01, 0x02, 0x03, 0x10,
                                             0x15, 0x41, 0x46, 0x53, 0xFF};

// Valid blocks mutated with a fixed seed: the decoder and the parser return a result or a clear
// error, never read past their input, and a block decoded whole encodes back to what was fed.
TEST(Rk512BlockMutation, ParsersSurvive) {
  const auto seeds = RkBlockSeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kRkBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::rk512
