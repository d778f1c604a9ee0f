// Text searches that a stop can reach. The engine looks for one text in another without looking
// at its interrupt, and a long pattern in a long text costs their lengths' product (a 100,000-
// character pattern in 50 M characters: hours), so a script inside such a call could only be
// ended with its process. A realm's String.prototype.indexOf, lastIndexOf and includes search in
// slices, looking at the interrupt between them, once the worst case is past a few million
// comparisons; split, replace and replaceAll with a text pattern first find their matches the
// same way (a stop ends the run there), then do what the engine's own do. Cheaper searches and
// every other kind of argument go to the engine's own functions unchanged.
#pragma once

#include <cstdint>

struct JSContext;

namespace tarveloquin::protocols::sequence {

// A search whose worst case (text length × pattern length) is at most this goes to the engine's
// own function at once.
inline constexpr std::uint64_t kDirectSearch = std::uint64_t{1} << 22;

// Puts the bounded searches in place of the engine's own on the String prototype of the realm
// current on `cx`. False with an exception pending when it could not.
bool BoundSearches(JSContext* cx);

}  // namespace tarveloquin::protocols::sequence
