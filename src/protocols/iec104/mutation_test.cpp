#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/iec104/apci.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::iec104 {
namespace {

// Start byte, length limits, control-field kinds, SQ, cause bits and common type identifications.
constexpr std::uint8_t kIec104BoundaryBytes[] = {0x00, 0x01, 0x03, 0x04, 0x07, 0x0B, 0x43, 0x68,
                                                 0x7F, 0x80, 0x81, 0x83, 0xFD, 0xFE, 0xFF, 0x09,
                                                 0x0D, 0x0F, 0x1E, 0x25, 0x2D, 0x67};

std::vector<Bytes> Iec104Seeds() {
  using tarveloquin::testing::BytesFromHex;
  const char* asdus[] = {
      "09 01 03 00 01 00 C9 00 00 00 40 00",
      "01 83 14 00 01 00 64 00 00 01 00 81",
      "0D 82 03 00 01 00 C9 00 00 00 00 80 3F 00 00 00 C0 3F 00",
      "1E 01 03 00 01 00 0A 00 00 01 52 1C 05 0E EA 03 18",
      "25 01 25 00 01 00 0A 00 00 0A 00 00 00 E5 52 1C 05 0E EA 03 18",
      "67 01 07 00 01 00 00 00 00 52 1C 05 0E EA 03 18",
      "2D 01 47 05 34 12 01 00 00 8D",
      "2D 01 07 00 01 00 F4 01 00 81",
      "2D 01 47 00 01 00 F4 01 00 01",
      "64 01 0A 00 01 00 00 00 00 14",
      "66 01 6F 00 01 00 67 12 00",
  };
  std::vector<Bytes> seeds;
  Bytes stream = EncodeU(kStartDtCon);
  std::uint16_t ns = 0;
  for (const char* hex : asdus) {
    const Bytes frame = EncodeI(ns++, 0, BytesFromHex(hex));
    seeds.push_back(frame);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const Bytes s = EncodeS(7);
  stream.insert(stream.end(), s.begin(), s.end());
  seeds.push_back(stream);
  return seeds;
}

// The golden frames mutated with a fixed seed: the frame reader and the ASDU decoder return a
// result or a clear error and never read past their input (the sanitizers watch).
TEST(Iec104Mutation, ParsersSurvive) {
  const std::vector<Bytes> seeds = Iec104Seeds();
  for (const Bytes& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261215);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kIec104BoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
