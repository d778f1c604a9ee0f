// One entry point that feeds a byte string to every reader of outside input in the Sparkplug
// codec: the payload, a metric, a property set and value on their own, and the topic parser.
// Used by the fixed-seed mutation test and by a libFuzzer target.
#pragma once

#include <vector>

#include "protocols/sparkplug/value.hpp"

namespace tarveloquin::protocols::sparkplug::fuzz {

// Reads `data` every way it can be read and checks what comes back: an error with a
// "sparkplug: " text, or a payload whose own encoding decodes again to the same fields. Aborts on
// a broken check; reads past the input are the sanitizers' to catch.
void DecodeEverything(ByteView data);

// Valid payloads to start mutating from: a birth with every scalar type, properties and aliases,
// data by alias, nulls and payloads with fields the codec skips.
std::vector<Bytes> SeedCorpus();

}  // namespace tarveloquin::protocols::sparkplug::fuzz
