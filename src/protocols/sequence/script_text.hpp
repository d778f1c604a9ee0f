// The engine's text form of a script value, for the code beside the engine that handles values.
#pragma once

#include <js/TypeDecls.h>

#include <cstddef>
#include <string>

namespace tarveloquin::protocols::sequence {

// The engine's own text form of a value (String(v)); empty when it has none or converting it
// threw (the exception is cleared).
std::string ValueText(JSContext* cx, JS::HandleValue v);

// The UTF-16 units of a text that ValueTextHead reads: more than a message or a log line keeps
// (each unit is at least one byte of UTF-8), so a text cut to those reads the same from its head.
inline constexpr std::size_t kTextHeadUnits = 1024;

// The same, of the text's first `units` UTF-16 units only: a long text (a script's failure of
// millions of characters) is not copied whole beside the engine.
std::string ValueTextHead(JSContext* cx, JS::HandleValue v, std::size_t units = kTextHeadUnits);

}  // namespace tarveloquin::protocols::sequence
