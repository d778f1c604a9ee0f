#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/s7/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::s7 {
namespace {

// Replies of every kind the parsers meet.
std::vector<Bytes> S7ReplySeeds() {
  return {
      {0x32, 0x03, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0xF0, 0, 0, 1, 0, 1, 0x03, 0xC0},
      {0x32, 0x03, 0, 0, 0, 5, 0, 2, 0, 6, 0, 0, 0x04, 0x01, 0xFF, 0x04, 0x00, 0x10, 0x12, 0x34},
      {0x32, 0x03, 0, 0, 0, 6, 0, 2, 0, 1, 0, 0, 0x05, 0x01, 0xFF},
      {0x32, 0x03, 0, 0, 0, 7, 0, 2, 0, 6, 0, 0, 0x04, 0x01, 0xFF, 0x09, 0x00, 0x02, 0x00, 0x25},
      {0x32, 0x03, 0, 0, 0, 8, 0, 2, 0, 4, 0, 0, 0x04, 0x01, 0x0A, 0x00, 0x00, 0x00},
      {0x32, 0x03, 0, 0, 0, 9, 0, 0, 0, 0, 0x85, 0x00},
  };
}

constexpr std::uint8_t kS7BoundaryBytes[] = {0x00, 0x01, 0x03, 0x04, 0x09, 0x32,
                                             0x7F, 0x80, 0xF0, 0xFE, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(S7ReplyMutation, ParsersSurvive) {
  const auto seeds = S7ReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kS7BoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::s7
