// Fixtures of the value path's tests and benchmarks (a polled value from the driver's emit through
// the engine and the router to a destination): a destination that keeps nothing, a driver that
// keeps what the engine hands it, and the projects they run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/registry.hpp"
#include "base/json.hpp"
#include "project/project.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::testing {

// Takes every message and keeps none.
class DiscardDestination : public adapter::Destination {
 public:
  void Close() override {}
  void Start(const base::Context&) override {}
  base::Status Send(const base::Context&, const adapter::Message&) override { return {}; }
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
};

// The destination type `name`, every destination of it a DiscardDestination (for
// adapter::ReplaceForTest).
inline adapter::Registration DiscardKind(std::string name) {
  adapter::Registration r;
  r.descriptor.name = std::move(name);
  r.descriptor.model = "message";
  r.factory = [](const base::Json&,
                 const adapter::Deps&) -> base::Result<std::unique_ptr<adapter::Destination>> {
    return std::make_unique<DiscardDestination>();
  };
  return r;
}

// What the engine handed the driver when it built and started it.
struct HeldEmit {
  std::mutex mu;
  sources::Emit emit;
  sources::Resolver resolve;

  sources::Emit Emit() {
    std::lock_guard lock(mu);
    return emit;
  }
  sources::TagHandle Resolve(std::string_view tagId) {
    std::lock_guard lock(mu);
    return resolve(tagId);
  }
};

// The driver of the protocol `protocol` for as long as the entry lives: it publishes nothing of
// its own and keeps the engine's emit and resolver in `held`, for the caller to emit through.
inline sources::TestEntry HoldingDriverEntry(std::shared_ptr<HeldEmit> held, std::string protocol) {
  class HoldingDriver : public sources::Driver {
   public:
    explicit HoldingDriver(std::shared_ptr<HeldEmit> held) : held_(std::move(held)) {}
    void Close() override {}
    void Start(const base::Context&, sources::Emit emit) override {
      std::lock_guard lock(held_->mu);
      held_->emit = std::move(emit);
    }
    std::vector<device::Status> Status() override { return {}; }

   private:
    std::shared_ptr<HeldEmit> held_;
  };
  return sources::TestEntry(
      [held = std::move(held)](
          const project::Project&, const std::vector<project::Device>&,
          const sources::Deps& deps) -> base::Result<std::unique_ptr<sources::Driver>> {
        {
          std::lock_guard lock(held->mu);
          held->resolve = deps.resolve;
        }
        return std::make_unique<HoldingDriver>(held);
      },
      sources::Addressing::kText, {std::move(protocol)});
}

// One destination "broker" of the type `destinationType` and one on-change route "r1" of every
// tag to it, single values.
inline void RouteEveryTag(project::Project& p, const std::string& destinationType) {
  project::Destination out;
  out.id = "broker";
  out.name = "Broker";
  out.type = destinationType;
  out.enabled = true;
  out.config = base::Json::object();
  p.destinations.push_back(out);
  project::Route r;
  r.id = "r1";
  r.name = "All";
  r.enabled = true;
  r.destinationId = out.id;
  r.selector.all = true;
  r.publishMode = "on-change";
  r.payloadMode = "individual";
  p.routes.push_back(r);
}

// One device, one tag, and `routes` on-change routes "route-1", "route-2", … of every tag with the
// default topic to the destination "broker", which the project does not hold: the router's own
// rig.
inline project::Project OneTagProject(int routes) {
  project::Project p;
  p.name = "Plant";
  project::Device d;
  d.id = "3f2a9c1e-4b7d-4e0a-9c1f-000000000001";
  d.name = "Press 2";
  p.devices = {d};
  project::Tag t;
  t.tagId = "3f2a9c1e-4b7d-4e0a-9c1f-100000000001";
  t.name = "Temperature";
  t.enabled = true;
  t.source.deviceId = d.id;
  t.unit = "degC";
  p.tags = {t};
  for (int i = 1; i <= routes; ++i) {
    project::Route r;
    r.id = "route-" + std::to_string(i);
    r.name = r.id;
    r.enabled = true;
    r.destinationId = "broker";
    r.selector.all = true;
    r.publishMode = "on-change";
    r.periodMs = 10000;
    r.heartbeatMs = 60000;
    r.deadband.type = "none";
    r.payloadMode = "individual";
    p.routes.push_back(r);
  }
  return p;
}

}  // namespace tarveloquin::testing
