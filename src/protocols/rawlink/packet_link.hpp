// The link on a real network interface: a packet socket bound to it.
#pragma once

#include <memory>
#include <string_view>

#include "protocols/rawlink/rawlink.hpp"

namespace tarveloquin::protocols::rawlink {

base::Result<std::shared_ptr<Link>> OpenPacketLink(std::string_view name);

}  // namespace tarveloquin::protocols::rawlink
