// The Modbus source against pymodbus with a sparse register map, on the real clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "protocols/modbus/fake_device.hpp"
#include "protocols/modbus/source.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;

project::Device Device(std::string id, int port, int unit) {
  return testing::TcpDevice(std::move(id), port, unit);
}

project::Tag Holding(std::string device, int address, int quantity = 1,
                     std::string type = "uint16") {
  project::Tag t;
  t.tagId = device + "-h" + std::to_string(address);
  t.name = t.tagId;
  t.enabled = true;
  t.source = {
      .deviceId = device, .registerType = "holding", .address = address, .quantity = quantity};
  t.dataType = type;
  t.pollIntervalMs = 100;
  return t;
}

struct Reads {
  std::mutex mu;
  std::vector<std::pair<int, int>> sent;  // address, quantity of every read request sent
  std::map<std::string, tags::Value> last;

  std::vector<std::pair<int, int>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  tags::Value Last(const std::string& id) {
    std::lock_guard lock(mu);
    return last[id];
  }
  std::vector<std::string> logs;  // "level message"
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
};

// The project's source, started: the read requests unit 1 is sent, the values and the log lines
// go to `reads`.
std::unique_ptr<Source> Watch(Manager& manager, const project::Project& project, Reads& reads) {
  manager.SetTraffic([&](const TrafficEvent& ev) {
    if (!ev.tx || ev.function != 3 || ev.unit != 1) return;
    std::lock_guard lock(reads.mu);
    reads.sent.emplace_back(ev.address, ev.quantity);
  });
  auto source = NewSource(manager, project, [&](std::string_view level, std::string_view msg) {
    std::lock_guard lock(reads.mu);
    reads.logs.push_back(std::string(level) + " " + std::string(msg));
  });
  source->Start({}, [&](tags::Value v) {
    std::lock_guard lock(reads.mu);
    reads.last[v.tagId] = std::move(v);
  });
  return source;
}

