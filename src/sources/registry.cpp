#include "sources/registry.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "base/registry.hpp"
#include "base/text.hpp"

namespace tarveloquin::sources {
namespace {

struct Entry {
  std::uint64_t seq = 0;  // registration order
  std::vector<std::string> protocols;
  Factory factory;
  Addressing addressing = Addressing::kRegister;
};

// What the table holds per protocol id: the entry serving it.
struct Slot {
  std::shared_ptr<const Entry> entry;
  bool eventDriven = false;
  RunService runService;
};

base::Registry<Slot>& Table() {
  static base::Registry<Slot> table("protocol");
  return table;
}

std::shared_ptr<const Entry> NewEntry(Factory factory, Addressing addressing,
                                      std::vector<std::string> protocols) {
  static std::atomic<std::uint64_t> nextSeq{0};
  auto e = std::make_shared<Entry>();
  e->seq = nextSeq++;
  e->protocols = std::move(protocols);
  e->factory = std::move(factory);
  e->addressing = addressing;
  return e;
}

}  // namespace

bool Writes(Driver& driver) {
  auto* w = dynamic_cast<Writer*>(&driver);
  return w != nullptr && w->CanWrite();
}

Tester* TesterOf(Driver& driver) { return dynamic_cast<Tester*>(&driver); }

base::Status RegisterWith(Factory factory, Addressing addressing,
                          std::vector<std::string> protocols) {
  if (!factory) return base::Fail("a driver registers no factory");
  if (protocols.empty()) return base::Fail("a driver registers no protocol id");
  // A refused entry registers none of its ids.
  for (const std::string& id : protocols) {
    if (Table().Contains(id))
      return base::Failf("protocol {} is registered twice", base::Quote(id));
  }
  auto entry = NewEntry(std::move(factory), addressing, std::move(protocols));
  for (const std::string& id : entry->protocols) {
    if (auto st = Table().Add(id, Slot{entry}); !st) return st;
  }
  return {};
}

base::Status MarkEventDriven(const std::vector<std::string>& protocols) {
  for (const std::string& id : protocols) {
    if (auto st = Table().Modify(id, [](Slot& s) { s.eventDriven = true; }); !st) return st;
  }
  return {};
}

base::Status AddRunService(std::string_view protocol, RunService add) {
  if (!add) return base::Failf("protocol {} registers no run service", base::Quote(protocol));
  return Table().Modify(protocol, [&](Slot& s) { s.runService = std::move(add); });
}

void FileRunServices(Services& services) {
  for (const std::string& id : Table().Names()) {
    auto slot = Table().Find(id);
    if (slot && slot->runService) slot->runService(services);
  }
}

Addressing AddressingOf(std::string_view protocol) {
  auto slot = Table().Find(protocol);
  return slot ? slot->entry->addressing : Addressing::kRegister;
}

bool Supported(std::string_view protocol) { return Table().Contains(protocol); }

std::vector<std::string> Protocols() { return Table().Names(); }

bool EventDriven(std::string_view protocol) {
  auto slot = Table().Find(protocol);
  return slot && slot->eventDriven;
}

base::Result<std::vector<Built>> BuildAll(const project::Project& project, const Deps& deps) {
  // One consistent view of the table for the whole build.
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> served;
  std::vector<std::string> ids;
  for (auto& [id, slot] : Table().Entries()) {
    ids.push_back(id);
    served.emplace(id, slot.entry);
  }

  // Enabled devices by protocol id, in project order.
  std::map<std::string, std::vector<const project::Device*>, std::less<>> byProtocol;
  for (const project::Device& d : project.devices) {
    if (!d.enabled) continue;
    if (!served.contains(d.protocol)) {
      return base::Failf("no driver for protocol {}; this runtime polls [{}]",
                         base::Quote(d.protocol), fmt::join(ids, " "));
    }
    byProtocol[d.protocol].push_back(&d);
  }

  // Each entry receives the devices of its ids, id after id in the entry's own order.
  std::map<std::uint64_t, std::pair<const Entry*, std::vector<project::Device>>> byEntry;
  for (const auto& [id, devices] : byProtocol) {
    const Entry* e = served.find(id)->second.get();
    byEntry[e->seq].first = e;
  }
  for (auto& [seq, group] : byEntry) {
    for (const std::string& id : group.first->protocols) {
      auto it = byProtocol.find(id);
      if (it == byProtocol.end()) continue;
      for (const project::Device* d : it->second) group.second.push_back(*d);
    }
  }

  std::vector<Built> built;
  for (auto& [seq, group] : byEntry) {
    auto driver = group.first->factory(project, group.second, deps);
    if (!driver) {
      for (Built& b : built) b.driver->Close();
      return base::Fail(std::move(driver.error()));
    }
    built.push_back(Built{std::move(*driver), group.first->protocols});
  }
  return built;
}

// The replaced slots, each put back when its guard goes. They are held type-erased: a member of
// this file's local types would give a class of the header a member of an anonymous namespace.
struct TestEntry::Guards {
  std::vector<std::shared_ptr<void>> replaced;
};

TestEntry::TestEntry(Factory factory, Addressing addressing, std::vector<std::string> protocols,
                     bool eventDriven)
    : guards_(std::make_unique<Guards>()) {
  auto entry = NewEntry(std::move(factory), addressing, std::move(protocols));
  for (const std::string& id : entry->protocols) {
    guards_->replaced.push_back(std::make_shared<base::Registry<Slot>::Replacement>(
        Table().Replace(id, Slot{entry, eventDriven})));
  }
}

TestEntry::~TestEntry() = default;

HiddenForTest::HiddenForTest(const std::vector<std::string>& protocols) {
  for (const std::string& id : protocols) {
    guards_.push_back(std::make_shared<base::Registry<Slot>::Replacement>(Table().Hide(id)));
  }
}

HiddenForTest::~HiddenForTest() = default;

}  // namespace tarveloquin::sources
