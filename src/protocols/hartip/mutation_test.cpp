#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/hartip/commands.hpp"
#include "protocols/hartip/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::hartip {
namespace {

// Replies, headers and reply data of every kind the decoders and parsers meet.
std::vector<Bytes> HartReplySeeds() {
  const Address device{.isLong = true, .deviceType = 0x26A1, .deviceId = 0x123456};
  auto reply = [&](std::uint8_t command, Bytes data) {
    Bytes wire = {0xFF, 0xFF};
    const Bytes f = Frame{.delimiter = 0x86,
                          .address = device,
                          .command = command,
                          .data = std::move(data),
                          .master = true}
                        .Encode();
    wire.insert(wire.end(), f.begin(), f.end());
    return wire;
  };
  return {
      reply(1, {0x00, 0x00, 0x07, 0x3F, 0xC0, 0x00, 0x00}),
      reply(13, {0x00, 0x00, 0x04, 0x20, 0xE0, 0x82, 0x08, 0x20, 0, 0, 0,  0,
                 0,    0,    0,    0,    0,    0,    0,    0,    1, 2, 124}),
      reply(3, {0x08, 0x40}),
      reply(1, {0xC8, 0x00}),
      {0x06, 0x80, 0x00, 0x02, 0x00, 0x00, 0x84},
      {0xA6, 0xA6, 0xA1, 0x12, 0x34, 0x56, 0xEE, 0x03, 0x00, 0x9F},
      EncodeMessage(kIdTokenPassing, 7, Bytes{0x86, 0x00}),
      {1, 2, 3, 0, 0, 9, 0, 8},
      // Reply data after the status bytes, as the command parsers take them: a full identity,
      // command 3 with four variables, command 9 with two slots and a time stamp, command 13.
      {0xFE, 0x26, 0xA1, 5, 7, 3, 2,    9,    0, 0x12, 0x34,
       0x56, 0,    4,    0, 1, 0, 0x60, 0x26, 0, 0x37, 0x81},
      {0x41, 0x60, 0,  0, 7, 0x3F, 0xC0, 0,  0,    32,   0x41, 0xC8,
       0,    0,    57, 0, 0, 0,    0,    39, 0x41, 0x60, 0,    0},
      {0, 5, 64, 32, 0x42, 0x2A, 0, 0, 0xC0, 6, 0, 7, 0x7F, 0xC0, 0, 0, 0, 1, 2, 3, 4},
      EncodeTagDescDate(
          {.tag = "TT-101", .descriptor = "FLOW", .day = 1, .month = 2, .year = 2024}),
  };
}

constexpr std::uint8_t kHartBoundaryBytes[] = {0x00, 0x01, 0x02, 0x03, 0x06, 0x08, 0x20, 0x40,
                                               0x7F, 0x80, 0x82, 0x86, 0xA6, 0xE6, 0xFE, 0xFF};

// Valid replies mutated with a fixed seed: every decoder returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(HartReplyMutation, DecodersAndParsersSurvive) {
  const auto seeds = HartReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kHartBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