TEST(SourcePeer, SparseMapMergesRetriesAloneWritesAndLosesTheLink) {
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "tcp", "--sparse"});
  auto portText = peer.ReadLine();
  ASSERT_TRUE(portText) << peer.Stderr();
  const int port = std::stoi(*portText);

  project::Project project;
  // The peer's unit answers well within 2 s even on a loaded machine; the ghost is given up on
  // after 300 ms.
  project.devices = {Device("plc", port, 1), Device("ghost", port, 9)};
  project.devices[0].limits.timeoutMs = 2000;
  // Holes at 10..19 and 25..39 of the peer's map; 30 is one of them.
  project.tags = {Holding("plc", 0, 2, "uint32"),
                  Holding("plc", 5),
                  Holding("plc", 9),
                  Holding("plc", 20),
                  Holding("plc", 24),
                  Holding("plc", 30),
                  Holding("plc", 40),
                  Holding("ghost", 0)};
  Manager manager;
  Reads reads;
  auto source = Watch(manager, project, reads);

  // Rounds one and two: seven tags in three reads; the middle one covers a hole and is refused,
  // and its tags are read alone at once, those that exist read.
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return reads.Sent().size() >= 12; }));
  const std::vector<std::pair<int, int>> checked = {{0, 10}, {20, 11}, {20, 1},
                                                    {24, 1}, {30, 1},  {40, 1}};
  auto sent = reads.Sent();
  EXPECT_EQ(std::vector(sent.begin(), sent.begin() + 6), checked);
  EXPECT_EQ(std::vector(sent.begin() + 6, sent.begin() + 12), checked);
  // Refused alone twice while the others answered, the hole's tag is read apart at its own
  // pace; the others' blocks keep clear of it and are answered.
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    sent = reads.Sent();
    return std::find(sent.begin() + 12, sent.end(), std::pair{30, 1}) != sent.end();
  }));
  const std::vector<std::pair<int, int>> apart = {{0, 10}, {20, 5}, {40, 1}};
  EXPECT_EQ(std::vector(sent.begin() + 12, sent.begin() + 15), apart);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), std::pair{20, 11}), 2);
  EXPECT_EQ(reads.Last("plc-h0").value, tags::AnyValue(double{1000 * 65536 + 1001}));
  EXPECT_EQ(reads.Last("plc-h20").value, tags::AnyValue(double{1020}));
  EXPECT_EQ(reads.Last("plc-h30").quality, tags::kBad);
  EXPECT_EQ(reads.Last("plc-h30").error, "modbus exception 02 Illegal Data Address");
  EXPECT_EQ(reads.Last("plc-h40").value, tags::AnyValue(double{1040}));

  // A unit the peer does not serve stays silent, on the same link (and is held back between
  // its attempts, with the time-out as the reason).
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return reads.Last("ghost-h0").quality == tags::kTimeout; }));
  const std::string ghostError = reads.Last("ghost-h0").error;
  EXPECT_TRUE(ghostError == "no response within 300 ms" ||
              ghostError.starts_with("unit 9 is not responding, next attempt in "))
      << ghostError;
  EXPECT_TRUE(ghostError.ends_with("no response within 300 ms")) << ghostError;
  auto status = source->Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].state, "connected");
  EXPECT_EQ(status[0].link, "127.0.0.1:" + *portText);
  EXPECT_GE(status[0].exceptions, 1u);
  EXPECT_EQ(status[1].state, "error");
  EXPECT_TRUE(status[1].lastError.starts_with("device is not responding: ")) << status[1].lastError;
  EXPECT_TRUE(status[1].lastError.ends_with("no response within 300 ms")) << status[1].lastError;

  // Writes land in the simulator.
  project::Tag written = Holding("plc", 7);
  ASSERT_TRUE(source->Write({}, {.tag = written, .words = {4242}}));
  project::Tag pair = Holding("plc", 21, 2);
  ASSERT_TRUE(source->Write({}, {.tag = pair, .words = {7, 8}}));
  project::Tag coil = written;
  coil.source.registerType = "coil";
  coil.source.address = 1;
  ASSERT_TRUE(source->Write({}, {.tag = coil, .words = {1}}));
  {
    auto bus = manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = port});
    ASSERT_TRUE(bus);
    auto r = (*bus)->Read({}, 1, 3, 7, 1, {.timeout = 2s});
    ASSERT_TRUE(r.Ok()) << r.error->msg;
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{4242}));
    r = (*bus)->Read({}, 1, 3, 21, 2, {.timeout = 2s});
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{7, 8}));
    r = (*bus)->Read({}, 1, 1, 1, 1, {.timeout = 2s});
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{1}));
    manager.Release(*bus);
  }

  // The peer goes away: the link is lost, and reconnecting is refused and backs off.
  peer.Stop();
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    return reads.Last("plc-h0").quality == tags::kDisconnected &&
           reads.Last("plc-h0").error.starts_with("link is down, next connection attempt in");
  })) << reads.Last("plc-h0").error;
  status = source->Status();
  EXPECT_EQ(status[0].state, "disconnected");
  EXPECT_NE(status[0].lastError, "");
  {
    const std::vector<std::string> logs = reads.Logs();
    int down = 0;
    for (const auto& line : logs) down += line.starts_with("warning device plc: link down") ? 1 : 0;
    EXPECT_EQ(down, 1);
    // The hole was logged once however many rounds it was refused, and once when it was read
    // apart; the tags that exist never failed. The silent unit is the device's line alone.
    std::vector<std::string> tagLines;
    for (const auto& line : logs) {
      if (line.find(": tag ") != std::string::npos) tagLines.push_back(line);
    }
    const std::string refused = ": modbus exception 02 Illegal Data Address";
    EXPECT_THAT(tagLines,
                ::testing::ElementsAre("warning modbus plc: tag plc-h30" + refused,
                                       "info modbus plc: tag plc-h30 is answered with an error "
                                       "when read alone; it is read apart"));
  }
  source->Close();
  EXPECT_TRUE(manager.Buses().empty());
}

project::Device RtuDevice(std::string id, const std::string& port, int unit) {
  project::Device d;
  d.id = id;
  d.name = std::move(id);
  d.enabled = true;
  d.protocol = "modbus-rtu";
  d.serialPort = port;
  d.baud = 9600;
  d.unitId = unit;
  d.limits = project::kDefaultDeviceLimits;
  d.limits.retries = 0;
  d.limits.minRequestIntervalMs = 0;
  d.limits.maxRequestsPerSecond = 0;
  d.limits.reconnectIntervalMs = 2000;
  d.limits.maxBackoffMs = 8000;
  return d;
}

