// The tag paths of the logic nodes' own tags. A sequence device carries six tags, a script device
// five of them and one tag per declared output. Kept apart from the kinds' registrations so that
// design validation can check a path without linking the runtime's logic nodes.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::sequence {

inline constexpr std::string_view kSequenceKind = "sequence";
inline constexpr std::string_view kScriptKind = "script";

// The tags of a sequence device, in the order messages list them.
inline constexpr std::array<std::string_view, 6> kSequencePaths = {"command", "status", "step",
                                                                   "message", "runs",   "result"};
// The tags of a script device besides its outputs ("step" is not one of them).
inline constexpr std::array<std::string_view, 5> kScriptPaths = {"command", "status", "message",
                                                                 "runs", "result"};
inline constexpr std::string_view kOutputPrefix = "out:";

// The key of a sequence device's tag: the path trimmed and lower-cased when it is one of the six
// words; otherwise "a sequence's tag is <the six words>, not <the path quoted as written>".
base::Result<std::string> ParsePath(std::string_view path);

// The key of a script device's tag: one of its five words, or "out:" and an output name of 1 to 40
// ASCII letters, digits, "-" and "_" starting with a letter, trimmed and lower-cased; otherwise
// "a script's tag is <the five words> or out:<output>, not <the path quoted as written>".
base::Result<std::string> ParseScriptPath(std::string_view path);

}  // namespace tarveloquin::protocols::sequence
