#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "protocols/roc/frames.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::roc {
namespace {

std::vector<Bytes> RocAnswerSeeds() {
  std::vector<Bytes> seeds;
  for (std::string_view hex :
       {"04 01 00 01 FF FF 02 00 00 20 41 42 20 20 00 00 00 03 00 00 01 04 00 00 00 00 00 00 00 "
        "F0 3F",
        "01 01 00 01 34 12", "00", "FF 02"}) {
    const Bytes data = tarveloquin::testing::BytesFromHex(hex);
    seeds.push_back(data);
    auto m = BuildMessage({.dstUnit = 1,
                           .dstGroup = 0,
                           .srcUnit = 1,
                           .srcGroup = 2,
                           .opcode = kOpRead,
                           .data = data});
    if (m) seeds.push_back(*m);
  }
  return seeds;
}

constexpr std::uint8_t kRocBoundaryBytes[] = {0x00, 0x01, 0x02, 0xB4, 0xB5, 0xFF,
                                              0xF8, 0xF0, 0x20, 0x7F, 0x80, 0xFE};

// Valid messages and answers mutated with a fixed seed: every parser returns a result or a clear
// error and never reads past its input (the sanitizers watch).
TEST(RocAnswerMutation, ParsersSurvive) {
  const auto seeds = RocAnswerSeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kRocBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::roc