// Polls `project` and counts the good values of tag `id` over `window`, from half a second after
// the first one.
struct RateRun {
  int count = 0;
  std::vector<device::Status> status;
  std::map<std::string, tags::Value> last;
};
RateRun RateOf(Manager& manager, const project::Project& project, const std::string& id,
               base::Duration window) {
  using Steady = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Steady::time_point> good;
  RateRun run;
  auto source = NewSource(manager, project, {});
  source->Start({}, [&](tags::Value v) {
    std::lock_guard lock(mu);
    if (v.tagId == id && v.quality == tags::kGood) good.push_back(Steady::now());
    run.last[v.tagId] = std::move(v);
  });
  auto goodAt = [&](std::size_t i) -> std::optional<Steady::time_point> {
    std::lock_guard lock(mu);
    if (good.size() <= i) return std::nullopt;
    return good[i];
  };
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return goodAt(0).has_value(); }));
  const auto from = goodAt(0).value_or(Steady::now()) + 500ms;
  const auto to = from + std::chrono::duration_cast<Steady::duration>(window);
  // Until a value after the window came in (or the wait gave up: the count then tells).
  (void)tarveloquin::testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !good.empty() && good.back() > to;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(window) + 20s);
  run.status = source->Status();
  source->Close();
  std::lock_guard lock(mu);
  run.count = static_cast<int>(
      std::ranges::count_if(good, [&](Steady::time_point t) { return t >= from && t < to; }));
  return run;
}

// Two devices on one RTU line, one of which never answers (pymodbus serves unit 1 only): the
// silent one is held back after its time-out instead of holding the line for one on every poll,
// so the live one keeps at least 0.9 of the rate it polls at alone.
// A block over unmapped registers whose tags all answer alone: after two rounds it is read no
// more, its tags are read in the runs they make, the loss logged once.
TEST(SourcePeer, SparseMapBlockOverAHoleIsSplitForItsTags) {
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "tcp", "--sparse"});
  auto portText = peer.ReadLine();
  ASSERT_TRUE(portText) << peer.Stderr();

  project::Project project;
  project.devices = {Device("plc", std::stoi(*portText), 1)};
  project.devices[0].limits.timeoutMs = 2000;
  project.devices[0].limits.maxGap = 16;  // 20..40 is one block over the hole at 25..39
  project.tags = {Holding("plc", 20), Holding("plc", 21, 2, "uint32"), Holding("plc", 23),
                  Holding("plc", 40)};
  Manager manager;
  Reads reads;
  auto source = Watch(manager, project, reads);

  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return reads.Sent().size() >= 16; }));
  const auto sent = reads.Sent();
  const std::vector<std::pair<int, int>> checked = {{20, 21}, {20, 1}, {21, 2}, {23, 1}, {40, 1}};
  EXPECT_EQ(std::vector(sent.begin(), sent.begin() + 5), checked);
  EXPECT_EQ(std::vector(sent.begin() + 5, sent.begin() + 10), checked);
  // From the third round: two requests a round, as many as blocks clear of the hole.
  const std::vector<std::pair<int, int>> split = {{20, 4}, {40, 1}, {20, 4},
                                                  {40, 1}, {20, 4}, {40, 1}};
  EXPECT_EQ(std::vector(sent.begin() + 10, sent.begin() + 16), split);
  EXPECT_EQ(reads.Last("plc-h20").value, tags::AnyValue(double{1020}));
  EXPECT_EQ(reads.Last("plc-h21").value, tags::AnyValue(double{1021 * 65536 + 1022}));
  EXPECT_EQ(reads.Last("plc-h23").value, tags::AnyValue(double{1023}));
  EXPECT_EQ(reads.Last("plc-h40").value, tags::AnyValue(double{1040}));
  source->Close();
  const std::vector<std::string> logs = reads.Logs();
  EXPECT_EQ(std::ranges::count_if(logs,
                                  [](const std::string& l) {
                                    return l.starts_with("warning ") &&
                                           l.ends_with("reading its tags without it");
                                  }),
            1)
      << ::testing::PrintToString(logs);
}

