// MEMOBUS RTU stations on a pseudo terminal, their frames built here from the published layout
// (station, function, data, CRC-16 low byte first) rather than by our encoder: answers that come
// just after the time-out, noise ahead of answers, and two stations sharing one port. No read may
// ever give another register's (or another station's) value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_station.hpp"
#include "protocols/memobus/client.hpp"
#include "protocols/memobus/driver.hpp"
#include "protocols/modbus/test_rs485_line.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

using namespace std::chrono_literals;
using linkstream::ExpectOnlyRightValues;
using linkstream::GoodCount;
using linkstream::PtyStation;
using linkstream::RandomBytes;
using linkstream::TestPty;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::WaitUntil;

// CRC-16 with the polynomial A001 (reflected 8005), starting from FFFF.
std::uint16_t RtuCrc(std::string_view bytes) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::string RtuFrame(std::string body) {
  const std::uint16_t crc = RtuCrc(body);
  body += static_cast<char>(crc & 0xFF);
  body += static_cast<char>(crc >> 8);
  return body;
}

int Be16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]);
}

// Requests of functions 03 and 06 are 8 bytes, of 10 nine and their byte count; a frame whose
// CRC does not check starts no request (a CRC run over a frame and its own CRC gives 0).
std::optional<std::size_t> CutRtu(std::string_view p) {
  if (p.size() < 2) return 0;
  std::size_t len = 8;
  if (p[1] == 0x10) {
    if (p.size() < 7) return 0;
    len = 9 + static_cast<unsigned char>(p[6]);
  }
  if (p.size() < len) return 0;
  if (RtuCrc(p.substr(0, len)) != 0) return std::nullopt;
  return len;
}

// Holding register w of station s holds s * 1000 + w.
std::uint16_t RegisterOf(int station, int word) {
  return static_cast<std::uint16_t>(station * 1000 + word);
}

// The answer to a read of holding registers (function 03).
std::string ReadAnswer(std::string_view request) {
  const int station = static_cast<unsigned char>(request[0]);
  const int word = Be16(request, 2);
  const int count = Be16(request, 4);
  std::string body{static_cast<char>(station), 0x03, static_cast<char>(2 * count)};
  for (int i = 0; i < count; ++i) {
    const std::uint16_t v = RegisterOf(station, word + i);
    body += static_cast<char>(v >> 8);
    body += static_cast<char>(v & 0xFF);
  }
  return RtuFrame(body);
}

auto Kind() { return linkstream::LinePolledWords(Driver()); }

// The station answers every third request 50 ms after the client's time-out, the others after
// 100 ms: the late answer reaches the line while the client waits for its next answer.
TEST(MemobusLine, AnAnswerJustAfterTheTimeOutIsNeverTakenForTheNext) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  PtyStation station(pty, CutRtu, [](std::string_view request, int n) {
    return PtyStation::Answer{.bytes = ReadAnswer(request), .delay = n % 3 == 1 ? 1050ms : 100ms};
  });
  Client client(
      {.serialPort = pty.Path(), .baud = 9600, .parity = "N", .timeoutSec = 1, .retries = 1});
  base::Context ctx;
  int good = 0;
  for (int i = 0; i < 6; ++i) {
    const int word = i % 2 == 0 ? 100 : 200;
    auto r = client.ReadWords(ctx, {.type = RegisterType::kMW, .word = word}, 1);
    if (!r) continue;
    ++good;
    EXPECT_EQ((*r)[0], RegisterOf(1, word)) << "read " << i << " of MW" << word;
  }
  EXPECT_GE(good, 4);
}

// A station that answers 1.6 or 2.2 time-outs after a request (every other request; the others
// in 100 ms), polled by the driver with five word tags: a late answer, whatever its lateness up to
// two time-outs past the time-out, never reaches another tag (the line settles for twice the
// time-out before that station's next frame), and the answers in time still give values.
TEST(MemobusLine, AStationLateByHalfOrMoreThanATimeOutNeverGivesAnotherTagsValue) {
  for (const double late : {1.6, 2.2}) {
    SCOPED_TRACE(late);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    const auto lateBy = std::chrono::milliseconds(static_cast<int>(late * 1000));
    PtyStation station(pty, CutRtu, [&](std::string_view request, int n) {
      return PtyStation::Answer{.bytes = ReadAnswer(request), .delay = n % 2 == 1 ? lateBy : 100ms};
    });
    project::Project project;
    std::map<std::string, double> want;
    for (int i = 0; i < 5; ++i) {
      const std::string id = "w" + std::to_string(i);
      project.tags.push_back(PolledTag(id, "MW0010" + std::to_string(i), "uint16"));
      project.tags.back().pollIntervalMs = 200;
      want[id] = RegisterOf(1, 100 + i);
    }
    project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
    d.serialPort = pty.Path();
    d.baud = 19200;
    d.unitId = 1;
    tarveloquin::testing::Emitted emitted;  // outlives the driver
    auto driver = tarveloquin::testing::NewDriver(Kind(), project, {d});
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    (*driver)->Start(base::Context(), emitted.Fn());
    EXPECT_TRUE(WaitUntil([&] { return station.Requests() >= 8; }, 30s));
    (*driver)->Close();
    ExpectOnlyRightValues(emitted, want);
    int good = 0;
    for (const auto& [id, value] : want) good += GoodCount(emitted, id);
    EXPECT_GE(good, 1);
  }
}

