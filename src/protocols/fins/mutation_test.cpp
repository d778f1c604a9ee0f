#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/fins/frames.hpp"
#include "protocols/fins/test_replies.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::fins {
namespace {

std::vector<Bytes> FinsReplySeeds() {
  const Bytes read = BuildRead({.da1 = 1, .sa1 = 1, .sid = 1}, *ParseAddress("D100"), 2);
  const std::uint8_t words[] = {0x12, 0x34, 0x56, 0x78};
  return {
      FinsResponseTo(read, 0, words),
      FinsResponseTo(read, 0x1103),
      FinsTcpPacket(FinsResponseTo(read, 0, words)),
      FinsTcpPacket(Bytes{0, 0, 0, 5, 0, 0, 0, 10}, kTcpNodeResponse),
  };
}

constexpr std::uint8_t kFinsBoundaryBytes[] = {0x00, 0x01, 0x02, 0x08, 0x0D, 0x80,
                                               0xC0, 0xFF, 'F',  'I',  'N',  'S'};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(FinsReplyMutation, ParsersSurvive) {
  const auto seeds = FinsReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kFinsBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
