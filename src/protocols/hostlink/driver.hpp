// The "omron-hostlink" driver's own parts of the word driver (linkstream::WordDriver): a device's
// settings as a client Config, and tag reads and writes of whole words. Its devices share serial
// lines (linkstream::LinePolledWords).
#pragma once

#include <string>
#include <string_view>

#include "protocols/hostlink/address.hpp"
#include "protocols/hostlink/client.hpp"
#include "protocols/hostlink/line.hpp"
#include "protocols/linkstream/polled_words.hpp"

namespace tarveloquin::protocols::hostlink {

inline constexpr std::string_view kProtocol = "omron-hostlink";

using Item = linkstream::WordItem<Address>;
using Parts = linkstream::WordDriver<Client, Config, Item>;

// The device's parity word as the client's letter, as the line reads it (kLine): "odd" O, "none"
// N, anything else E.
inline std::string ParityLetter(std::string_view parity) {
  return linkstream::ParityLetter(kLine, parity);
}

// The parts; the link is "port baud" for a serial line, else "host:port".
const Parts& Driver();

}  // namespace tarveloquin::protocols::hostlink
