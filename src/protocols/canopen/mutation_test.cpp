#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/canopen/bus.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::canopen {
namespace {

constexpr std::uint8_t kCanopenBoundaryBytes[] = {0x00, 0x01, 0x0F, 0x10, 0x1F, 0x20, 0x40,
                                                  0x43, 0x5F, 0x60, 0x80, 0xE0, 0xFF};

// Answers of every kind mutated with a fixed seed: the checks give a result or a clear error and
// never read past the answer (the sanitizers watch).
TEST(CanopenMutation, AnswerChecksSurvive) {
  using tarveloquin::testing::BytesFromHex;
  const std::vector<Bytes> seeds = {
      BytesFromHex("43 00 10 00 91 01 0f 00"), BytesFromHex("4b 18 10 01 11 22 00 00"),
      BytesFromHex("41 00 20 00 14 00 00 00"), BytesFromHex("15 61 62 63 64 65 00 00"),
      BytesFromHex("60 00 20 00 00 00 00 00"), BytesFromHex("30 00 00 00 00 00 00 00"),
      BytesFromHex("80 00 10 00 00 00 02 06"),
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kCanopenBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
