// The "mitsubishi-fx" driver's own parts of the word driver (linkstream::WordDriver): a device's
// settings as a client Config, and tag reads and writes (words of D, one bit of the bit devices).
// Its devices share serial lines (linkstream::LinePolledWords).
#pragma once

#include <string>
#include <string_view>

#include "protocols/linkstream/polled_words.hpp"
#include "protocols/melsecfx/address.hpp"
#include "protocols/melsecfx/client.hpp"
#include "protocols/melsecfx/line.hpp"

namespace tarveloquin::protocols::melsecfx {

inline constexpr std::string_view kProtocol = "mitsubishi-fx";

using Item = linkstream::WordItem<Address>;
using Parts = linkstream::WordDriver<Client, Config, Item>;

// The device's parity word as the client's letter, as the line reads it (kLine): "odd" O, "none"
// N, anything else E.
inline std::string ParityLetter(std::string_view parity) {
  return linkstream::ParityLetter(kLine, parity);
}

// The parts; the link is "port baud" for a serial line, else "host:port".
const Parts& Driver();

}  // namespace tarveloquin::protocols::melsecfx
