// What a driver under test emits, collected so that a test can read it while the driver runs,
// the polled device and tags every driver test builds its project from, and the driver a polled
// kind makes for one such device.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "project/project.hpp"
#include "project/tag.hpp"
#include "sources/driver.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"
#include "tags/value.hpp"

namespace tarveloquin::testing {

struct Emitted {
  std::mutex mu;
  std::vector<tags::Value> values;
  int byHandle = 0;  // values that came with a resolved handle

  sources::Emit Fn() {
    auto byName = [this](tags::Value v) {
      std::lock_guard lock(mu);
      values.push_back(std::move(v));
    };
    return sources::Emit(byName, [this, byName](sources::TagHandle, tags::Value v) {
      {
        std::lock_guard lock(mu);
        ++byHandle;
      }
      byName(std::move(v));
    });
  }

  std::optional<tags::Value> Last(std::string_view tagId) {
    std::lock_guard lock(mu);
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      if (it->tagId == tagId) return *it;
    }
    return std::nullopt;
  }

  // Waits (as WaitUntil does, up to 10 s) until the last value of `tagId` has `quality`.
  bool WaitForQuality(std::string_view tagId, std::string_view quality) {
    return WaitUntil([&] {
      auto v = Last(tagId);
      return v && v->quality == quality;
    });
  }

  std::size_t Count() {
    std::lock_guard lock(mu);
    return values.size();
  }

  // Waits (up to 10 s) until some value of `tagId` from the `from`th on had `quality`: for a state
  // that a quick recovery may already have left by the time the test looks.
  bool WaitForQualitySeen(std::string_view tagId, std::string_view quality, std::size_t from) {
    return WaitUntil([&] {
      std::lock_guard lock(mu);
      for (std::size_t i = from; i < values.size(); ++i) {
        if (values[i].tagId == tagId && values[i].quality == quality) return true;
      }
      return false;
    });
  }
};

// An enabled tag of the device "plc", polled every 100 ms.
inline project::Tag PolledTag(std::string id, std::string path, std::string type) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = "plc";
  t.source.path = std::move(path);
  t.dataType = std::move(type);
  t.pollIntervalMs = 100;
  return t;
}

// The enabled device "plc" of `protocol` that PolledTag's tags belong to: each exchange may take
// `timeoutMs`, a lost link is tried again after 100 ms. A test adds where the device is.
inline project::Device PolledDevice(std::string protocol, std::int64_t timeoutMs) {
  project::Device d;
  d.id = "plc";
  d.name = "plc";
  d.enabled = true;
  d.protocol = std::move(protocol);
  d.limits.timeoutMs = timeoutMs;
  d.limits.reconnectIntervalMs = 100;
  return d;
}

// PolledDevice at 127.0.0.1:`port`, where the test's peer listens.
inline project::Device LocalDevice(std::string_view protocol, std::int64_t port,
                                   std::int64_t timeoutMs) {
  project::Device d = PolledDevice(std::string(protocol), timeoutMs);
  d.host = "127.0.0.1";
  d.port = port;
  return d;
}

// The driver `kind` makes for `devices` over `project`'s tags, as the registry makes it: each
// device's settings read by the kind, then the driver; fails as either fails.
template <typename Config>
base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    sources::DriverKind<Config> kind, const project::Project& project,
    const std::vector<project::Device>& devices, const sources::Deps& deps = {}) {
  return sources::TypedFactory(std::move(kind))(project, devices, deps);
}

// The driver a polled kind makes for its one device `d`.
template <typename Config, typename Address>
base::Result<std::unique_ptr<sources::Driver>> NewPolledDriver(
    sources::PolledKind<Config, Address> kind, const project::Project& project,
    const project::Device& d) {
  return NewDriver(sources::AsDriverKind(std::move(kind)), project, {d});
}

// A connection test of device `deviceId` that asks the device's own request: a first test makes
// the link (a handshake that answers for the device when the test made it), the second asks on
// that link. Fails as either test fails.
inline base::Result<sources::Probed> ProbeOnItsLink(sources::Driver& driver,
                                                    std::string_view deviceId,
                                                    base::Duration within) {
  sources::Tester* tester = sources::TesterOf(driver);
  if (tester == nullptr) return base::Fail("the driver has no connection test");
  if (auto made = tester->Probe(base::Context().WithTimeout(within), deviceId); !made) return made;
  return tester->Probe(base::Context().WithTimeout(within), deviceId);
}

}  // namespace tarveloquin::testing
