// The Modbus source against a device that ends links (testdata/raw_modbus_device.py), beside a
// fault-free twin in the same source, on the real clock: what one link-ending register costs the
// other tags, and what a device that ends every link after one answer costs each tag.
// TV_MODBUS_RATE_WINDOW_SEC lengthens the measured window (6 s by default) for a longer run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/modbus/fake_device.hpp"
#include "protocols/modbus/source.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {
namespace link_faults {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kTags = 8;

std::string RawDeviceScript() {
  return (tarveloquin::testing::SourceDir() / "src/protocols/modbus/testdata/raw_modbus_device.py")
      .string();
}

base::Duration Window() {
  const char* text = std::getenv("TV_MODBUS_RATE_WINDOW_SEC");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 6);
}

struct RawDevice {
  explicit RawDevice(std::vector<std::string> options) : process(Argv(std::move(options))) {
    auto line = process.ReadLine();
    if (line && line->starts_with("port ")) port = std::stoi(line->substr(5));
  }
  static std::vector<std::string> Argv(std::vector<std::string> options) {
    std::vector<std::string> argv{tarveloquin::testing::kPython, RawDeviceScript()};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  int Connections() {
    if (!process.WriteLine("connections")) return -1;
    auto line = process.ReadLine();
    return line && line->starts_with("connections ") ? std::stoi(line->substr(12)) : -1;
  }
  tarveloquin::testing::PeerProcess process;
  int port = 0;
};

// Eight holding registers 0..7 of `device`, each its own tag, polled every `every` ms.
void AddTags(project::Project& project, const std::string& device, std::int64_t every = 100) {
  for (int address = 0; address < kTags; ++address) {
    project::Tag t;
    t.tagId = device + "-h" + std::to_string(address);
    t.name = t.tagId;
    t.enabled = true;
    t.source = {.deviceId = device, .registerType = "holding", .address = address, .quantity = 1};
    t.dataType = "uint16";
    t.pollIntervalMs = every;
    project.tags.push_back(t);
  }
}

struct Measured {
  std::map<std::string, int> good;  // GOOD values per tag in the window
  std::map<std::string, int> bad;   // values of any other quality per tag in the window
  std::vector<std::string> logs;
};

// Runs the project's source for `settle`, then counts GOOD values over `window`.
Measured Measure(const project::Project& project, base::Duration window,
                 base::Duration settle = std::chrono::seconds(1)) {
  std::mutex mu;
  Measured run;
  bool counting = false;
  Manager manager;
  auto source = NewSource(manager, project, [&](std::string_view level, std::string_view msg) {
    std::lock_guard lock(mu);
    run.logs.push_back(std::string(level) + " " + std::string(msg));
  });
  source->Start({}, [&](tags::Value v) {
    std::lock_guard lock(mu);
    if (counting) ++(v.quality == tags::kGood ? run.good : run.bad)[v.tagId];
  });
  std::this_thread::sleep_for(settle);
  {
    std::lock_guard lock(mu);
    counting = true;
  }
  std::this_thread::sleep_for(window);
  {
    std::lock_guard lock(mu);
    counting = false;
  }
  source->Close();
  return run;
}

// One register that ends the link when read, on the block path and one tag per request: the
// other seven tags of its device keep at least 0.9 of the twin's rate, and the log names it.
TEST(SourceLinkPeer, ARegisterThatEndsTheLinkCostsTheOtherTagsNothing) {
  for (const std::int64_t maxBlockSize : {std::int64_t{100}, std::int64_t{0}}) {
    SCOPED_TRACE(maxBlockSize == 0 ? "one tag per request" : "blocks");
    RawDevice faulty({"--drop", "2"});
    RawDevice twin({});
    ASSERT_GT(faulty.port, 0) << faulty.process.Stderr();
    ASSERT_GT(twin.port, 0) << twin.process.Stderr();
    project::Project project;
    project.devices = {testing::TcpDevice("faulty", faulty.port, 1),
                       testing::TcpDevice("twin", twin.port, 1)};
    for (auto& d : project.devices) {
      d.limits.maxBlockSize = maxBlockSize;
      d.limits.timeoutMs = 1000;
    }
    AddTags(project, "faulty");
    AddTags(project, "twin");
    const Measured run = Measure(project, Window());
    int twinGood = 0;
    for (int a = 0; a < kTags; ++a)
      twinGood += run.good.contains("twin-h" + std::to_string(a))
                      ? run.good.at("twin-h" + std::to_string(a))
                      : 0;
    const double twinRate = twinGood / static_cast<double>(kTags);
    ASSERT_GE(twinRate, 10) << "the twin answers too slowly to measure";
    for (int a = 0; a < kTags; ++a) {
      if (a == 2) continue;
      const std::string id = "faulty-h" + std::to_string(a);
      const int good = run.good.contains(id) ? run.good.at(id) : 0;
      EXPECT_GE(good, 0.9 * twinRate) << id << ": " << good << " against the twin's " << twinRate;
    }
    EXPECT_TRUE(std::ranges::any_of(run.logs, [](const std::string& line) {
      return line.find("faulty-h2") != std::string::npos && line.find("apart") != std::string::npos;
    })) << "no log line names the register";
  }
}

// A device that ends every link after one answer: each tag is read, about as often as the
// others, and the device is dialled at the back-off's pace rather than once a read.
TEST(SourceLinkPeer, ADeviceThatEndsEveryLinkCostsEachTagTheSame) {
  for (const std::int64_t maxBlockSize : {std::int64_t{100}, std::int64_t{0}}) {
    SCOPED_TRACE(maxBlockSize == 0 ? "one tag per request" : "blocks");
    RawDevice device({"--end-after-answer"});
    ASSERT_GT(device.port, 0) << device.process.Stderr();
    project::Project project;
    project.devices = {testing::TcpDevice("ends", device.port, 1)};
    project.devices[0].limits.maxBlockSize = maxBlockSize;
    project.devices[0].limits.timeoutMs = 1000;
    // The default pacing: the device's end of the link has reached us before the next request.
    project.devices[0].limits.minRequestIntervalMs = 20;
    AddTags(project, "ends");
    const base::Duration window = Window();
    const int before = device.Connections();
    // Counted from the first dial: every tag's turn comes within the window.
    const Measured run = Measure(project, window, base::Duration::zero());
    const int dials = device.Connections() - before;
    std::vector<int> counts;
    for (int a = 0; a < kTags; ++a) {
      const std::string id = "ends-h" + std::to_string(a);
      counts.push_back(run.good.contains(id) ? run.good.at(id) : 0);
    }
    const auto [least, most] = std::ranges::minmax(counts);
    std::string shown;
    for (int n : counts) shown += " " + std::to_string(n);
    EXPECT_GE(least, 1) << "a tag was never read:" << shown;
    EXPECT_LE(most - least, std::max(2, most / 3)) << "tags read unevenly:" << shown;
    // The back-off runs 200 ms to 400 ms; a dial a read would be about 80 a second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count() + 1;
    EXPECT_LE(dials, 5 * seconds + 3) << dials << " dials";
  }
}

// A device that ends a link once it has carried no request for 150 ms, polled every 300 ms: each
// round finds the link ended and makes it again at once, charged to nobody. Every tag keeps the
// twin's rate with no value of another quality, and the device is dialled about once a round.
TEST(SourceLinkPeer, ALinkEndedWhileIdleIsMadeAgainAtOnce) {
  for (const std::int64_t maxBlockSize : {std::int64_t{100}, std::int64_t{0}}) {
    SCOPED_TRACE(maxBlockSize == 0 ? "one tag per request" : "blocks");
    RawDevice idle({"--idle-close", "0.15"});
    RawDevice twin({});
    ASSERT_GT(idle.port, 0) << idle.process.Stderr();
    ASSERT_GT(twin.port, 0) << twin.process.Stderr();
    project::Project project;
    project.devices = {testing::TcpDevice("idle", idle.port, 1),
                       testing::TcpDevice("twin", twin.port, 1)};
    for (auto& d : project.devices) {
      d.limits.maxBlockSize = maxBlockSize;
      d.limits.timeoutMs = 1000;
      d.limits.reconnectIntervalMs = 2000;
      d.limits.maxBackoffMs = 60000;
    }
    AddTags(project, "idle", 300);
    AddTags(project, "twin", 300);
    const base::Duration window = Window();
    const int before = idle.Connections();
    const Measured run = Measure(project, window);
    const int dials = idle.Connections() - before;
    for (int a = 0; a < kTags; ++a) {
      const std::string id = "idle-h" + std::to_string(a);
      const std::string twinId = "twin-h" + std::to_string(a);
      const int good = run.good.contains(id) ? run.good.at(id) : 0;
      const int twinGood = run.good.contains(twinId) ? run.good.at(twinId) : 0;
      ASSERT_GE(twinGood, 10) << "the twin answers too slowly to measure";
      EXPECT_GE(good, 0.9 * twinGood) << id << ": " << good << " against the twin's " << twinGood;
      EXPECT_FALSE(run.bad.contains(id)) << id << ": " << run.bad.at(id) << " values not GOOD";
    }
    // Counted from before the source starts: its first second too.
    const auto rounds =
        std::chrono::duration_cast<std::chrono::milliseconds>(window + 1s).count() / 300;
    EXPECT_GE(dials, rounds / 2) << "the device's idle timer did not end the links";
    EXPECT_LE(dials, rounds + 2) << dials << " dials in " << rounds << " rounds";
  }
}

}  // namespace link_faults
}  // namespace
}  // namespace tarveloquin::protocols::modbus
