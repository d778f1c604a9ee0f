// Regular expressions whose compiling the engine can refuse. The engine compiles a pattern when it
// is first run, with memory it cannot do without: a pattern of a million characters (a 200,000-way
// alternation) takes about a hundred megabytes to compile, past the engine process's data limit,
// and the engine then ends the process instead of failing the call. A realm's
// RegExp.prototype.exec, which every search, match, replace, split and test of a regular
// expression calls (the engine's own methods call it when it is not the engine's own), refuses a
// pattern longer than kMostPatternUnits with an error the script can catch, then does what the
// engine's own does.
#pragma once

#include <cstddef>

struct JSContext;

namespace tarveloquin::protocols::sequence {

// The longest pattern a script's regular expression may run, in UTF-16 units: compiling one of
// this length takes at most about 20 MB (measured over alternations, classes, quantifiers and
// groups; most kinds fail at once for their depth beyond some tens of thousands of units).
inline constexpr std::size_t kMostPatternUnits = std::size_t{1} << 17;

// Puts the bounded exec in place of the engine's own on the RegExp prototype of the realm current
// on `cx`. False with an exception pending when it could not.
bool BoundPatterns(JSContext* cx);

}  // namespace tarveloquin::protocols::sequence
