#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarveloquin::localapi {
namespace {

int FeedBody(const std::string& body) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
}

// Bodies of every route, sound and unsound.
std::vector<std::string> BodySeeds() {
  return {
      R"({"device":"plc","tag":"speed"})",
      R"({"device":"Press 1","tags":["speed","temp"]})",
      R"({"device":"plc","tag":"speed","value":12.5,"id":42})",
      R"({"continueOnError":true,"writes":[{"device":"plc","tag":"speed","value":true},)"
      R"({"device":"plc","tag":"speed","value":"x","id":" a "},{"device":"plc","tag":"temp"}]})",
      R"({"tag":"temp","value":21.5})",
      R"({"values":{"a":1,"b":true,"c":"text","d":null,"e":[1]},"tag":"a","value":2})",
      R"({"device":"plc","tag":"speed","value":{"nested":[1,{"deep":null}]}})",
      "[]",
      "null",
      "\"\\u00e9\\ud800\"",
  };
}

std::string MutateBody(const std::vector<std::string>& seeds, std::mt19937& rng) {
  auto pick = [&rng](std::size_t n) {
    return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  static const char kTokens[][8] = {"{",    "}",    "[",     "]",           "\"",      ":",
                                    ",",    "null", "1e400", "-0",          "\\u0000", "\xc3",
                                    "\xff", "true", "\t",    "\xe2\x80\xa8"};
  std::string b = seeds[pick(seeds.size())];
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    switch (pick(6)) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // insert a JSON token or an awkward byte sequence
        b.insert(pick(b.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 2:  // delete a byte
        if (!b.empty()) b.erase(pick(b.size()), 1);
        break;
      case 3:  // cut the tail
        b.resize(pick(b.size() + 1));
        break;
      case 4: {  // splice another seed in
        const std::string& other = seeds[pick(seeds.size())];
        b.insert(pick(b.size() + 1), other);
        break;
      }
      default:  // repeat a slice
        if (!b.empty()) {
          std::size_t from = pick(b.size());
          b += b.substr(from, 1 + pick(b.size() - from));
        }
        break;
    }
  }
  return b;
}

// Sound bodies mutated with a fixed seed: each route answers every one of them with one of its
// statuses and a JSON object, and never crashes (the sanitizers watch).
TEST(BodyMutation, EveryBodyGetsAnAnswer) {
  const auto seeds = BodySeeds();
  for (const auto& s : seeds) FeedBody(s);
  FeedBody("");
  std::mt19937 rng(20261215);
  constexpr int kBodies = 10000;
  for (int i = 0; i < kBodies; ++i) FeedBody(MutateBody(seeds, rng));
}

}  // namespace
}  // namespace tarveloquin::localapi
