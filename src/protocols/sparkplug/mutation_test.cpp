#include <gtest/gtest.h>

#include <random>

#include "protocols/sparkplug/fuzz_target.hpp"
#include "support/mutate.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

// Bytes that matter to the parsers: tags, length forms, markers.
constexpr std::uint8_t kSparkplugBoundaryBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x08, 0x0A,
                                                    0x12, 0x15, 0x1B, 0x1C, 0x4A, 0x61, 0x65};

// Valid payloads mutated with a fixed seed into many thousands of inputs: each reader gives a
// result or a "sparkplug: " error for every one, and never reads past its input (the sanitizers
// watch).
TEST(SparkplugMutation, ReadersSurviveMutatedPayloads) {
  const auto seeds = fuzz::SeedCorpus();
  for (const auto& s : seeds) fuzz::DecodeEverything(s);
  std::mt19937 rng(20261215);
  constexpr int kInputs = 50000;
  for (int i = 0; i < kInputs; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kSparkplugBoundaryBytes, rng);
    fuzz::DecodeEverything(input);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
