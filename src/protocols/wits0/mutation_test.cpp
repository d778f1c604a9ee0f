#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::wits0 {
namespace {

constexpr std::uint8_t kWitsBoundaryBytes[] = {'&', '!', '\n', '\r', ' ', '0',
                                               '9', '.', 'e',  '-',  '+', 0x00};

// Streams of records mutated with a fixed seed: the scanner and the parser return a result or a
// clear error and never read past their input (the sanitizers watch).
TEST(Wits0RecordMutation, ScannerSurvives) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::string_view s : {"&&\n0108  1234.5\n0113abc\n!!\n", "&&\r\n0124 ON\r\n!!\r\n",
                             "0101 x\n&&\n&&\n01\n!!\n!!\n", "&&\n0101 1e308\n0102 -inf\n!!"}) {
    seeds.emplace_back(s.begin(), s.end());
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 30000; ++i) {
    const auto input = tarveloquin::testing::MutateSeed(seeds, kWitsBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::wits0
