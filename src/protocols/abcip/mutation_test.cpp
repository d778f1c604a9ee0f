#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/abcip/test_replies.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::abcip {
namespace {

// Replies of every kind the parsers meet: CIP replies bare and wrapped, SendRRData bodies, and
// value bytes behind a type selector.
std::vector<Bytes> AbcipReplySeeds() {
  const Bytes read = ReadTagReply(kReal, {0xC3, 0xF5, 0x48, 0x40});
  const Bytes frame = RRDataReply(7, 1, CipReplyOf(kUnconnectedSendService, 0, read));
  return {
      read,
      CipReplyOf(kUnconnectedSendService, 0, read),
      CipReplyOf(kReadTagService, 0x06, {0xC4, 0x00, 1, 2}),
      CipReplyOf(kReadTagService, 0x04, {}, {0x0000}),
      CipReplyOf(kWriteTagService, 0, {}),
      Bytes(frame.begin() + enip::kHeaderSize, frame.end()),
      frame,
      {0x03, 0xFF},
      {0x06, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00},
  };
}

constexpr std::uint8_t kAbcipBoundaryBytes[] = {0x00, 0x01, 0x02, 0x06, 0x52, 0x80,
                                                0xB2, 0xC4, 0xCC, 0xD2, 0x7F, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(AbcipReplyMutation, ParsersSurvive) {
  const auto seeds = AbcipReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kAbcipBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::abcip
