// A "sparkplug" tag's address, read by the source and checked by the description.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::sparkplug {

inline constexpr std::string_view kProtocol = "sparkplug";

// A tag's address: the group, the edge node, the device (empty for a metric of the node itself)
// and the metric name.
struct Ref {
  std::string group;
  std::string node;
  std::string device;
  std::string metric;

  // The four joined with "/": a node metric's key has two slashes in a row (Plant/Edge1//Speed).
  std::string Key() const;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// Reads "group/node/device/metric" or "group/node/metric" (a node metric); pieces are trimmed,
// and a metric name may hold slashes (Plant/Edge1//Motor/Speed names the node's Motor/Speed).
base::Result<Ref> ParseRef(std::string_view address);

}  // namespace tarveloquin::protocols::sparkplug
