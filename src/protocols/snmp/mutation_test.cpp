#include <gtest/gtest.h>

#include <random>

#include "protocols/snmp/fuzz_target.hpp"
#include "support/mutate.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

// Bytes that matter to the parsers: tags, length forms, markers.
constexpr std::uint8_t kSnmpBoundaryBytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                               0x30, 0x7F, 0x80, 0x81, 0x82, 0x84, 0x85,
                                               0xA2, 0xA4, 0xA5, 0xA8, 0x40, 0x44, 0xFF};

// Valid datagrams mutated with a fixed seed into many thousands of inputs: every reader gives a
// record or an "snmp: " error for each, and never reads past its input (the sanitizers watch).
TEST(SnmpMutation, ReadersSurviveMutatedDatagrams) {
  const auto seeds = fuzz::SeedCorpus();
  for (const auto& s : seeds) fuzz::ReadEverything(s);
  std::mt19937 rng(20261215);
  constexpr int kInputs = 30000;
  for (int i = 0; i < kInputs; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kSnmpBoundaryBytes, rng);
    fuzz::ReadEverything(input);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
