// The "omron-fins" driver's own parts of the word driver (linkstream::WordDriver): a device's
// settings as a client Config, tag reads of words (big-endian) or one bit, and writes that never
// cut a value.
#pragma once

#include <string>
#include <string_view>

#include "protocols/fins/address.hpp"
#include "protocols/fins/client.hpp"
#include "protocols/linkstream/polled_words.hpp"

namespace tarveloquin::protocols::fins {

inline constexpr std::string_view kProtocol = "omron-fins";

using Item = linkstream::WordItem<Address>;
using Parts = linkstream::WordDriver<Client, Config, Item>;

// A device's parity ("even", "odd", or one letter) as the client's letter: E, O or N.
std::string ParityLetter(std::string_view parity);

// The parts; the link is "udp host:port", "tcp host:port", or "port baud" for a serial line.
const Parts& Driver();

}  // namespace tarveloquin::protocols::fins
