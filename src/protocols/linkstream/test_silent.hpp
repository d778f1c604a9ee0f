// The rig of the serial drivers' tests of a device that never answers beside a live one on one
// line: the live device's tag is polled alone, then beside the silent device, each time on a
// fresh pseudo terminal with a fresh peer; the live tag's good readings are counted in a window
// that starts once the silent device's back-off has reached its maximum and spans two of its
// tries. The times are the form's defaults scaled down together (a time-out of 3 s and a back-off
// of 60 s at most become 100 ms and 2 s), so the ratio is the one the defaults give.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "project/project.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "protocols/linkstream/test_station.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::linkstream {

struct SilentNeighbour {
  // The live device "plc" on the line (its port is set here), with its time-out; the silent one
  // is a copy of it named "quiet" at `silentUnit`.
  project::Device live;
  std::int64_t silentUnit = 0;
  std::string address;   // the tag's address on either device
  std::string dataType;  // and its data type
  double liveValue = 0;  // what the live tag reads
  // Starts the peer of a run on the pseudo terminal and keeps it until the result is dropped.
  std::function<std::shared_ptr<void>(const TestPty&)> peer;
  std::chrono::milliseconds tagInterval{50};
  std::chrono::milliseconds reconnect{250};  // the back-off doubles from here
  std::chrono::milliseconds mostBackoff{2000};
  std::chrono::milliseconds windowFrom{4000};  // from the start
  std::chrono::milliseconds window{4200};
};

struct LiveShare {
  int alone = 0;   // good readings of the live tag in the window, alone on the line
  int beside = 0;  // and beside the silent device
};

template <typename Config>
int LiveReadings(const sources::DriverKind<Config>& kind, const SilentNeighbour& c, bool silent) {
  using Steady = std::chrono::steady_clock;
  TestPty pty;
  EXPECT_TRUE(pty.Ready());
  const std::shared_ptr<void> peer = c.peer(pty);
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("live", c.address, c.dataType),
                  tarveloquin::testing::PolledTag("silent", c.address, c.dataType)};
  for (auto& t : project.tags) t.pollIntervalMs = c.tagInterval.count();
  project.tags[1].source.deviceId = "quiet";
  project::Device d = c.live;
  d.serialPort = pty.Path();
  d.limits.reconnectIntervalMs = c.reconnect.count();
  d.limits.maxBackoffMs = c.mostBackoff.count();
  auto line = TwoStationsOnOneLine(d, "quiet", c.silentUnit);
  if (!silent) {
    line.devices.pop_back();
    project.tags.pop_back();
  }
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(kind, project, line.devices, line.deps);
  EXPECT_TRUE(driver.has_value()) << driver.error().Message();
  if (!driver) return 0;
  const auto start = Steady::now();
  (*driver)->Start(base::Context(), emitted.Fn());
  // Sleeping spans the measurement; it synchronises nothing.
  std::this_thread::sleep_until(start + c.windowFrom);
  const int before = GoodCount(emitted, "live");
  std::this_thread::sleep_until(start + c.windowFrom + c.window);
  const int readings = GoodCount(emitted, "live") - before;
  (*driver)->Close();
  ExpectOnlyRightValues(emitted, {{"live", c.liveValue}});
  if (silent) {
    EXPECT_EQ(GoodCount(emitted, "silent"), 0);
  }
  return readings;
}

// The live device keeps at least 0.9 of its readings alone beside the silent one.
template <typename Config>
LiveShare ExpectLiveKeepsItsRate(const sources::DriverKind<Config>& kind,
                                 const SilentNeighbour& c) {
  LiveShare share{.alone = LiveReadings(kind, c, false), .beside = LiveReadings(kind, c, true)};
  std::cout << "live readings: " << share.alone << " alone, " << share.beside
            << " beside a silent device\n";
  EXPECT_GE(share.alone, 20);
  EXPECT_GE(share.beside * 10, share.alone * 9)
      << share.beside << " good readings beside a silent device, " << share.alone << " alone";
  return share;
}

}  // namespace tarveloquin::protocols::linkstream
