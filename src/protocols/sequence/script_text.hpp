// The engine's text form of a script value, for the code beside the engine that handles values.
#pragma once

#include <js/TypeDecls.h>

#include <string>

namespace tarveloquin::protocols::sequence {

// The engine's own text form of a value (String(v)); empty when it has none or converting it
// threw (the exception is cleared).
std::string ValueText(JSContext* cx, JS::HandleValue v);

}  // namespace tarveloquin::protocols::sequence
