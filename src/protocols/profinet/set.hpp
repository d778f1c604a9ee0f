// DCP Set: the blocks that name a station, give it IP parameters, make it flash or reset it, the
// rules for names of station, and the reading of a station's answer to a Set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/profinet/dcp.hpp"

namespace tarveloquin::protocols::profinet {

using Ipv4 = std::array<std::uint8_t, 4>;

// Fails unless `name` is a valid name of station: 1 to 240 bytes of point-separated labels of
// 1 to 63 lower-case letters, digits and hyphens, no label starting or ending with a hyphen, no
// label of the form "port-xyz", and not an IPv4 address.
base::Status ValidStationName(std::string_view name);
// The station's verdict on a Set: the first Control/Response block (5/4) with at least three
// data bytes decides; its third byte is the block error.
base::Status SetResult(const std::vector<Block>& blocks);
// The IP parameter block (1/2): address, mask and gateway, qualifier 1 when permanent.
Block IpBlock(const Ipv4& ip, const Ipv4& mask, const Ipv4& gateway, bool permanent);
// The text of a DCP block error ("ok", "resource error", ...), "block error N" without one.
std::string DcpErrorText(std::uint8_t code);
// A dotted IPv4 address; nothing for any other text.
std::optional<Ipv4> ParseIpv4(std::string_view text);

}  // namespace tarveloquin::protocols::profinet
