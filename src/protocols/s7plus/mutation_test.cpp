#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocols/s7plus/frames.hpp"
#include "support/mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::protocols::s7plus {
namespace {

// Telegrams and response data of every kind the parsers meet.
std::vector<Bytes> S7PlusReplySeeds() {
  const Bytes header{0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x2C};
  auto withBody = [&](const Bytes& body) {
    Bytes out = header;
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const Bytes primary = withBody({0x00, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00});
  const Bytes several = withBody(
      {0x00, 0x00, 0x07, 0xFF, 0xFE, 0x0A, 0x00, 0x00, 0x08, 0x81, 0x7F, 0x00, 0x00, 0x01, 0x02});
  const Bytes alternative = {0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01,
                             0x00, 0x0E, 0x42, 0x28, 0x00, 0x00, 0x00, 0x02, 0x81, 0x05, 0x00};
  Bytes integrity{0x01, 0x20};
  integrity.insert(integrity.end(), 32, 0xA5);
  integrity.insert(integrity.end(), primary.begin(), primary.end());
  return {
      primary,
      several,
      alternative,
      BuildTelegram(kVersionData, primary),
      BuildTelegram(kVersionIntegrity, integrity),
      BuildTelegram(kVersionData, alternative),
      {0x72, 0xFF, 0x00, 0x00, 0x72, 0xFF, 0x00, 0x00},
      {0x81, 0x80, 0x80, 0x00, 0x7F},
  };
}

constexpr std::uint8_t kS7PlusBoundaryBytes[] = {0x00, 0x01, 0x02, 0x0E, 0x0F, 0x10, 0x20,
                                                 0x31, 0x32, 0x72, 0x7F, 0x80, 0x81, 0xFF};

// Valid telegrams and replies mutated with a fixed seed: every parser returns a result or a clear
// error and never reads past its input (the sanitizers watch).
TEST(S7PlusReplyMutation, ParsersSurvive) {
  const auto seeds = S7PlusReplySeeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::mt19937 rng(20261216);
  for (int i = 0; i < 40000; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kS7PlusBoundaryBytes, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::s7plus
