// Small network helpers the output packages share.
#pragma once

#include <string_view>

#include "adapter/records.hpp"
#include "base/error.hpp"

namespace tarveloquin::adapter {

// True for "localhost" in any mix of ASCII letter case and for a literal IPv4 or IPv6 address in
// the loopback range (127.0.0.0/8, also IPv4-mapped, and ::1). Looks at the text only: host names,
// a trailing dot, brackets and a port all give false.
bool IsLoopbackHost(std::string_view host);
// The address half of IsLoopbackHost, the one rule for every package: true for a literal IPv4 or
// IPv6 address in the loopback range (127.0.0.0/8, also IPv4-mapped as ::ffff:127.x.y.z, and
// ::1); false for names, brackets, a port and every other text.
bool IsLoopbackAddress(std::string_view host);

// True when a listen failed because its address is taken: the address-in-use error kind, or a text
// that says so ("address already in use", or Windows' "Only one usage ...").
bool IsAddressInUse(const base::Error& err);

// The result of a trial listen, for a server destination's connection test. `what` names what was
// tried ("tcp 0.0.0.0:502", "opc.tcp://host:4840"). Success: ok and "The gateway can listen on
// <what>."; an address in use: not ok and "<what> is already in use - by the running deployment of
// this gateway, or by another program."; any other error: not ok and the error's own text. The
// duration is 0: the caller measures it.
TestResult ListenResult(std::string_view what, const base::Status& listen);

}  // namespace tarveloquin::adapter
