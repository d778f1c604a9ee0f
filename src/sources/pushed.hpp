// The generic pushed driver: one listener per device, bound with back-off, its samples matched to
// tags by key, new tags taken in when a sample names one, silent keys reported STALE. And the
// hybrid driver that joins a polled and a pushed driver over the same devices. A protocol whose
// values arrive by themselves describes itself with a PushedSpec and registers it with
// RegisterPushed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "project/project.hpp"
#include "sources/driver.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::sources {

// The operations of a pushed protocol whose devices read into `Config`. bind and key are required.
template <typename Config>
struct PushedSpec {
  std::string name;  // the first word of its log lines
  // Called each time the device starts listening, with its configured tags.
  std::function<base::Result<std::unique_ptr<Listener>>(const Configured<Config>&,
                                                        const std::vector<project::Tag>&)>
      bind;
  std::function<base::Result<std::string>(const project::Tag&)> key;  // once per tag
  // The link shown in the device's status; once per device, when the driver is built.
  std::function<std::string(const Configured<Config>&)> link;
  // The device's silence limit; 0 or less means the default. May be empty.
  std::function<base::Duration(const Configured<Config>&)> silence;
  // Whether the device's peer takes connections now (a broker's address), looked at during the
  // back-off so a peer back within the reconnect interval is reached at once (PauseAfterFailure
  // of held.hpp). May be empty: the back-off is waited out.
  std::function<bool(const Configured<Config>&, const base::Context&)> takesConnections;
  bool noWatchdog = false;
};

// A pushed protocol's registry entry. Tags are addressed by text.
template <typename Config>
struct PushedKind {
  std::vector<std::string> protocols;
  // Reads and checks a device's settings, once per device and run.
  std::function<base::Result<Config>(const project::Device&)> parse;
  PushedSpec<Config> spec;
  // Its values are pushed in by another part of the runtime and never go stale.
  bool eventDriven = false;
};

namespace detail {

struct PushedOps {
  std::string name;
  std::function<base::Result<std::string>(const project::Tag&)> key;
  bool noWatchdog = false;
};

// One device with its operations bound to its settings.
struct PushedDevice {
  project::Device device;
  std::function<base::Result<std::unique_ptr<Listener>>(const std::vector<project::Tag>&)> bind;
  std::string link;
  base::Duration silence{};                                    // 0 or less: the default
  std::function<bool(const base::Context&)> takesConnections;  // may be empty
};

base::Result<std::unique_ptr<Driver>> NewPushed(PushedOps ops, const project::Project& project,
                                                std::vector<PushedDevice> devices,
                                                const Deps& deps);
std::unique_ptr<Driver> NewHybrid(std::unique_ptr<Driver> polled, std::unique_ptr<Driver> pushed);

template <typename Config>
std::vector<PushedDevice> BindDevices(const PushedSpec<Config>& spec,
                                      const std::vector<Configured<Config>>& devices) {
  std::vector<PushedDevice> out;
  out.reserve(devices.size());
  for (const Configured<Config>& d : devices) {
    auto shared = std::make_shared<const Configured<Config>>(d);
    out.push_back(PushedDevice{
        .device = shared->device,
        .bind = [bind = spec.bind,
                 shared](const std::vector<project::Tag>& tags) { return bind(*shared, tags); },
        .link = spec.link ? spec.link(*shared) : std::string(),
        .silence = spec.silence ? spec.silence(*shared) : base::Duration{},
        .takesConnections = spec.takesConnections
                                ? std::function<bool(const base::Context&)>(
                                      [look = spec.takesConnections, shared](
                                          const base::Context& ctx) { return look(*shared, ctx); })
                                : nullptr,
    });
  }
  return out;
}

}  // namespace detail

// Builds the driver for `devices` over the project's enabled, non-calculated tags. A tag the
// spec cannot form a key for fails the build with "device %q tag %q: <cause>".
template <typename Config>
base::Result<std::unique_ptr<Driver>> NewPushed(const PushedSpec<Config>& spec,
                                                const project::Project& project,
                                                const std::vector<Configured<Config>>& devices,
                                                const Deps& deps) {
  return detail::NewPushed({.name = spec.name, .key = spec.key, .noWatchdog = spec.noWatchdog},
                           project, detail::BindDevices(spec, devices), deps);
}

// A polled and a pushed driver over the same devices (the pushed half without a silence watch).
// Its status is the polled one with the pushed samples added to the successes, the later of the
// two last-success times, and the pushed error where polling has none. It accepts no writes.
template <typename Config, typename Address>
base::Result<std::unique_ptr<Driver>> NewHybrid(const PolledSpec<Config, Address>& polled,
                                                const PushedSpec<Config>& pushed,
                                                const project::Project& project,
                                                const std::vector<Configured<Config>>& devices,
                                                const Deps& deps) {
  auto p = NewPolled(polled, project, devices, deps);
  if (!p) return std::unexpected(p.error());
  PushedSpec<Config> quiet = pushed;
  quiet.noWatchdog = true;
  auto q = NewPushed(quiet, project, devices, deps);
  if (!q) {
    (*p)->Close();
    return std::unexpected(q.error());
  }
  return detail::NewHybrid(std::move(*p), std::move(*q));
}

// Registers a pushed protocol: one entry for its ids, text addressing, the generic pushed driver;
// marked event-driven when the kind says so.
template <typename Config>
DriverKind<Config> AsDriverKind(PushedKind<Config> kind) {
  DriverKind<Config> driver;
  driver.addressing = Addressing::kText;
  driver.protocols = std::move(kind.protocols);
  driver.parse = std::move(kind.parse);
  driver.make = [spec = std::move(kind.spec)](
                    const project::Project& project, std::vector<Configured<Config>> devices,
                    const Deps& deps) { return NewPushed(spec, project, devices, deps); };
  return driver;
}

template <typename Config>
base::Status RegisterPushed(PushedKind<Config> kind) {
  if (!kind.spec.bind || !kind.spec.key) {
    return base::Failf("pushed driver {} lacks bind or key", base::Quote(kind.spec.name));
  }
  std::vector<std::string> ids = kind.protocols;
  const bool eventDriven = kind.eventDriven;
  if (auto st = RegisterWith(AsDriverKind(std::move(kind))); !st) return st;
  return eventDriven ? MarkEventDriven(ids) : base::Status{};
}

}  // namespace tarveloquin::sources
