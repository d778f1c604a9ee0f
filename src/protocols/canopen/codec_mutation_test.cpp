#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "support/mutate.hpp"

extern "C" int CanopenValueFuzzInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::canopen {
namespace {

std::vector<std::uint8_t> CanopenSeedText(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Objects of every type (the first byte picks the type word) and addresses of every form.
std::vector<std::vector<std::uint8_t>> CanopenCodecSeeds() {
  return {
      {0x07, 0x34, 0x12},
      {0x08, 0xFF, 0xFF},
      {0x09, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x0D, 0x00, 0x00, 0x80, 0x3F},
      {0x0E, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F},
      {0x03, 'A', 'B', 0x00, ' '},
      {0x01, 0x0A, 0xFF},
      {0x04, 0x01},
      CanopenSeedText("0x6401/1"),
      CanopenSeedText("0X6401:0b11"),
      CanopenSeedText("6401/1"),
      CanopenSeedText("0o17/010"),
      CanopenSeedText("tpdo2"),
      CanopenSeedText("pdo2 byte 7"),
      CanopenSeedText("TPDO1 BYTE 0"),
  };
}

constexpr std::uint8_t kCanopenValueBoundary[] = {0x00, 0x01, 0x07, 0x0F, 0x20, '/',  ':',  '0',
                                                  'x',  'b',  'o',  't',  0x7F, 0x80, 0xC0, 0xFF};

// Valid objects and addresses mutated with a fixed seed: Decode and ParseRef return a value or a
// clear error and never read past their input (the sanitizers watch).
TEST(CanopenCodecMutation, DecodeAndParseRefSurvive) {
  const auto seeds = CanopenCodecSeeds();
  for (const auto& s : seeds) CanopenValueFuzzInput(s.data(), s.size());
  CanopenValueFuzzInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const auto input = tarveloquin::testing::MutateSeed(seeds, kCanopenValueBoundary, rng);
    CanopenValueFuzzInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
