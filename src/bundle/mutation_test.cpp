#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bundle/fuzz_target.hpp"
#include "bundle/zip_fixture.hpp"
#include "support/mutate.hpp"

namespace tarveloquin::bundle {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Bytes that matter to the readers: ZIP signatures and flags, JSON structure, length edges.
constexpr std::uint8_t kBundleBoundaryBytes[] = {
    'P', 'K', 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x08, 0x0C, 0x10, 0x80, 0xA1, 0xFF,
    '{', '}', '[',  ']',  '"',  ':',  ',',  '\\', '/',  '.',  '-',  'v',  '0',  '9',  ' '};

std::vector<Bytes> BundleSeeds() {
  const std::string manifest =
      R"({"format":"tarveloquin-activation","version":2,"designId":"d","slug":"s",)"
      R"("flowVersion":3,"runtimeVersion":"v2.5.0","files":["project.json"]})";
  const std::string secrets =
      R"({"format":"tarveloquin-secrets","version":1,"secrets":[{"destination":"d",)"
      R"("field":"password","value":"p"}]})";
  const std::string update =
      R"({"format":"tarveloquin-update","version":1,"server":"https://portal.example/",)"
      R"("projectId":"d","token":"t","checkEverySec":90})";
  const std::string updateFile =
      R"({"update":{"version":"2.6.0","platform":"linux/amd64","sha256":")" + std::string(64, 'a') +
      R"(","size":10},"signature":")" + std::string(86, 'A') + R"(=="})";
  const std::string packageFile =
      R"({"package":{"design":"d","name":"n","version":"1","platform":"linux/amd64","sha256":")" +
      std::string(64, 'b') +
      R"(","size":10,"command":"run","args":["a","b"],"healthUrl":"http://127.0.0.1/"},)"
      R"("signature":")" +
      std::string(86, 'A') + R"(=="})";
  std::vector<Bytes> seeds;
  // Stored members keep the documents readable in the archive's bytes, so mutations reach them.
  seeds.push_back(ToBytes(testing::MakeZip({{"manifest.json", manifest, 0, true},
                                            {"secrets.json", secrets, 0, true},
                                            {"update.json", update, 0, true},
                                            {"design/", ""},
                                            {"design/extra.csv", "1,2", 0, true}})));
  seeds.push_back(ToBytes(testing::MakeZip(
      {{"manifest.json", manifest}, {"project.json", "{}"}, {"link", "x", 0120777}})));
  // A member without a name is an archive's to carry; its users check names.
  seeds.push_back(ToBytes(testing::MakeZip({{"", "nameless"}})));
  for (const std::string& doc : {manifest, secrets, update, updateFile, packageFile}) {
    seeds.push_back(ToBytes(doc));
  }
  seeds.push_back(ToBytes("2.6.0-rc1+build 7"));
  return seeds;
}

// Valid bundles and documents mutated with a fixed seed into many thousands of inputs: every
// reader gives one of its own sentences or a value that keeps its promises, within its caps, and
// never reads past its input (the sanitizers watch).
TEST(BundleMutation, ReadersSurviveMutatedBundlesAndDocuments) {
  const auto seeds = BundleSeeds();
  auto feed = [](const Bytes& b) {
    fuzz::ReadEverything(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  for (const auto& s : seeds) feed(s);
  std::mt19937 rng(20261215);
  constexpr int kInputs = 20000;
  for (int i = 0; i < kInputs; ++i) {
    feed(tarveloquin::testing::MutateSeed(seeds, kBundleBoundaryBytes, rng));
  }
}

// Installer files (a program, the payload archive, the trailer) and runtime manifests mutated with
// a fixed seed: the trailer reader gives a payload that is the bytes before the trailer, no
// payload, or its one sentence; the manifest reader one of its two.
TEST(BundleMutation, TrailerAndRuntimeManifestSurviveMutation) {
  const std::string manifest =
      R"({"format":"tarveloquin-trial-runtime","version":"2.5.2","target":"linux/amd64",)"
      R"("file":"tarveloquin-edge"})";
  const std::string archive = testing::MakeZip(
      {{"runtime.json", manifest, 0, true}, {"tarveloquin-edge", "#!/bin/sh\n", 0, true}});
  auto withTrailer = [](const std::string& program, const std::string& payload) {
    std::string out = program + payload;
    std::uint64_t n = payload.size();
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    return out + "TQTRIAL1";
  };
  const std::vector<Bytes> seeds = {
      ToBytes(withTrailer("\x7f"
                          "ELF program",
                          archive)),
      ToBytes(withTrailer("", archive)),
      ToBytes(withTrailer("xy", "z")),
      ToBytes(manifest),
  };
  constexpr std::uint8_t kTrailerBoundaryBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 'T', 'Q',
                                                    'P',  'K',  '{',  '}',  '"',  ':'};
  std::mt19937 rng(20261216);
  for (const auto& s : seeds) {
    fuzz::ReadInstaller(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
  }
  constexpr int kInputs = 5000;
  for (int i = 0; i < kInputs; ++i) {
    Bytes b = tarveloquin::testing::MutateSeed(seeds, kTrailerBoundaryBytes, rng);
    fuzz::ReadInstaller(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
}

}  // namespace
}  // namespace tarveloquin::bundle