TEST(SourcePeer, ASilentDeviceOnTheLineLeavesTheOtherItsRate) {
  tarveloquin::testing::TempDir dir;
  tarveloquin::testing::PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Ready());
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "rtu", pty.B()});
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Stderr();

  project::Project project;
  project.devices = {RtuDevice("live", pty.A(), 1)};
  // Generous for a loaded machine; the silent one is given up on after 150 ms.
  project.devices[0].limits.timeoutMs = 1000;
  project.tags = {Holding("live", 0)};
  for (auto& tag : project.tags) tag.pollIntervalMs = 200;
  Manager manager;
  const RateRun alone = RateOf(manager, project, "live-h0", 5s);
  ASSERT_GE(alone.count, 10) << "pymodbus answers too slowly to measure";

  project.devices.push_back(RtuDevice("mute", pty.A(), 7));
  project.devices[1].limits.timeoutMs = 150;
  // Three reads a round (the gaps are not merged), each a time-out.
  for (int address : {0, 50, 99}) {
    project.tags.push_back(Holding("mute", address));
    project.tags.back().pollIntervalMs = 200;
  }
  const RateRun shared = RateOf(manager, project, "live-h0", 5s);
  EXPECT_GE(shared.count * 10, alone.count * 9)
      << "alone " << alone.count << ", beside a silent device " << shared.count;
  ASSERT_EQ(shared.status.size(), 2u);
  EXPECT_EQ(shared.status[0].state, "connected");
  EXPECT_EQ(shared.status[1].state, "error");
  // It was tried again after its back-off, and held back in between.
  const auto& mute = shared.status[1];
  EXPECT_GE(mute.timeouts, 2u);
  // Its rounds stop at the first time-out after another: the rest carry that time-out.
  EXPECT_TRUE(shared.last.at("mute-h50").error.ends_with("no response within 150 ms"))
      << shared.last.at("mute-h50").error;
}

// A tag keeps its data type as written. Each spelling that validation takes reads GOOD from the
// device, with the value the canonical name gives (12.5 in both widths).
TEST(SourcePeer, EverySpellingValidationTakesReadsGood) {
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "tcp"});
  auto portText = peer.ReadLine();
  ASSERT_TRUE(portText) << peer.Stderr();

  project::Project project;
  project.devices = {Device("plc", std::stoi(*portText), 1)};
  project.devices[0].limits.timeoutMs = 2000;
  const std::pair<std::string, int> spellings[] = {{"float32", 50}, {"float", 50},
                                                   {"FLOAT32", 50}, {" Real ", 50},
                                                   {"double", 60},  {"Float64", 60}};
  for (const auto& [type, address] : spellings) {
    project.tags.push_back(Holding("plc", address, address == 50 ? 2 : 4, type));
    project.tags.back().tagId = "as " + type;
  }
  Manager manager;
  Reads reads;
  auto source = NewSource(manager, project, {});
  source->Start({}, [&](tags::Value v) {
    std::lock_guard lock(reads.mu);
    reads.last[v.tagId] = std::move(v);
  });
  // Written once the link stands (the first reading came in).
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    return reads.Last(project.tags[0].tagId).quality == tags::kGood;
  })) << reads.Last(project.tags[0].tagId).error;
  auto written = source->Write({}, {.tag = project.tags[0], .words = {0x4148, 0x0000}});
  ASSERT_TRUE(written) << written.error().Message();
  written = source->Write({}, {.tag = project.tags[4], .words = {0x4029, 0, 0, 0}});
  ASSERT_TRUE(written) << written.error().Message();
  for (const project::Tag& t : project.tags) {
    SCOPED_TRACE(t.dataType);
    EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
      tags::Value v = reads.Last(t.tagId);
      return v.quality == tags::kGood && v.value == tags::AnyValue(12.5);
    })) << reads.Last(t.tagId).quality.Text()
        << ": " << reads.Last(t.tagId).error;
  }
  source->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus
