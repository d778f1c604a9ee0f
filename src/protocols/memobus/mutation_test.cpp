#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocols/memobus/frames.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::memobus {
namespace {

std::vector<Bytes> MemobusReplySeeds() {
  std::vector<Bytes> seeds;
  for (std::string_view hex :
       {"01 03 02 00 07 F9 86", "01 01 02 05 01 7B 6C", "01 83 02 C0 F1", "01 06 13 88 00 08 0C A2",
        "00 01 00 00 00 05 01 03 02 00 07", "00 02 00 00 00 03 01 84 02",
        "00 03 00 00 00 06 01 08 00 00 A5 5A"}) {
    seeds.push_back(tarveloquin::testing::BytesFromHex(hex));
  }
  for (std::string_view s : {":0103020007F3\r\n", ":0183027A\r\n"})
    seeds.emplace_back(s.begin(), s.end());
  return seeds;
}

constexpr std::uint8_t kMemobusBoundaryBytes[] = {':', '\r', '\n', '0',  '9',  'A',  'F',
                                                  'a', 'G',  0x00, 0x01, 0x7F, 0x80, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(MemobusReplyMutation, ParsersSurvive) {
  const auto seeds = MemobusReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kMemobusBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::memobus
