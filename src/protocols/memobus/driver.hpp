// The "yaskawa-memobus" driver's own parts of the word driver (linkstream::WordDriver): a device's
// settings as a client Config (RTU on a serial port, MBAP over TCP otherwise), and tag reads and
// writes of words and MB/IB bits. Its devices share serial lines (linkstream::LinePolledWords).
#pragma once

#include <string>
#include <string_view>

#include "protocols/linkstream/polled_words.hpp"
#include "protocols/memobus/address.hpp"
#include "protocols/memobus/client.hpp"

namespace tarveloquin::protocols::memobus {

inline constexpr std::string_view kProtocol = "yaskawa-memobus";

using Item = linkstream::WordItem<Address>;
using Parts = linkstream::WordDriver<Client, Config, Item>;

// The device's parity as the client's letter, as the line reads it (kLine): "none", "even", "odd"
// or their first letter in any case; anything else E.
std::string ParityLetter(std::string_view parity);

// The parts; the Config fails only for a line setting the port cannot run (project::CheckLine: a
// baud rate above 4000000); a device without a host or with a bad station number fails at
// connect, with the client's text. The link is
// "port baud station N" for a serial line, else "host:port station N".
const Parts& Driver();

}  // namespace tarveloquin::protocols::memobus
