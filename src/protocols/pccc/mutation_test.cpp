#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/pccc/test_controller.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::pccc {
namespace {

// Execute PCCC replies and bare PCCC replies of every outcome.
std::vector<Bytes> PcccReplySeeds() {
  const Bytes read = PcccCipReply(1, 0, {0x2A, 0x00});
  return {
      read,
      Bytes(read.begin() + 11, read.end()),
      PcccCipReply(2, 0, {}),
      PcccCipReply(3, 0x10, {}),
      PcccCipReply(4, kExtendedStatus, {0x05}),
      {0xCB, 0x00, 0x08, 0x00},
      {0xCB, 0x00, 0x00, 0x01, 0x34, 0x12, 0x07, 0x4D, 0x00, 0x01, 0x02, 0x03, 0x04, 0x4F, 0, 1, 0},
      {0x4F, 0xF0, 0x01, 0x00},
  };
}

constexpr std::uint8_t kPcccBoundaryBytes[] = {0x00, 0x01, 0x04, 0x05, 0x07, 0x10,
                                               0x4F, 0x7F, 0x80, 0xCB, 0xF0, 0xFF};

TEST(PcccReplyMutation, ParsersSurvive) {
  const auto seeds = PcccReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kPcccBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::pccc
