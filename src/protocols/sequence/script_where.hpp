// Where a script's run failed, and the texts of its failures: the script lines of the engine's
// saved stacks, and the messages the runs and the compiler give.
#pragma once

#include <js/TypeDecls.h>

#include <cstdint>
#include <string_view>

namespace tarveloquin::protocols::sequence {

// The script line of the innermost frame of `stack` that has one, skipping the engine's own
// built-ins written in JavaScript; 0 when none has.
std::int64_t FirstLine(JSContext* cx, JS::HandleObject stack);
// The script line of the frame that called the innermost script frame of `stack`; 0 when none.
std::int64_t CallerLine(JSContext* cx, JS::HandleObject stack);
// How many script frames `stack` holds, counted up to `most`.
int ScriptFrames(JSContext* cx, JS::HandleObject stack, int most);
// The first line (from 1) on which the brackets of `code` nest deepest.
std::int64_t DeepestLine(std::string_view code);

}  // namespace tarveloquin::protocols::sequence
