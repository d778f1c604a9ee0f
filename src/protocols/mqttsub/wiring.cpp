#include "protocols/mqttsub/wiring.hpp"

#include <set>

#include "base/text.hpp"
#include "routing/payload.hpp"

namespace tarveloquin::protocols::mqttsub {

std::string TopicName(std::string_view name) { return routing::Sanitize(name); }

Wiring WiringOf(const project::Project& project, const project::Device& device,
                std::string_view prefix) {
  Wiring w;
  if (device.writeDevices.empty()) return w;
  const std::set<std::string, std::less<>> wired(device.writeDevices.begin(),
                                                 device.writeDevices.end());
  std::map<std::string_view, const project::Device*, std::less<>> byId;
  for (const project::Device& d : project.devices) byId.try_emplace(d.id, &d);
  for (const project::Tag& t : project.tags) {
    if (!t.enabled || !wired.contains(t.source.deviceId)) continue;
    auto it = byId.find(t.source.deviceId);
    if (it == byId.end()) continue;
    const project::Device& d = *it->second;
    if (t.Writable()) {
      WriteTarget target{.tag = t, .device = d};
      w.writes.insert_or_assign(TopicName(d.name) + "/" + TopicName(t.name), target);
      w.writes.insert_or_assign(d.id + "/" + t.tagId, std::move(target));
    }
    if ((d.protocol == "sequence" || d.protocol == "script") &&
        base::TrimSpace(t.source.path) == "result") {
      w.outcomes.insert_or_assign(t.tagId, std::string(prefix) + TopicName(d.name) + "/outcome");
    }
  }
  return w;
}

}  // namespace tarveloquin::protocols::mqttsub
