#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/egd/test_datagrams.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::egd {
namespace {

constexpr std::uint8_t kEgdBoundaryBytes[] = {0x00, 0x01, 0x02, 0x06, 0x0A, 0x0D,
                                              0x1E, 0x7F, 0x80, 0xA5, 0xFE, 0xFF};

// Valid datagrams mutated with a fixed seed: the decoder and the cuts return a result or drop
// the datagram, and never read past it (the sanitizers watch).
TEST(EgdDatagramMutation, DecoderAndCutsSurvive) {
  const std::vector<Bytes> seeds = {
      EgdDatagram({.exchange = 1, .data = Bytes(14, 0x11)}),
      EgdDatagram({.exchange = 2, .data = {1, 2, 3}}),
      EgdDatagram({.exchange = 1, .status = 0}),
      Bytes(31, 0),
  };
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kEgdBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::egd
