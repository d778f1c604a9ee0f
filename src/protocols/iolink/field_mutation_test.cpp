#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "support/mutate.hpp"

extern "C" int IolinkFieldFuzzInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::iolink {
namespace {

std::vector<std::uint8_t> IolinkSeedText(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Fields of every kind over short images, and addresses of every form.
std::vector<std::vector<std::uint8_t>> IolinkFieldSeeds() {
  return {
      {0x01, 2, 14, 0x12, 0x34},
      {0x02, 0, 14, 0x3F, 0xFF},
      {0x05, 0xFF, 0, 0xFF},
      {0x0C, 0xFF, 0, 0x3F, 0x80, 0x00, 0x00},
      {0x8D, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F},
      {0x0E, 0xFF, 0x40, 'A', 'B', 0x00, 0x00, 'C'},
      {0x0F, 0xFF, 0x11, 0xAB, 0xCD},
      {0x03, 9, 0, 0x02, 0x00},
      IolinkSeedText("bitOffset 2 bitLength 14"),
      IolinkSeedText("setData byte 0 scale 0.1 offset -40"),
      IolinkSeedText("index 64 subindex 2"),
      IolinkSeedText("out bit 63 bits 64 length 4"),
      IolinkSeedText(R"({"getData":{"iolink":{"valid":true,"value":[1,258,-1,1e300]}},)"
                     R"("setData":{"iolink":{"valid":false,"value":[2.5]}}})"),
  };
}

constexpr std::uint8_t kIolinkFieldBoundary[] = {0x00, 0x01, 0x07, 0x0F, 0x3F, 0x40, ' ',  '0',
                                                 '9',  '-',  '.',  'e',  0x7F, 0x80, 0xFE, 0xFF};

// Valid fields and addresses mutated with a fixed seed: Decode, Encode and ParseRef return a
// value or a clear error and never read or write past their data (the sanitizers watch).
TEST(IolinkFieldMutation, DecodeAndParseRefSurvive) {
  const auto seeds = IolinkFieldSeeds();
  for (const auto& s : seeds) IolinkFieldFuzzInput(s.data(), s.size());
  IolinkFieldFuzzInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const auto input = tarveloquin::testing::MutateSeed(seeds, kIolinkFieldBoundary, rng);
    IolinkFieldFuzzInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iolink
