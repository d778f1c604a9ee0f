#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocols/yokogawa/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::yokogawa {
namespace {

using RecorderSeedBytes = std::vector<std::uint8_t>;

std::vector<RecorderSeedBytes> RecorderReplySeeds() {
  std::vector<RecorderSeedBytes> seeds;
  for (std::string_view s :
       {"E0\r\n", "E1 Syntax error\r\n", "E2 1,2\r\n", "N 001    mV    +12.345\r\n",
        "EA\r\nDATE 24/05/01\r\nTIME 12:00:00\r\nN 001    mV    +12.345\r\nS A02 H1 V     "
        "1e3\r\nEN\r\n"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}

constexpr std::uint8_t kRecorderBoundaryBytes[] = {'\r', '\n', ' ', '+', '-',  'e', '.',
                                                   '0',  '9',  'A', 'E', 0x00, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(RecorderReplyMutation, ParsersSurvive) {
  const auto seeds = RecorderReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const RecorderSeedBytes input =
        tarveloquin::testing::MutateSeed(seeds, kRecorderBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa
