#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/bacnet/test_datagrams.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::bacnet {
namespace {

// BVLC type and functions, NPDU control bits, APDU first octets, tag octets and length forms.
constexpr std::uint8_t kBacnetBoundaryBytes[] = {0x00, 0x01, 0x04, 0x05, 0x08, 0x0A, 0x0B, 0x0E,
                                                 0x0F, 0x20, 0x28, 0x38, 0x3E, 0x3F, 0x50, 0x75,
                                                 0x80, 0x81, 0xC4, 0xF9, 0xFE, 0xFF};

// The golden datagrams mutated with a fixed seed: every parser returns a result or a clear error,
// never reads past its input (the sanitizers watch), and every decoded value that can be written
// reads back the same.
TEST(BacnetMutation, ParsersSurvive) {
  const std::vector<Bytes> seeds = GoldenDatagramBytes();
  for (const Bytes& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kBacnetBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnet
