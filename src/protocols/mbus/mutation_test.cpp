#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/mbus/frames.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::mbus {
namespace {

std::vector<Bytes> MbusReplySeeds() {
  std::vector<Bytes> seeds;
  for (std::string_view hex :
       {"78 56 34 12 42 04 01 07 2A 00 00 00 04 13 10 27 00 00 02 5A FB FF 0C 06 78 56 34 12",
        "78 56 34 12 42 04 01 07 2A 00 00 00 84 90 10 13 01 00 00 00 42 6C 1F 34 04 6D 05 0D 1E 34",
        "78 56 34 12 42 04 01 07 2A 00 00 00 0D 7C 04 74 6C 6F 56 02 41 42 2F 05 2E 00 00 C0 3F 0F "
        "01 02",
        "78 56 34 12 42 04 01 07 2A 00 00 00 04 7C 03 68 57 6B 4D 00 00 00 0D 13 C2 34 12 0D 13 E2 "
        "10 27",
        "78 56 34 12 42 04 01 07 2A 00 00 00 C4 FD 97 17 0A 00 00 00 0E 13 01 00 00 00 00 10 1F"}) {
    const Bytes data = tarveloquin::testing::BytesFromHex(hex);
    seeds.push_back(data);
    seeds.push_back(BuildLongFrame(0x08, 1, 0x72, data).value());
  }
  seeds.push_back(BuildShortFrame(0x7B, 1));
  seeds.push_back({0xE5});
  return seeds;
}

constexpr std::uint8_t kMbusBoundaryBytes[] = {0x68, 0x10, 0x16, 0xE5, 0x0D, 0x0F, 0x1F, 0x2F,
                                               0x80, 0xFF, 0xC0, 0xD0, 0xE0, 0x7C, 0x6C, 0x6D};

// Valid frames and telegrams mutated with a fixed seed: every parser returns a result or a clear
// error and never reads past its input (the sanitizers watch).
TEST(MbusReplyMutation, ParsersSurvive) {
  const auto seeds = MbusReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kMbusBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus
