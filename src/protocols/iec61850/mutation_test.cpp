#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/iec61850/data.hpp"
#include "protocols/iec61850/upper.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::iec61850 {
namespace {

std::vector<Bytes> MmsSeeds() {
  Bytes bomb;
  for (int i = 0; i < 60; ++i) bomb = Enc(i % 2 ? 0xA1 : 0xA2, bomb);
  return {
      SessionData(PresentationData(
          Enc(0xA1, Seq({EncInt(0x02, 1), Enc(0xA4, Enc(0xA1, Bytes{0x85, 0x01, 0x05}))})))),
      SessionConnect(PresentationConnect(AcseAssociate(InitiateRequest()))),
      PresentationConnect(AcseAssociate(InitiateRequest())),
      AcseAssociate(InitiateRequest()),
      Enc(0xA2, Seq({EncInt(0x80, 1), Enc(0xA2, Bytes{0xA0, 0x03, 0x87, 0x01, 0x02})})),
      Bytes{0xA4, 0x06, 0x80, 0x01, 0x09, 0x81, 0x01, 0x03},
      Bytes{0xA2, 0x0B, 0x85, 0x01, 0x05, 0x8A, 0x02, 'o', 'k', 0x84, 0x02, 0x06, 0x80},
      Bytes{0x87, 0x05, 0x08, 0x3D, 0xCC, 0xCC, 0xCD, 0x91, 0x08, 0, 0, 0, 0, 0x80, 0, 0, 0x0A},
      Bytes{0x00, 0x05, 0x02, 0xF0, 0x00, 0xAA, 0xBB, 0x00, 0x04, 0x02, 0xF0, 0x80, 0xCC},
      Bytes{0xA4, 0x08, 0xA1, 0x06, 0x85, 0x01, 0x05, 0x80, 0x01, 0x0A},
      Bytes{0xA1, 0x0A, 0xA0, 0x05, 0x1A, 0x03, 'L', 'D', '1', 0x81, 0x01, 0xFF},
      bomb,
  };
}

constexpr std::uint8_t kMmsBoundaryBytes[] = {0x00, 0x01, 0x02, 0x0D, 0x0E, 0x1F, 0x30, 0x31,
                                              0x61, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x84, 0xA0,
                                              0xA1, 0xA2, 0xBE, 0xC1, 0xF0, 0xFF};

// Valid answers mutated with a fixed seed: every parser gives a result or a clear error and never
// reads past its input (the sanitizers watch); nesting bombs stop at the depth bound.
TEST(MmsMutation, ParsersSurvive) {
  const auto seeds = MmsSeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 40000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kMmsBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iec61850
