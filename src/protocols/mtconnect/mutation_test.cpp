#include <gtest/gtest.h>

#include <random>

#include "protocols/mtconnect/fuzz_target.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

// Bytes that matter to an XML reader: markup, quotes, entity and namespace marks, a sign and a
// digit for integer attributes.
constexpr std::uint8_t kXmlBoundaryBytes[] = {'<', '>', '/', '"', '\'', '&', ';', ':',  '=',  '!',
                                              '?', '[', ']', '-', '+',  '9', ' ', 0x00, 0xC3, 0xFF};

// The fixture documents mutated with a fixed seed into many thousands of inputs: each reader
// gives a document or a "mtconnect: " error for every one, and never reads past its input.
TEST(MtconnectMutation, ReadersSurviveMutatedDocuments) {
  const auto seeds =
      fuzz::SeedCorpus(tarveloquin::testing::SourceDir() / "src/protocols/mtconnect/testdata");
  ASSERT_EQ(seeds.size(), 4u);
  for (const auto& s : seeds) fuzz::ReadEverything(s);
  std::mt19937 rng(20261215);
  constexpr int kInputs = 20000;
  for (int i = 0; i < kInputs; ++i) {
    fuzz::ReadEverything(tarveloquin::testing::MutateSeed(seeds, kXmlBoundaryBytes, rng));
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::mtconnect
