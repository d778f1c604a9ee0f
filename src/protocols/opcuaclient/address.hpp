// Tag addresses of the "opcua-client" kind (a node id in text, such as ns=2;s=Pump.Speed) and its
// endpoint URL: the kind and its description share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "project/tag.hpp"
#include "protocols/uastack/types.hpp"

namespace tarveloquin::protocols::opcuaclient {

inline constexpr std::string_view kProtocol = "opcua-client";
inline constexpr std::int64_t kDefaultPort = 4840;

// "opc.tcp://host:port/path": the path trimmed and given a leading "/", an IPv6 host bracketed.
std::string EndpointURL(std::string_view host, std::int64_t port, std::string_view path);

// The node id a tag's source path names: an optional "ns=<index>;" and one of "i=<number>",
// "s=<text>", "g=<GUID>" or "b=<Base64>", blanks around it ignored. The one definition of the
// syntax: the kind parses every tag with it and design validation checks addresses with it.
base::Result<uastack::NodeId> ParseAddress(std::string_view text);
inline base::Result<uastack::NodeId> ParseTagAddress(const project::Tag& tag) {
  return ParseAddress(tag.source.path);
}

}  // namespace tarveloquin::protocols::opcuaclient
