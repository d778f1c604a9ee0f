// One RS-485 line of several stations as the test joins it: the source's port is one end of a
// socat pair, the test holds the other and passes every request on to pymodbus (unit 1, through a
// second socat pair) and to stations of its own written from the serial-line standard, which
// answer late, garbled or with noise; whatever any of them sends goes back on the line. A station
// that is not heard (late, garbled, noise) must leave the live unit at least 0.9 of its rate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/modbus/fake_device.hpp"
#include "protocols/modbus/source.hpp"
#include "protocols/modbus/test_rs485_line.hpp"
#include "protocols/modbus/test_standard_frames.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::modbus {
namespace {
namespace rs485 {  // the test build joins files: names of their own

using namespace std::chrono_literals;
using namespace standard;
using Steady = std::chrono::steady_clock;
using rs485line::Fault;
using rs485line::Line;
using rs485line::OwnStation;

project::Device Station(std::string id, const std::string& port, int unit, int timeoutMs) {
  project::Device d;
  d.id = id;
  d.name = std::move(id);
  d.enabled = true;
  d.protocol = "modbus-rtu";
  d.serialPort = port;
  d.baud = 9600;
  d.unitId = unit;
  d.limits = project::kDefaultDeviceLimits;
  d.limits.timeoutMs = timeoutMs;
  d.limits.retries = 0;
  d.limits.minRequestIntervalMs = 0;
  d.limits.maxRequestsPerSecond = 0;
  d.limits.reconnectIntervalMs = 1000;
  d.limits.maxBackoffMs = 4000;
  return d;
}

project::Tag Holding(const std::string& device, int address) {
  project::Tag t;
  t.tagId = device + "-h" + std::to_string(address);
  t.name = t.tagId;
  t.enabled = true;
  t.source = {.deviceId = device, .registerType = "holding", .address = address, .quantity = 1};
  t.dataType = "uint16";
  t.pollIntervalMs = 100;
  return t;
}

struct Counted {
  int live = 0;     // good readings of the live unit in the window
  int wrong = 0;    // readings of any tag whose value is not its own register's
  int ownGood = 0;  // good readings of the test's own stations, in the whole run
  std::chrono::milliseconds peerSlowest{0};  // pymodbus's slowest answer in the run
  int peerUnanswered = 0;                    // its requests it never answered
};

// The live unit's good readings from `from` after the start, over `window`.
Counted Poll(const project::Project& project, std::chrono::milliseconds from,
             std::chrono::milliseconds window) {
  std::mutex mu;
  Counted counted;
  Steady::time_point start;
  Manager manager;
  auto source = NewSource(manager, project, {});
  start = Steady::now();
  source->Start({}, [&](tags::Value v) {
    const auto now = Steady::now();
    std::lock_guard lock(mu);
    if (v.quality != tags::kGood) return;
    const bool live = v.tagId.starts_with("live-");
    const int unit = live ? 1 : std::stoi(v.tagId.substr(1, v.tagId.find('-') - 1));
    const int address = std::stoi(v.tagId.substr(v.tagId.find("-h") + 2));
    // pymodbus holds 1000 + address at every unit; the test's stations unit * 1000 + address.
    const double want = live ? 1000 + address : ValueAt(unit, address);
    if (v.value != tags::AnyValue(want)) ++counted.wrong;
    if (!live) ++counted.ownGood;
    if (live && now >= start + from && now < start + from + window) ++counted.live;
  });
  // Sleeping spans the measurement; it synchronises nothing.
  std::this_thread::sleep_for(from + window);
  source->Close();
  std::lock_guard lock(mu);
  return counted;
}

// Beside stations that are never heard (late, two late ones hearing each other's late answers,
// garbled, noise) or that every other time send a frame that checks but answers something else,
// the live unit keeps at least 0.9 of the readings it gets alone; no reading ever takes another
// station's answer for its own, and the lying station is asked a few times a second at most.
TEST(ModbusLinePeer, StationsNeverHeardLeaveTheLiveUnitItsRate) {
  struct Case {
    std::string name;
    std::vector<OwnStation> stations;
    bool answersSometimes = false;
  };
  const Case cases[] = {
      {"late", {{5, Fault::kLate}}},         {"two late", {{5, Fault::kLate}, {6, Fault::kLate}}},
      {"garbled", {{5, Fault::kGarbled}}},   {"noise", {{5, Fault::kNoise}}},
      {"lying", {{5, Fault::kLying}}, true},
  };
  constexpr int kTimeoutMs = 150;
  constexpr int kLiveTimeoutMs = 1000;
  constexpr auto kLate = std::chrono::milliseconds(kTimeoutMs + 120);
  constexpr auto kFrom = 3s;
  constexpr auto kWindow = 8s;

  // The requests the test's own stations got in the run.
  int asked = 0;
  auto measure = [&](const std::vector<OwnStation>& stations) -> std::optional<Counted> {
    tarveloquin::testing::TempDir dir;
    Line line(dir.Path(), {tarveloquin::testing::kPython, testing::PeerScript()}, stations, kLate);
    EXPECT_TRUE(line.Ready()) << line.Stderr();
    if (!line.Ready()) return std::nullopt;
    project::Project project;
    // Generous for pymodbus on a loaded machine.
    project.devices = {Station("live", line.Port(), 1, kLiveTimeoutMs)};
    project.tags = {Holding("live", 0), Holding("live", 7)};
    for (const OwnStation& s : stations) {
      const std::string id = "u" + std::to_string(s.unit);
      project.devices.push_back(Station(id, line.Port(), s.unit, kTimeoutMs));
      project.tags.push_back(Holding(id, 3));
      project.tags.push_back(Holding(id, 40));
    }
    Counted counted = Poll(project, kFrom, kWindow);
    counted.peerSlowest = line.PeerSlowest();
    counted.peerUnanswered = line.PeerUnanswered();
    const auto frames = line.OwnFrames();
    asked = static_cast<int>(std::ranges::count_if(frames, [](const auto& f) { return f.first; }));
    return counted;
  };
  // A run in which pymodbus itself came near its unit's time-out measured the machine's load,
  // not the line: a loaded machine can make it miss once, and on a shared line a unit that
  // missed is held back for a while (as it should be), where alone it is not. Such a run is
  // measured again, three times in the whole test at most (its time stays bounded); a line that
  // costs the live unit its rate costs it in every run, whatever pymodbus does.
  constexpr auto kPeerNearTimeout = std::chrono::milliseconds(kLiveTimeoutMs * 7 / 10);
  int againLeft = 3;
  auto measureFair = [&](const std::vector<OwnStation>& stations) -> std::optional<Counted> {
    for (;;) {
      auto got = measure(stations);
      if (!got || got->peerSlowest < kPeerNearTimeout || againLeft == 0) return got;
      --againLeft;
      std::cout << "pymodbus took " << got->peerSlowest.count()
                << " ms for an answer (the machine is loaded; live readings " << got->live
                << "): measured again\n";
    }
  };

  const auto alone = measureFair({});
  ASSERT_TRUE(alone);
  ASSERT_GE(alone->live, 40) << "pymodbus answers too slowly to measure";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto beside = measureFair(c.stations);
    ASSERT_TRUE(beside);
    std::cout << c.name << ": live readings " << beside->live << " beside, " << alone->live
              << " alone; pymodbus slowest " << beside->peerSlowest.count() << " ms, "
              << beside->peerUnanswered << " unanswered\n";
    EXPECT_GE(beside->live * 10, alone->live * 9)
        << beside->live << " readings beside, " << alone->live << " alone";
    EXPECT_EQ(beside->wrong, 0);
    if (!c.answersSometimes) {
      EXPECT_EQ(beside->ownGood, 0);
      continue;
    }
    // Held back after each lie: a few requests a second at most, where it would get ten a tag
    // asked at its pace, and it still gives its right answers.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kFrom + kWindow).count();
    std::cout << c.name << ": " << asked << " requests to the station in " << seconds << " s, "
              << beside->ownGood << " of its readings good\n";
    EXPECT_LE(asked, 3 * seconds) << asked << " requests";
    EXPECT_GE(beside->ownGood, 1);
  }
}

// The test's own station speaks the standard: tshark decodes the requests it took and its late
// answers as Modbus RTU, with the register's value, and no note.
TEST(ModbusLinePeer, OwnStationFramesDecodeInTshark) {
  if (tarveloquin::testing::FindOnPath("tshark").empty()) GTEST_SKIP() << "no tshark";
  tarveloquin::testing::TempDir dir;
  {
    tarveloquin::testing::TempDir run;
    Line line(run.Path(), {tarveloquin::testing::kPython, testing::PeerScript()},
              {{5, Fault::kLate}}, 200ms);
    ASSERT_TRUE(line.Ready()) << line.Stderr();
    project::Project project;
    project.devices = {Station("u5", line.Port(), 5, 100)};
    project.tags = {Holding("u5", 3)};
    (void)Poll(project, 0ms, 600ms);
    const auto own = line.OwnFrames();
    ASSERT_GE(own.size(), 2u);
    std::vector<tarveloquin::testing::TsharkFrame> frames;
    for (std::size_t i = 0; i < 2; ++i) {
      frames.push_back(
          {std::vector<std::uint8_t>(own[i].second.begin(), own[i].second.end()), own[i].first});
    }
    const auto decoded =
        tarveloquin::testing::DecodeWithTshark(frames, 5020, dir.Path(), {.decodeAs = "mbrtu"});
    if (!decoded.available) GTEST_SKIP() << decoded.error;
    EXPECT_NE(decoded.text.find("Read Holding Registers"), std::string::npos) << decoded.text;
    EXPECT_NE(decoded.text.find("Register Value (UINT16): 5003"), std::string::npos)
        << decoded.text;
    EXPECT_EQ(decoded.expert, "") << decoded.text;
  }
}

}  // namespace rs485
}  // namespace
}  // namespace tarveloquin::protocols::modbus
