#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/ethercat/frames.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::ethercat {
namespace {

constexpr std::uint8_t kEcatBoundaryBytes[] = {0x00, 0x01, 0x07, 0x0C, 0x10, 0x7F,
                                               0x80, 0x87, 0xF0, 0xFE, 0xFF};

// Valid frames mutated with a fixed seed: Decode returns datagrams or a clear error and never
// reads past its input (the sanitizers watch).
TEST(EthercatMutation, DecoderSurvives) {
  using tarveloquin::testing::BytesFromHex;
  const std::vector<Bytes> seeds = {
      BytesFromHex("0d10 07 01 0000 0000 0100 0000 00 0300"),
      BytesFromHex("1c10 04 09 0110 3001 0280 0000 0000 0000 02 09 ffff 1000 0200 0000 0210 0300"),
      BytesFromHex("1c10 05 02 0110 0405 0480 0000 08000000 0100 04 02 0110 0205 0200 0000 0000 "
                   "0100 00000000000000"),
      BytesFromHex("0d10 0a 02 45230100 0100 0000 00 0000"),
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kEcatBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
