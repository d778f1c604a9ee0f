// The "mitsubishi-melsec" driver's own parts of the word driver (linkstream::WordDriver): a
// device's settings as a client Config, and tag reads and writes (words of a word device, one
// point of a bit device).
#pragma once

#include <string>
#include <string_view>

#include "protocols/linkstream/polled_words.hpp"
#include "protocols/melsec/address.hpp"
#include "protocols/melsec/client.hpp"

namespace tarveloquin::protocols::melsec {

inline constexpr std::string_view kProtocol = "mitsubishi-melsec";

using Item = linkstream::WordItem<Address>;
using Parts = linkstream::WordDriver<Client, Config, Item>;

// The parts; the link is "host:port", the port 5007 when 0.
const Parts& Driver();

}  // namespace tarveloquin::protocols::melsec
