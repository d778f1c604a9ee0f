#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/twincat/test_router.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::twincat {
namespace {

// Replies of every kind the parsers meet: whole frames and the data of each command's reply.
std::vector<Bytes> TwincatReplySeeds() {
  const AmsHeader request{.target = {{10, 0, 0, 5, 1, 1}},
                          .targetPort = 851,
                          .source = {{10, 0, 0, 9, 1, 1}},
                          .sourcePort = 33000,
                          .command = kRead,
                          .state = kStateCommand,
                          .invokeId = 7};
  const Bytes read = ReadReplyData({0x78, 0x56, 0x34, 0x12});
  const Bytes handle = ReadReplyData({0x1A, 0, 0, 0});
  Bytes info = {0, 0, 0, 0, 3, 1, 0xB8, 0x0F, 'P', 'l', 'c'};
  info.resize(24, 0);
  return {read,
          handle,
          info,
          ResultOnly(0),
          ResultOnly(0x711),
          ReplyTo(request, read),
          ReplyTo(request, {}, 0x6)};
}

constexpr std::uint8_t kTwincatBoundaryBytes[] = {0x00, 0x01, 0x04, 0x05, 0x07, 0x0C,
                                                  0x11, 0x20, 0x26, 0x7F, 0x80, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(TwincatReplyMutation, ParsersSurvive) {
  const auto seeds = TwincatReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kTwincatBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::twincat
