// Which listen hosts keep the local API on this machine.
#pragma once

#include <string_view>

namespace tarveloquin::localapi {

// The host trimmed of blanks and stripped of square brackets at both ends, then the one loopback
// rule (platform::IsLoopbackHost: "localhost" in any case, 127.0.0.0/8, also IPv4-mapped, and
// ::1); false for anything else, the empty text included.
bool IsLoopback(std::string_view host);

}  // namespace tarveloquin::localapi
