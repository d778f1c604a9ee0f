#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocols/directnet/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::directnet {
namespace {

std::vector<Bytes> DirectNetBlockSeeds() {
  std::vector<Bytes> seeds;
  for (std::string_view s : {std::string_view("\x02"
                                              "1234\x03"
                                              "04"),
                             std::string_view("\x02"
                                              "3412ab\x17"
                                              "07"),
                             std::string_view("\x02\x03"
                                              "00")}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  seeds.push_back(DataBlocks(Bytes(128, 0x5A))[0]);
  return seeds;
}

constexpr std::uint8_t kDirectNetBoundaryBytes[] = {kStx, kEtx, kEtb, kEot, '0',  '9', 'A',
                                                    'F',  'a',  'f',  'G',  0x00, 0xFF};

// Valid blocks mutated with a fixed seed: the parser returns a result or a clear error and never
// reads past its input (the sanitizers watch).
TEST(DirectNetBlockMutation, ParsersSurvive) {
  const auto seeds = DirectNetBlockSeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kDirectNetBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::directnet
