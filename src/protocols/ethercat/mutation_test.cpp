#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/ethercat/frames.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::ethercat {
namespace {

constexpr std::uint8_t kEcatBoundaryBytes[] = {0x00, 0x01, 0x03, 0x07, 0x0A, 0x0C, 0x10,
                                               0x13, 0x40, 0x41, 0x43, 0x4F, 0x60, 0x7F,
                                               0x80, 0x87, 0xF0, 0xFE, 0xFF};

// Valid frames and mailbox replies mutated with a fixed seed: Decode and the mailbox and SDO reply
// parsers return a result or a clear error and never read past their input (the sanitizers
// watch).
TEST(EthercatMutation, DecoderSurvives) {
  using tarveloquin::testing::BytesFromHex;
  const std::vector<Bytes> seeds = {
      BytesFromHex("0d10 07 01 0000 0000 0100 0000 00 0300"),
      BytesFromHex("1c10 04 09 0110 3001 0280 0000 0000 0000 02 09 ffff 1000 0200 0000 0210 0300"),
      BytesFromHex("1c10 05 02 0110 0405 0480 0000 08000000 0100 04 02 0110 0205 0200 0000 0000 "
                   "0100 00000000000000"),
      BytesFromHex("0d10 0a 02 45230100 0100 0000 00 0000"),
      // Send mailbox contents: expedited and normal uploads, an abort, a download's answer.
      BytesFromHex("0a00 0000 00 13 0030 4b 0060 01 34120000 0000"),
      BytesFromHex("1000 0000 00 23 0030 41 0020 03 06000000 010203040506 0000"),
      BytesFromHex("0a00 0000 00 33 0030 80 0050 00 00000206"),
      BytesFromHex("0a00 0000 00 43 0030 60 4060 00 00000000"),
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
