#include "protocols/rawlink/rawlink.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "protocols/rawlink/mem.hpp"
#include "protocols/rawlink/packet_link.hpp"

namespace tarveloquin::protocols::rawlink {
namespace {

struct SegmentRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MemSwitch>, std::less<>> byName;
};

SegmentRegistry& Segments() {
  static SegmentRegistry* registry = new SegmentRegistry;  // never destroyed: used at exit
  return *registry;
}

}  // namespace

base::Error NoFrameError() {
  return base::Error::Wrap("rawlink: no frame arrived in time",
                           base::Error("no frame arrived in time", &base::kTimeout), &kNoFrame);
}

base::Error ClosedError() { return base::Error("rawlink: link closed", &base::kLostConnection); }

std::string MacString(std::span<const std::uint8_t> mac) {
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", mac[i]);
  }
  return out;
}

base::Result<std::shared_ptr<Link>> Open(std::string_view name) {
  std::shared_ptr<MemSwitch> sw;
  {
    SegmentRegistry& registry = Segments();
    std::lock_guard lock(registry.mu);
    if (auto it = registry.byName.find(name); it != registry.byName.end()) sw = it->second;
  }
  if (sw) {
    auto link = sw->Attach();
    std::lock_guard lock(sw->mu_);
    sw->opened_.push_back(link);
    return std::shared_ptr<Link>(std::move(link));
  }
  auto link = OpenPacketLink(name);
  if (!link) return base::Fail(base::Wrapf(link.error(), "rawlink: opening {}", name));
  return std::shared_ptr<Link>(std::move(*link));
}

TestSegment::TestSegment(std::string name, base::Clock& clock)
    : name_(std::move(name)), sw_(std::make_shared<MemSwitch>(clock)) {
  SegmentRegistry& registry = Segments();
  std::lock_guard lock(registry.mu);
  registry.byName[name_] = sw_;
}

TestSegment::~TestSegment() {
  SegmentRegistry& registry = Segments();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.byName.find(name_); it != registry.byName.end() && it->second == sw_) {
    registry.byName.erase(it);
  }
}

}  // namespace tarveloquin::protocols::rawlink
