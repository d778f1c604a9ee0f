// Host names and addresses as text: the one place for the rules every package shares (how a host
// and port are written together, which hosts are this machine's loopback, this machine's name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarveloquin::platform {

// "host:port", with square brackets around a host that holds a colon (an IPv6 address):
// "10.0.0.5:502", "[fe80::1]:502". The form dialling and messages use; the port is written as
// given (settings carry it wider than 16 bits and check its range themselves).
std::string JoinHostPort(std::string_view host, std::int64_t port);

// A port as written in an address: one to five ASCII digits whose value is at most 65535. Zero is
// a port too: a listener given it takes a free one, a lookup uses it for addresses alone. Names
// ("http"), signs, blanks and larger numbers are none: the system's parser would take a name, and
// keep only the low 16 bits of a larger number (99999 would be 34463). Listening and dialling both
// refuse what this refuses.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// True for a literal IPv4 or IPv6 address in the loopback range: all of 127.0.0.0/8, the same
// written IPv4-mapped (::ffff:127.x.y.z), and ::1. False for names, brackets, a port, a text
// with a NUL inside (the system's parser would read only up to it) and every other text.
bool IsLoopbackAddress(std::string_view text);

// IsLoopbackAddress, or "localhost" in any mix of ASCII letter case: the hosts that keep traffic
// on this machine, so plain http, plain ws or a listener without the network switch may use them.
// Looks at the text only: other names, a trailing dot, brackets and a port all give false;
// callers that read a Host header or a URL strip those first.
bool IsLoopbackHost(std::string_view host);

// This machine's host name; empty when the system does not give one.
std::string HostName();

}  // namespace tarveloquin::platform
