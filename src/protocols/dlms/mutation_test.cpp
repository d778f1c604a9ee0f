#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/dlms/data.hpp"
#include "protocols/dlms/test_hex.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::dlms {
namespace {

// What a meter sends: values, AAREs and the service replies.
std::vector<Bytes> DlmsReplySeeds() {
  return {
      Hex("02 02 0F FD 16 1E"),
      Hex("01 02 02 03 12 00 03 09 06 01 00 01 08 00 FF 0F 02 04 0A C0 40"),
      Hex("19 07 E9 0C 10 03 0A 1E 00 FF 80 00 00"),
      Hex("61 29 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 00 BE 10 04 0E "
          "08 00 06 5F 1F 04 00 00 1A 1D 04 00 00 07"),
      Hex("61 0F A2 03 02 01 00 BE 08 04 06 0E 01 06 02 00 00"),
      Hex("C4 01 C1 00 06 00 00 30 39"),
      Hex("C4 01 C1 01 04"),
      Hex("C4 02 C1 00 00 00 00 01 00 04 01 02 11 05"),
      Hex("C4 02 C1 01 00 00 00 02 01 0F"),
      Hex("C5 01 C1 00"),
      Hex("C7 01 C1 00 01 00 11 05"),
      Hex("D8 01 02"),
  };
}

constexpr std::uint8_t kDlmsBoundaryBytes[] = {0x00, 0x01, 0x02, 0x04, 0x09, 0x0E, 0x61, 0x7F,
                                               0x80, 0x81, 0x82, 0x84, 0xBE, 0xC4, 0xD8, 0xFF};

// Valid replies mutated with a fixed seed: every parser returns a result or a clear error and
// never reads past its input (the sanitizers watch).
TEST(DlmsReplyMutation, ParsersSurvive) {
  const auto seeds = DlmsReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 60000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kDlmsBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::dlms
