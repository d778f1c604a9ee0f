#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/bacnetclient/test_replies.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::bacnetclient {
namespace {

std::vector<Bytes> BacnetClientSeeds() {
  Bytes iam{0x10, 0x00};
  iam.insert(iam.end(), kIAmData.begin(), kIAmData.end());
  return {
      kReadAckReal,
      kRpmAckWithError,
      kIAmData,
      DeviceDatagram(ComplexAck(1, 12, kReadAckReal)),
      DeviceDatagram(ComplexAck(2, 14, kRpmAckWithError)),
      DeviceDatagram(iam),
  };
}

constexpr std::uint8_t kBacnetClientBoundaryBytes[] = {0x00, 0x0C, 0x1E, 0x1F, 0x29, 0x3E, 0x3F,
                                                       0x4E, 0x4F, 0x5E, 0x5F, 0x75, 0xC4, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(BacnetClientMutation, ParsersSurvive) {
  const auto seeds = BacnetClientSeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kBacnetClientBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
