#include "protocols/sparkplug/address.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::sparkplug {

std::string Ref::Key() const { return fmt::format("{}/{}/{}/{}", group, node, device, metric); }

base::Result<Ref> ParseRef(std::string_view address) {
  std::vector<std::string> pieces;
  std::string_view rest = base::TrimSpace(address);
  for (;;) {
    const auto slash = rest.find('/');
    pieces.emplace_back(base::TrimSpace(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() < 3) {
    return base::Failf(
        "sparkplug: {} is not group/node/device/metric (device empty for a node metric), e.g. "
        "Plant/Edge1/Pump/Speed",
        base::Quote(address));
  }
  Ref ref{.group = pieces[0], .node = pieces[1]};
  if (pieces.size() == 3) {
    ref.metric = pieces[2];
  } else {
    ref.device = pieces[2];
    for (std::size_t i = 3; i < pieces.size(); ++i) {
      if (i > 3) ref.metric += '/';
      ref.metric += pieces[i];
    }
  }
  if (ref.group.empty() || ref.node.empty() || ref.metric.empty()) {
    return base::Failf("sparkplug: {} needs a group, an edge node and a metric name",
                       base::Quote(address));
  }
  for (const std::string* piece : {&ref.group, &ref.node, &ref.device}) {
    if (piece->find_first_of("+#") != std::string::npos) {
      return base::Failf("sparkplug: {}: a tag is one metric; + and # are MQTT wildcards",
                         base::Quote(address));
    }
  }
  return ref;
}

}  // namespace tarveloquin::protocols::sparkplug
