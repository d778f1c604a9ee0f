#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/gesrtp/frames.hpp"
#include "protocols/gesrtp/test_plc.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::gesrtp {
namespace {

constexpr std::uint8_t kSrtpBoundaryBytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                               0x07, 0x38, 0x7F, 0x80, 0xD4, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(SrtpReplyMutation, ParsersSurvive) {
  PeerBytes init(kHeaderSize, 0);
  init[0] = 0x01;
  const std::vector<Bytes> seeds = {
      init,
      SrtpReply(1, {0x00, 0x00, 0x20, 0x41}),
      SrtpReply(2, {}, 0x04, 0x02),
      SrtpReply(3, Bytes(16, 0x5A)),
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kSrtpBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::gesrtp
