#include "sources/read_once.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/uuid.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "sources/answered.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::sources {
namespace {

// How often the wait looks at the device's state (a driver tells no one when it changes) and at
// a stop of the caller's context without a deadline.
constexpr auto kLookEvery = std::chrono::milliseconds(20);

// The first value of each tag, filled from the driver's tasks.
struct Firsts {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, tags::Value, std::less<>> byTag;  // guarded by mu
};

bool LinkSettled(std::string_view state) {
  return state == device::kStateConnected || state == device::kStateError;
}

device::Status StatusOf(const std::vector<Built>& built, std::string_view deviceId) {
  for (const Built& b : built) {
    for (device::Status& s : b.driver->Status()) {
      if (s.deviceId == deviceId) return std::move(s);
    }
  }
  return {};
}

}  // namespace

base::Result<ReadOnceResult> ReadOnce(const base::Context& ctx, project::Device device,
                                      std::vector<project::Tag> tags, const Deps& deps) {
  project::Project p;
  device.enabled = true;
  if (device.id.empty()) device.id = base::NewUuid();
  const std::string deviceId = device.id;
  p.devices.push_back(std::move(device));
  for (project::Tag& t : tags) {
    t.enabled = true;
    // Read from the device like any tag: a calculated tag would get no value.
    t.expression = base::SharedText();
    t.source.deviceId = deviceId;
    p.tags.push_back(std::move(t));
  }
  // Tags without an identifier get one here; the values are matched back by it.
  project::Normalize(p);

  auto built = BuildAll(p, deps);
  if (!built) return base::Fail(std::move(built.error()));

  // A driver that tests is not started: the test connects and makes its own requests, one per
  // tag (or, without tags, the protocol's request that needs none), and nothing else is sent.
  for (Built& b : *built) {
    Tester* tester = TesterOf(*b.driver);
    if (tester == nullptr || !tester->Tests(deviceId)) continue;
    ReadOnceResult result;
    if (p.tags.empty()) {
      result.probe = tester->Probe(ctx, deviceId);
    } else {
      for (TestReading& r : TestReadAnswers(*tester, ctx, deviceId, p.tags)) {
        result.values.emplace_back(std::move(r.value));
        result.answered.push_back(r.Answered());
      }
    }
    result.status = StatusOf(*built, deviceId);
    for (Built& c : *built) c.driver->Close();
    return result;
  }

  auto firsts = std::make_shared<Firsts>();
  Emit emit([firsts](tags::Value v) {
    {
      std::lock_guard lock(firsts->mu);
      if (firsts->byTag.contains(v.tagId)) return;
      std::string id = v.tagId;
      firsts->byTag.emplace(std::move(id), std::move(v));
    }
    firsts->changed.notify_all();
  });

  base::CancelSource run(ctx);
  for (Built& b : *built) b.driver->Start(run.Get(), emit);

  const std::size_t wanted = p.tags.size();
  device::Status status;
  {
    std::unique_lock lock(firsts->mu);
    while (!ctx.Done()) {
      if (wanted > 0) {
        // Tags that share an identifier are answered by the same value.
        std::size_t have = 0;
        for (const project::Tag& t : p.tags) have += firsts->byTag.contains(t.tagId) ? 1 : 0;
        if (have == wanted) break;
      } else {
        lock.unlock();
        status = StatusOf(*built, deviceId);
        lock.lock();
        if (LinkSettled(status.state)) break;
      }
      firsts->changed.wait_until(lock, base::DeadlineOf(ctx, kLookEvery));
    }
  }
  status = StatusOf(*built, deviceId);
  run.Cancel();
  for (Built& b : *built) b.driver->Close();

  ReadOnceResult result;
  result.status = std::move(status);
  std::lock_guard lock(firsts->mu);
  for (const project::Tag& t : p.tags) {
    auto it = firsts->byTag.find(t.tagId);
    result.values.push_back(it != firsts->byTag.end() ? std::optional(it->second) : std::nullopt);
    result.answered.push_back(it != firsts->byTag.end() &&
                              HeardByQuality(it->second) == Heard::kAnswered);
  }
  return result;
}

}  // namespace tarveloquin::sources
