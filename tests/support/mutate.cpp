#include "support/mutate.hpp"

#include <cstddef>

namespace tarveloquin::testing {

std::vector<std::uint8_t> MutateSeed(const std::vector<std::vector<std::uint8_t>>& seeds,
                                     std::span<const std::uint8_t> boundary, std::mt19937& rng) {
  using Bytes = std::vector<std::uint8_t>;
  auto pick = [&rng](std::size_t n) {
    return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  Bytes b = seeds[pick(seeds.size())];
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    switch (pick(7)) {
      case 0:  // flip one bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // replace a byte, often by a boundary value
        if (!b.empty()) {
          b[pick(b.size())] = pick(2) == 0 && !boundary.empty()
                                  ? boundary[pick(boundary.size())]
                                  : static_cast<std::uint8_t>(pick(256));
        }
        break;
      case 2:  // insert a byte
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)),
                 static_cast<std::uint8_t>(pick(256)));
        break;
      case 3:  // delete a byte
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())));
        break;
      case 4:  // cut the tail
        b.resize(pick(b.size() + 1));
        break;
      case 5: {  // splice another seed in
        const Bytes& other = seeds[pick(seeds.size())];
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), other.begin(),
                 other.end());
        break;
      }
      default:  // repeat a slice
        if (!b.empty()) {
          const std::size_t from = pick(b.size());
          const std::size_t len = 1 + pick(b.size() - from);
          Bytes slice(b.begin() + static_cast<std::ptrdiff_t>(from),
                      b.begin() + static_cast<std::ptrdiff_t>(from + len));
          b.insert(b.end(), slice.begin(), slice.end());
        }
        break;
    }
  }
  return b;
}

}  // namespace tarveloquin::testing
