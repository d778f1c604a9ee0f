#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocols/hostlink/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::hostlink {
namespace {

std::vector<Bytes> HostLinkReplySeeds() {
  std::vector<Bytes> seeds;
  for (std::string_view s : {"@00RD000001002A24*\r", "@00RD0056*\r", "@00RD1354*\r", "@00WR0045*\r",
                             "@00RD000001002A24*\r\n", "@00RD00abcd52*\r"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  return seeds;
}

constexpr std::uint8_t kHostLinkBoundaryBytes[] = {'@', '*', '\r', '\n', '0',  '9', 'A',
                                                   'F', 'a', 'f',  'G',  0x00, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(HostLinkReplyMutation, ParsersSurvive) {
  const auto seeds = HostLinkReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kHostLinkBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
