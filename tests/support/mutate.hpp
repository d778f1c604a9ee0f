// The byte mutator of the parsers' fixed-seed mutation passes: valid inputs of a protocol edited at
// random into many thousands of inputs, the same for every seed of the generator.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tarveloquin::testing {

// One to four random edits of one of `seeds`: a bit flip, a byte replaced (half of the time by one
// of the protocol's `boundary` bytes: tags, length forms, markers), a byte inserted or deleted, the
// tail cut, another seed spliced in, or a slice repeated at the end.
std::vector<std::uint8_t> MutateSeed(const std::vector<std::vector<std::uint8_t>>& seeds,
                                     std::span<const std::uint8_t> boundary, std::mt19937& rng);

}  // namespace tarveloquin::testing
