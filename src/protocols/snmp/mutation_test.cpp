#include <gtest/gtest.h>

#include <random>

#include "protocols/snmp/fuzz_target.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

// One to four random edits of a seed: bit flips, boundary octets (tags, length forms, the PDU
// tags), insertions, deletions, cut tails, splices of another seed and repeats.
Bytes MutateSnmpSeed(const std::vector<Bytes>& seeds, std::mt19937& rng) {
  auto pick = [&rng](std::size_t n) {
    return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  Bytes b = seeds[pick(seeds.size())];
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    switch (pick(7)) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!b.empty()) {
          static const std::uint8_t kBoundary[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                                   0x30, 0x7F, 0x80, 0x81, 0x82, 0x84, 0x85,
                                                   0xA2, 0xA4, 0xA5, 0xA8, 0x40, 0x44, 0xFF};
          b[pick(b.size())] = pick(2) == 0 ? kBoundary[pick(sizeof kBoundary)]
                                           : static_cast<std::uint8_t>(pick(256));
        }
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)),
                 static_cast<std::uint8_t>(pick(256)));
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())));
        break;
      case 4:
        b.resize(pick(b.size() + 1));
        break;
      case 5: {
        const Bytes& other = seeds[pick(seeds.size())];
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), other.begin(),
                 other.end());
        break;
      }
      default:
        if (!b.empty()) {
          const std::size_t from = pick(b.size());
          const std::size_t len = 1 + pick(b.size() - from);
          Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(from),
                      b.begin() + static_cast<std::ptrdiff_t>(from + len));
          b.insert(b.end(), slice.begin(), slice.end());
        }
        break;
    }
  }
  return b;
}

// Valid datagrams mutated with a fixed seed into many thousands of inputs: every reader gives a
// record or an "snmp: " error for each, and never reads past its input (the sanitizers watch).
TEST(SnmpMutation, ReadersSurviveMutatedDatagrams) {
  const auto seeds = fuzz::SeedCorpus();
  for (const auto& s : seeds) fuzz::ReadEverything(s);
  std::mt19937 rng(20261215);
  constexpr int kInputs = 30000;
  for (int i = 0; i < kInputs; ++i) {
    const Bytes input = MutateSnmpSeed(seeds, rng);
    fuzz::ReadEverything(input);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
