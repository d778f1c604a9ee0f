#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "protocols/melsecfx/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::melsecfx {
namespace {

std::vector<Bytes> FxReplySeeds() {
  std::vector<Bytes> seeds;
  for (std::string_view s : {"\x02"
                             "3412\x03"
                             "CD",
                             "\x02"
                             "08\x03"
                             "6B",
                             "\x02"
                             "8001\x03"
                             "CC",
                             "\x02\x03"
                             "03",
                             "\x02"
                             "ab12\x03"
                             "F7"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}

constexpr std::uint8_t kFxBoundaryBytes[] = {0x02, 0x03, 0x06, 0x15, '0',  '9', 'A',
                                             'F',  'a',  'f',  'G',  0x00, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(FxReplyMutation, ParsersSurvive) {
  const auto seeds = FxReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kFxBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
