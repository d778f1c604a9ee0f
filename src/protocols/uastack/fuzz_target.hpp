// One entry point that feeds a byte string to every decoder of outside input in the stack: the
// UA-TCP chunk header, Hello/Acknowledge/Error, OPN and MSG chunks through the message security
// of a None and of a SignAndEncrypt channel, the chunk assembler, and the service structures.
// Used by the fixed-seed mutation test and by a libFuzzer target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::protocols::uastack::fuzz {

// Decodes `data` every way it can be read. Never fails: decoding errors are expected; crashes,
// leaks and undefined behaviour are what the sanitizers catch.
void DecodeEverything(std::string_view data);

// Valid inputs to start mutating from: chunks of each kind and encoded service messages.
std::vector<std::string> SeedCorpus();

}  // namespace tarveloquin::protocols::uastack::fuzz
