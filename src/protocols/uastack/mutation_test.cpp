// Valid messages, mutated with a fixed seed into many thousands of inputs, through every decoder.
// The sanitizers of the test build turn any out-of-bounds read, overflow or leak into a failure.
#include <gtest/gtest.h>

#include <random>

#include "protocols/uastack/connection.hpp"
#include "protocols/uastack/fuzz_target.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::string Mutate(std::string s) {
    int rounds = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < rounds; ++i) Once(s);
    return s;
  }

 private:
  std::size_t Pos(const std::string& s) { return s.empty() ? 0 : rng_() % s.size(); }

  void Once(std::string& s) {
    // Values that sit on the edges of lengths, counts and masks.
    static constexpr std::uint32_t kInteresting[] = {
        0,      1,      0x7f,       0x80,       0xff,       0x100,
        0x7fff, 0xffff, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
    switch (rng_() % 7) {
      case 0:  // flip a bit
        if (!s.empty()) s[Pos(s)] ^= static_cast<char>(1u << (rng_() % 8));
        break;
      case 1:  // a random byte
        if (!s.empty()) s[Pos(s)] = static_cast<char>(rng_());
        break;
      case 2: {  // an edge value over four bytes (a length, a count, a size)
        if (s.size() < 4) break;
        std::size_t at = rng_() % (s.size() - 3);
        std::uint32_t v = kInteresting[rng_() % std::size(kInteresting)];
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
        break;
      }
      case 3:  // cut
        s.resize(Pos(s));
        break;
      case 4: {  // delete a run
        std::size_t at = Pos(s);
        s.erase(at, rng_() % 16);
        break;
      }
      case 5: {  // insert bytes
        std::size_t at = Pos(s);
        s.insert(at, std::string(1 + rng_() % 8, static_cast<char>(rng_())));
        break;
      }
      case 6: {  // copy a run elsewhere
        if (s.size() < 2) break;
        std::size_t from = Pos(s);
        std::size_t n = std::min<std::size_t>(1 + rng_() % 32, s.size() - from);
        std::string run = s.substr(from, n);
        s.insert(Pos(s), run);
        break;
      }
    }
  }

  std::mt19937 rng_;
};

TEST(Mutation, DecodersSurviveMutatedMessages) {
  auto corpus = fuzz::SeedCorpus();
  ASSERT_GE(corpus.size(), 20u);
  // The seeds themselves decode.
  for (const auto& seed : corpus) fuzz::DecodeEverything(seed);

  Mutator mutator(20261214);
  std::size_t inputs = 0;
  for (const auto& seed : corpus) {
    // Secure OPN chunks cost an RSA operation each: fewer of them.
    bool costly = seed.starts_with("OPN") && seed.size() > 256;
    int n = costly ? 300 : 4000;
    for (int i = 0; i < n; ++i) {
      fuzz::DecodeEverything(mutator.Mutate(seed));
      ++inputs;
    }
  }
  RecordProperty("inputs", static_cast<int>(inputs));
  EXPECT_GT(inputs, 50000u);
}

// Chunk headers that announce sizes outside the agreed limits are refused before any body is read.
TEST(Mutation, ChunkHeaderBoundsComeFirst) {
  struct Case {
    std::string header;
    bool ok;
  };
  auto hdr = [](std::string_view type, char ct, std::uint32_t size) {
    std::string s(type);
    s.push_back(ct);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    return s;
  };
  const Case cases[] = {
      {hdr("MSG", 'F', 24), true},          {hdr("MSG", 'C', 8192), true},
      {hdr("MSG", 'F', 8193), false},       {hdr("MSG", 'F', 23), false},
      {hdr("MSG", 'X', 100), false},        {hdr("HEL", 'C', 100), false},
      {hdr("OPN", 'F', 0xffffffff), false}, {hdr("FOO", 'F', 100), false},
      {hdr("ERR", 'F', 16), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckChunkHeader(c.header, 8192).has_value(), c.ok) << c.header.substr(0, 4);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