// Noise on the line garbles answers: the tags read TIMEOUT or BAD then, never a wrong GOOD value.
TEST(MemobusLine, NoiseOnTheLineNeverGivesAWrongValue) {
  struct Case {
    std::string name;
    bool bursts;      // a burst of noise well ahead of every 7th answer
    bool continuous;  // random bytes at 2 KB/s all along
  };
  const Case cases[] = {{"bursts", true, false}, {"continuous", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    std::mt19937 rng(7);
    PtyStation station(pty, CutRtu, [&](std::string_view request, int n) {
      PtyStation::Answer a{.bytes = ReadAnswer(request), .delay = 100ms};
      if (c.bursts && n % 7 == 0) {
        a.noise = RandomBytes(rng, 1 + rng() % 24);
        a.noiseAhead = 90ms;
      }
      return a;
    });
    std::atomic<bool> quiet{false};
    std::thread noise([&] {
      if (!c.continuous) return;
      std::mt19937 own(11);
      while (!quiet) {
        pty.Send(RandomBytes(own, 20));
        std::this_thread::sleep_for(10ms);  // paces the noise, synchronises nothing
      }
    });
    project::Project project;
    project.tags = {PolledTag("a", "MW00100", "uint16"), PolledTag("b", "MW00200", "uint16")};
    project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
    d.serialPort = pty.Path();
    d.baud = 9600;
    d.parity = "none";
    d.unitId = 1;
    tarveloquin::testing::Emitted emitted;  // outlives the driver
    auto driver = tarveloquin::testing::NewDriver(Kind(), project, {d});
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    (*driver)->Start(base::Context(), emitted.Fn());
    if (c.bursts) {
      EXPECT_TRUE(WaitUntil(
          [&] { return GoodCount(emitted, "a") >= 6 && GoodCount(emitted, "b") >= 6; }, 30s));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return station.Requests() >= 8; }, 30s));
    }
    (*driver)->Close();
    quiet = true;
    noise.join();
    ExpectOnlyRightValues(emitted, {{"a", RegisterOf(1, 100)}, {"b", RegisterOf(1, 200)}});
  }
}

// A station that never answers beside a live one on one port, with the form's reconnect interval
// (2 s) and a 1 s time-out: the silent station is not asked again after its time-out but backed
// off like a lost link, its wait for a late answer takes place outside the line, and once it has
// been silent twice in a row it is not asked again before the live one has had nine times what
// its silence cost (its 1 s and the 2 s settle after it). The live station keeps at least 0.9 of
// the rate it has alone.
TEST(MemobusLine, ASilentStationIsBackedOffAndCostsTheLiveOneLittle) {
  using Steady = std::chrono::steady_clock;
  struct Counts {
    int live = 0;         // good readings in the window
    int silentAsked = 0;  // requests the silent station got in all
  };
  auto run = [](bool withSilent) {
    Counts out;
    TestPty pty;
    EXPECT_TRUE(pty.Ready());
    std::atomic<int> silentAsked{0};
    PtyStation stations(pty, CutRtu, [&](std::string_view request, int) {
      if (request[0] != 3) {  // station 4 is silent
        ++silentAsked;
        return PtyStation::Answer{};
      }
      return PtyStation::Answer{.bytes = ReadAnswer(request), .delay = 5ms};
    });
    project::Project project;
    project.tags = {PolledTag("live", "MW00100", "uint16"),
                    PolledTag("silent", "MW00100", "uint16")};
    for (auto& t : project.tags) t.pollIntervalMs = 200;
    project.tags[1].source.deviceId = "plc4";
    project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
    d.limits.reconnectIntervalMs = 2000;
    d.serialPort = pty.Path();
    d.baud = 19200;
    d.unitId = 3;
    auto line = linkstream::TwoStationsOnOneLine(d, "plc4", 4);
    if (!withSilent) {
      line.devices.pop_back();
      project.tags.pop_back();
    }
    tarveloquin::testing::Emitted emitted;  // outlives the driver
    auto driver = tarveloquin::testing::NewDriver(Kind(), project, line.devices, line.deps);
    EXPECT_TRUE(driver.has_value()) << driver.error().Message();
    if (!driver) return out;
    const auto start = Steady::now();
    (*driver)->Start(base::Context(), emitted.Fn());
    // The silent station is tried at 0 s and 3 s, then not before 31 s; the window starts after
    // the quiet its second silence left. Sleeping spans the measurement.
    std::this_thread::sleep_until(start + 6500ms);
    const int before = GoodCount(emitted, "live");
    std::this_thread::sleep_until(start + 15500ms);
    out.live = GoodCount(emitted, "live") - before;
    (*driver)->Close();
    out.silentAsked = silentAsked.load();
    ExpectOnlyRightValues(emitted, {{"live", RegisterOf(3, 100)}});
    return out;
  };
  const Counts alone = run(false);
  const Counts beside = run(true);
  EXPECT_GE(alone.live, 15);
  EXPECT_GE(beside.live * 10, alone.live * 9)
      << beside.live << " good readings beside a silent station, " << alone.live << " alone";
  // One request a try, no repeats: two tries in the 15.5 s.
  EXPECT_EQ(beside.silentAsked, 2);
}

