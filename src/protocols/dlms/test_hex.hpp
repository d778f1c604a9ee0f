// Hex fixtures for the tests: "06 00 00 30 39" as bytes.
#pragma once

#include <string_view>

#include "protocols/dlms/data.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::dlms {

inline Bytes Hex(std::string_view text) { return tarveloquin::testing::BytesFromHex(text); }

}  // namespace tarveloquin::protocols::dlms
