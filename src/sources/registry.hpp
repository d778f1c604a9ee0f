// The driver registry. Every protocol folder registers a factory for its protocol ids from its own
// static initialiser, before the program's entry runs (no central table names a driver); sources
// whose values another part of the runtime pushes in are marked event-driven right after. Wrap
// both calls in base::MustRegister: an id is taken once, and a second registration of it stops the
// program at start-up.
//
// When a project starts, BuildAll groups its enabled devices by the entry that serves their
// protocol and calls each entry's factory once. Design validation asks Supported, Protocols and
// AddressingOf; the stale-value watchdog skips EventDriven protocols.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::sources {

// One entry serving `protocols` (one or more ids) with one factory.
base::Status RegisterWith(Factory factory, Addressing addressing,
                          std::vector<std::string> protocols);
// Marks registered ids as event-driven: their values are pushed in and never go stale.
base::Status MarkEventDriven(const std::vector<std::string>& protocols);

// Files the objects a protocol's drivers share within one run (a new one for every run).
using RunService = std::function<void(Services&)>;
// Gives a registered id the run service its drivers find in `Deps::services`.
base::Status AddRunService(std::string_view protocol, RunService add);
// Files the run services of every registered id in `services`, for a new run.
void FileRunServices(Services& services);

// A device with its settings read into the driver's own record.
template <typename Config>
struct Configured {
  project::Device device;
  Config config;
};

// A driver whose device settings are read and checked once, into its own record, before the
// driver is made: a device whose settings do not read fails the build with "device %q: %w".
template <typename Config>
struct DriverKind {
  Addressing addressing = Addressing::kText;
  std::vector<std::string> protocols;
  std::function<base::Result<Config>(const project::Device& device)> parse;
  std::function<base::Result<std::unique_ptr<Driver>>(
      const project::Project& project, std::vector<Configured<Config>> devices, const Deps& deps)>
      make;
};

// The factory of a typed driver: reads every device, then makes the driver.
template <typename Config>
Factory TypedFactory(DriverKind<Config> kind) {
  return [parse = std::move(kind.parse), make = std::move(kind.make)](
             const project::Project& project, const std::vector<project::Device>& devices,
             const Deps& deps) -> base::Result<std::unique_ptr<Driver>> {
    std::vector<Configured<Config>> configured;
    configured.reserve(devices.size());
    for (const project::Device& d : devices) {
      auto config = parse(d);
      if (!config) {
        return base::Fail(base::Wrapf(std::move(config.error()), "device {}", base::Quote(d.name)));
      }
      configured.push_back({d, std::move(*config)});
    }
    return make(project, std::move(configured), deps);
  };
}

template <typename Config>
base::Status RegisterWith(DriverKind<Config> kind) {
  // Refused at start-up rather than when a project first has a device of the kind.
  if (!kind.parse || !kind.make) return base::Fail("a driver registers no factory");
  Addressing addressing = kind.addressing;
  std::vector<std::string> protocols = std::move(kind.protocols);
  return RegisterWith(TypedFactory(std::move(kind)), addressing, std::move(protocols));
}

// Register addressing for an id that was never registered.
Addressing AddressingOf(std::string_view protocol);
bool Supported(std::string_view protocol);
// Every id with a factory, in ascending byte order.
std::vector<std::string> Protocols();
bool EventDriven(std::string_view protocol);

// Builds the drivers of a project: one per entry that serves at least one enabled device, in
// registration order of the entries. Disabled devices are skipped whatever their protocol. An
// enabled device whose protocol has no factory fails the build with "no driver for protocol %q;
// this runtime polls %v" before any factory runs; a factory's error closes the drivers built so far
// and comes back unchanged.
base::Result<std::vector<Built>> BuildAll(const project::Project& project, const Deps& deps);

// For tests: serves `protocols` with `factory` until the guard ends, in place of whatever served
// them.
class TestEntry {
 public:
  TestEntry(Factory factory, Addressing addressing, std::vector<std::string> protocols,
            bool eventDriven = false);
  // Serves the kind's ids with its typed factory.
  template <typename Config>
  explicit TestEntry(const DriverKind<Config>& kind, bool eventDriven = false)
      : TestEntry(TypedFactory(kind), kind.addressing, kind.protocols, eventDriven) {}
  ~TestEntry();
  TestEntry(const TestEntry&) = delete;
  TestEntry& operator=(const TestEntry&) = delete;

 private:
  struct Guards;
  std::unique_ptr<Guards> guards_;
};

// For tests: no driver serves `protocols` until the guard ends, whatever the program registered.
class HiddenForTest {
 public:
  explicit HiddenForTest(const std::vector<std::string>& protocols);
  ~HiddenForTest();
  HiddenForTest(const HiddenForTest&) = delete;
  HiddenForTest& operator=(const HiddenForTest&) = delete;

 private:
  std::vector<std::shared_ptr<void>> guards_;
};

}  // namespace tarveloquin::sources
