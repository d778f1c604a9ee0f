// One entry point that feeds a byte string to both document readers of the MTConnect client (and
// the error-document reader), for the fixed-seed mutation test and a libFuzzer target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tarveloquin::protocols::mtconnect::fuzz {

// Reads `data` as a streams, a devices and an error document and checks what comes back: an
// error whose text starts with "mtconnect: ", or a document whose flattened lists hold every
// element read. Aborts on a broken check; reads past the input are the sanitizers' to catch.
void ReadEverything(std::span<const std::uint8_t> data);

// The documents of `folder` (its .xml files, by name) to start mutating from.
std::vector<std::vector<std::uint8_t>> SeedCorpus(const std::filesystem::path& folder);

}  // namespace tarveloquin::protocols::mtconnect::fuzz
