#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/profinet/dcp.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::profinet {
namespace {

// DCP answers and requests, RPC responses and records of every kind the parsers meet.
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
      // A read implicit response from scapy with an input data record, and records.
      BytesFromHex("04020000100000000000a0de976cd111827100010101002a0200a0de976cd111827100a02442"
                   "df7d0403020106050807090a0b0c0d0e0f100000000001000000070000000500ffffffff5400"
                   "000000000000000000400000004000000000000000400000008009003c010000070000000000"
                   "00000000000000000000000000000000010001000080280000000e0000000000000000000000"
                   "000000000000000000000000000015000a01000180018000021234"),
      BytesFromHex("0016 0018 0100 0000 01 01 0002 20 5678 80 0014 0008 0100 0000 80 0000 80"),
      BytesFromHex("0013 001a 0100 0002 00000000 0001 0001 00000010 0002 0001 00000101 8000 "
                   "00000102"),
      BytesFromHex("002000380100002a36455337203135352d36415530312020202020205320432d583455343231"
                   "33303230320000035604010000000000000501 01001e"),
  };
}

constexpr std::uint8_t kDcpBoundaryBytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                              0x07, 0x7F, 0x80, 0xFE, 0xFF};

// Valid inputs mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(ProfinetDcpMutation, DecoderSurvives) {
  const auto seeds = DcpSeeds();
  for (const auto& s : seeds) {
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