// Stations 3 and 4 on one port, polled by the registered kind with the run's table of lines: both
// share the port without a disconnect, and each tag reads its own station's register.
TEST(MemobusLine, TwoStationsShareOnePort) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  PtyStation stations(pty, CutRtu, [](std::string_view request, int) {
    const int to = static_cast<unsigned char>(request[0]);
    if (to != 3 && to != 4) return PtyStation::Answer{};
    return PtyStation::Answer{.bytes = ReadAnswer(request), .delay = 2ms};
  });
  project::Project project;
  project.tags = {PolledTag("three", "MW00100", "uint16"), PolledTag("four", "MW00100", "uint16")};
  project.tags[1].source.deviceId = "plc4";
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 2000);
  d.serialPort = pty.Path();
  d.baud = 19200;
  d.unitId = 3;
  auto line = linkstream::TwoStationsOnOneLine(d, "plc4", 4);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(Kind(), project, line.devices, line.deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(WaitUntil(
      [&] { return GoodCount(emitted, "three") >= 10 && GoodCount(emitted, "four") >= 10; }, 20s));
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 1u);  // one port, two devices
  (*driver)->Close();
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 0u);
  ExpectOnlyRightValues(emitted, {{"three", RegisterOf(3, 100)}, {"four", RegisterOf(4, 100)}});
  std::lock_guard lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    EXPECT_EQ(v.quality.Text(), tags::kGood) << v.tagId << ": " << v.error;
  }
}

// pymodbus as station 1 on an RS-485 line joined by socat with two stations of the test's own
// that answer after their time-out, so that each one's late answer reaches the other's exchange:
// hearing each other's answers is not being heard, so both are held back like silent stations
// and the live station keeps at least 0.9 of its rate alone.
TEST(MemobusLine, TwoLateStationsLeaveTheLiveOneItsRate) {
  using modbus::rs485line::Fault;
  const std::vector<std::string> pymodbus = {
      tarveloquin::testing::kPython,
      (tarveloquin::testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py")
          .string()};
  auto run = [&](bool withLate) {
    tarveloquin::testing::TempDir dir;
    std::vector<modbus::rs485line::OwnStation> late;
    if (withLate) late = {{5, Fault::kLate}, {6, Fault::kLate}};
    modbus::rs485line::Line line(dir.Path(), pymodbus, late, 1700ms);
    EXPECT_TRUE(line.Ready()) << line.Stderr();
    project::Project project;
    sources::Deps deps;
    linkstream::FileLines(deps.services);
    std::vector<project::Device> devices;
    for (const int unit : {1, 5, 6}) {
      if (unit != 1 && !withLate) continue;
      const std::string id = "s" + std::to_string(unit);
      project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
      d.id = d.name = id;
      d.serialPort = line.Port();
      d.baud = 9600;
      d.unitId = unit;
      d.limits.reconnectIntervalMs = 1000;
      d.limits.maxBackoffMs = 4000;
      devices.push_back(d);
      project.tags.push_back(PolledTag(id, "MW00007", "uint16"));
      project.tags.back().source.deviceId = id;
      project.tags.back().pollIntervalMs = 100;
    }
    tarveloquin::testing::Emitted emitted;  // outlives the driver
    auto driver = tarveloquin::testing::NewDriver(Kind(), project, devices, deps);
    EXPECT_TRUE(driver.has_value()) << driver.error().Message();
    if (!driver) return 0;
    const auto start = std::chrono::steady_clock::now();
    (*driver)->Start(base::Context(), emitted.Fn());
    // Each late station is heard twice within 6 s. Sleeping spans the measurement.
    std::this_thread::sleep_until(start + 6s);
    const int before = GoodCount(emitted, "s1");
    std::this_thread::sleep_until(start + 16s);
    const int live = GoodCount(emitted, "s1") - before;
    (*driver)->Close();
    // pymodbus holds 1000 + address; no late answer is ever taken for a value.
    ExpectOnlyRightValues(emitted, {{"s1", 1007}});
    EXPECT_EQ(GoodCount(emitted, "s5") + GoodCount(emitted, "s6"), 0);
    return live;
  };
  const int alone = run(false);
  const int beside = run(true);
  std::cout << "live readings: " << alone << " alone, " << beside << " beside two late stations\n";
  ASSERT_GE(alone, 30);
  EXPECT_GE(beside * 10, alone * 9) << beside << " beside two late stations, " << alone << " alone";
}

}  // namespace
}  // namespace tarveloquin::protocols::memobus
