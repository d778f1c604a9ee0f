// The HART-IP kind table: each fault of a server and its field device, through the client and
// the driver, with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <chrono>

#include "protocols/hartip/driver.hpp"
#include "protocols/hartip/test_device.hpp"
#include "protocols/hartip/test_peer.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

using sources::Heard;

TEST(HartIpKinds, EachFaultTellsItsKind) {
  testpeer::FieldDevice device;
  std::atomic<bool> deviceSilent{false};
  testpeer::Server server([&](const Frame& f) -> Bytes {
    if (deviceSilent.load()) return {};
    return device.Answer(f);
  });
  project::Project project;
  const project::Tag tag = tarveloquin::testing::PolledTag("pv", "pv", "float32");
  project.tags = {tag};
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, server.Port(), 400);
  std::vector<sources::Configured<DeviceSettings>> devices = {{d, SettingsOf(d).value()}};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                   sources::Deps{});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto status = [&](std::optional<Bytes> s, int delayMs) {
    return [&device, s, delayMs] {
      std::lock_guard lock(device.mu);
      device.statusOverride = s;
      device.delayMs = delayMs;
    };
  };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", status(std::nullopt, 0), Heard::kAnswered, tags::kGood},
          {"command not implemented", status(Bytes{64, 0}, 0), Heard::kAnswered, tags::kBad},
          {"answers again", status(std::nullopt, 0), Heard::kAnswered, tags::kGood},
          {"field device silent", [&] { deviceSilent = true; }, Heard::kSilent, tags::kTimeout},
          {"answers again after", [&] { deviceSilent = false; }, Heard::kAnswered, tags::kGood},
          {"server too slow", status(std::nullopt, 1500), Heard::kLinkDown, tags::kDisconnected},
      },
      std::chrono::seconds(4));
  status(std::nullopt, 0)();
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
