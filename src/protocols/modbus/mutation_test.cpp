#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocols/modbus/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::modbus {
namespace {

Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Valid frames of every kind the parsers meet.
std::vector<Bytes> Seeds() {
  const std::uint16_t regs[] = {1, 2, 3};
  std::vector<Bytes> seeds = {
      EncodeRTU(1, Bytes{0x03, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}),
      EncodeRTU(1, Bytes{0x01, 0x02, 0xFF, 0x03}),
      EncodeRTU(1, Bytes{0x83, 0x02}),
      EncodeRTU(1, Bytes{0x06, 0x00, 0x0A, 0x00, 0x07}),
      EncodeRTU(1, Bytes{0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x02, 'A', 'B', 0x01, 0x01,
                         'X'}),
      EncodeASCII(1, Bytes{0x03, 0x02, 0x00, 0x2A}),
      EncodeASCII(1, Bytes{0x84, 0x03}),
      AsBytes(":01030000000af2\r\n"),
      EncodeMBAP(7, 1, Bytes{0x03, 0x04, 0x00, 0x01, 0x00, 0x02}),
      EncodeMBAP(65535, 255, Bytes{0x90, 0x02}),
      Bytes{0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x04, 'A', 'C',
            'M',  'E',  0x01, 0x02, 'X',  '1',  0x02, 0x02, 'v',  '1'},
      Bytes{0x03, 0x04, 0x00, 0x01, 0x00, 0x02},
      Bytes{0x01, 0x02, 0xFF, 0x03},
      *BuildWriteRegisters(10, regs),
  };
  return seeds;
}

// Bytes that matter to the parsers: tags, length forms, markers.
constexpr std::uint8_t kModbusBoundaryBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF,
                                                 ':',  '\r', '\n', 0x2B, 0x0E};

// Valid frames mutated with a fixed seed into many thousands of inputs: every parser returns a
// result or a clear error for each, and never reads past its input (the sanitizers watch).
TEST(FrameMutation, ParsersSurvive) {
  const auto seeds = Seeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261214);
  constexpr int kInputs = 60000;
  for (int i = 0; i < kInputs; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kModbusBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus
