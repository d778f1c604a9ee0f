#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/profinet/dcp.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::profinet {
namespace {

// DCP answers and requests of every kind the decoder meets.
std::vector<Bytes> DcpSeeds() {
  using tarveloquin::testing::BytesFromHex;
  return {
      // Identify answer from scapy: IP, type, name, device id, role, instance.
      BytesFromHex("feff0501000000070000004a0102000e00010a000005ffffff00000000000201000f0000"
                   "73636170792d73746174696f6e0002020005000061626300020300060000002a0101020400"
                   "04000001000207000400000001"),
      // Identify request for "abc".
      BytesFromHex("fefe050000000001007800080202000361626300"),
      // Get request of six selectors.
      BytesFromHex("fefd030000000002000000180102000002010000020200000203000002040000020700 00"),
      // Set request with a qualifier, and a Set answer of a control block.
      BytesFromHex("fefd04000000000300000012020200090001706c632d3100000000"),
      BytesFromHex("fefd040100000003000000080504000302020000"),
  };
}

constexpr std::uint8_t kDcpBoundaryBytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                              0x07, 0x7F, 0x80, 0xFE, 0xFF};

// Valid frames mutated with a fixed seed: the decoder returns a frame or a clear error and the
// record builder never reads past a block (the sanitizers watch).
TEST(ProfinetDcpMutation, DecoderSurvives) {
  const auto seeds = DcpSeeds();
  for (const auto& s : seeds) {
    ASSERT_TRUE(DecodeDCP(s).has_value());
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kDcpBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
