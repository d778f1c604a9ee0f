#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/fetchwrite/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::fetchwrite {
namespace {

std::vector<Bytes> FwAckSeeds() {
  Bytes fetchAck = {0x53, 0x35, 0x10, 0x01, 0x03, 0x06, 0x0F, 0x03, 0x00,
                    0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34};
  Bytes writeAck = {0x53, 0x35, 0x10, 0x01, 0x03, 0x04, 0x0F, 0x03,
                    0x02, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
  Bytes s7 = {0x53, 0x37, 0x10, 0x01, 0x03, 0x06, 0x0F, 0x03,
              0x00, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
  return {fetchAck, writeAck, s7, Bytes(15, 0x53)};
}

constexpr std::uint8_t kFwBoundaryBytes[] = {0x00, 0x01, 0x04, 0x05, 0x06, 0x09,
                                             0x35, 0x37, 0x53, 0x7F, 0x80, 0xFF};

// Valid acknowledgements mutated with a fixed seed: the parser returns a result or a clear error
// and never reads past its input (the sanitizers watch).
TEST(FetchWriteAckMutation, ParserSurvives) {
  const auto seeds = FwAckSeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kFwBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::fetchwrite
