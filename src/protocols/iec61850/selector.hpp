// A device's transport selectors (calling and called TSAP) as written on its form: hexadecimal
// octets, blank for the client's default. The driver reads them when it dials, and the
// description checks them with the same reading, so a design that validates dials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::iec61850 {

// The octets of a selector text: empty for a blank text (the client's default, 00 01), else the
// trimmed text read as hexadecimal digit pairs. `key` names the setting in the error
// ("iec61850: calledTsap "0g" is not hex (0001)").
base::Result<std::vector<std::uint8_t>> Tsap(std::string_view text, std::string_view key);

// The most octets the calling and called selectors hold together in one connection request: its
// length octet counts at most 254, and 13 of them are the request's own.
inline constexpr std::size_t kMaxSelectorOctets = 241;

// The selectors as the driver dials with them (a blank one is the client's default, 2 octets):
// each must read as hexadecimal, and both together must fit one connection request ("selectors
// of 2 and 257 bytes do not fit a connection request").
base::Status CheckSelectors(std::string_view calling, std::string_view called);

}  // namespace tarveloquin::protocols::iec61850
