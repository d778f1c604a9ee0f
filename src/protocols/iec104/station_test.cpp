// The station connection and the "iec104" source against a controlled station whose frames
// scapy's IEC 104 layers build and read (tests/iec104_scapy/station.py, python3-scapy from
// Debian): the point cache keeps only the addresses the device's tags read, and a lost link is
// logged once with the reason it was closed for.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "protocols/iec104/driver.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::LogLines;
using tarveloquin::testing::PeerProcess;
using tarveloquin::testing::WaitUntil;

// The scapy station on a free port; `port` is 0 when it did not start, and `missing` says
// python3-scapy is not installed. A line "bad-sequence" to the process makes the station send a
// frame out of turn on the open connection.
struct ScapyStation {
  explicit ScapyStation(std::vector<std::string> args)
      : process([&] {
          std::vector<std::string> argv = {
              tarveloquin::testing::kPython,
              (tarveloquin::testing::SourceDir() / "tests/iec104_scapy/station.py").string()};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {
    if (auto line = process.ReadLine(); line && line->starts_with("port ")) {
      port = std::stoi(line->substr(5));
    }
    missing = port == 0 && process.Stderr().find("No module named") != std::string::npos;
  }
  PeerProcess process;
  int port = 0;
  bool missing = false;
};

#define IEC104_NEED_STATION(station)                                                 \
  if ((station).missing)                                                             \
    GTEST_SKIP() << "python3-scapy is not installed (scripts/setup.sh installs it)"; \
  ASSERT_NE((station).port, 0) << (station).process.Stderr()

project::Device Rtu(int port) {
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, port, 2000);
  d.name = "rtu";
  return d;
}

project::Tag TagAt(std::string id, std::string path, std::string device = "plc") {
  project::Tag t = tarveloquin::testing::PolledTag(std::move(id), std::move(path), "int16");
  t.source.deviceId = std::move(device);
  return t;
}

// A station that reports 4000 addresses: the cache holds the two the device's tags read, and a
// tag of an address the interrogation did not report is still read by the read command.
TEST(Iec104ScapyStation, CacheKeepsOnlyTheTagsAddresses) {
  ScapyStation station({"--points", "4000"});
  IEC104_NEED_STATION(station);
  const project::Device d = Rtu(station.port);
  project::Project project;
  project.tags = {TagAt("a", "IOA 3999"), TagAt("b", "IOA 5"), TagAt("c", "IOA 5 double"),
                  TagAt("other", "IOA 7", "elsewhere"), TagAt("off", "IOA 8")};
  project.tags.back().enabled = false;
  EXPECT_EQ(CachedAddresses(project, d.id), (std::vector<std::uint32_t>{5, 3999}));

  Config cfg = ConfigOf(d).value();
  cfg.cachedAddresses = CachedAddresses(project, d.id);
  base::FakeClock clock;
  StationConn conn(cfg, clock);
  ASSERT_TRUE(conn.Connect(base::Context()).has_value());
  EXPECT_EQ(conn.Link().CacheSize(), 2u);
  auto read = conn.ReadValue(base::Context(), ParseRef("IOA 3999").value());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read->value, tags::AnyValue(999.0));  // a scaled value reads as a number
  // Not cached: the read command, which this station refuses.
  auto missing = conn.ReadValue(base::Context(), ParseRef("IOA 7").value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "iec104: no value for IOA 7: the interrogation did not report it and the read "
            "command failed: iec104: the station has no information object 7");
  EXPECT_EQ(conn.Link().CacheSize(), 2u);
  conn.Close();
}

// A link the station ends (an unanswered link test, a sequence number out of turn) is logged
// once, with its reason, however often the poller asks; a read on it fails with that reason
// rather than answering from the cache of the lost link.
TEST(Iec104ScapyStation, LostLinkIsLoggedOnceWithItsReason) {
  struct Case {
    bool silentTests;
    std::string reason;
  };
  const Case cases[] = {
      {true, "iec104: the station did not answer a link test"},
      // The interrogation's confirmation, one ASDU and termination, and the counter
      // interrogation's confirmation and termination are 0 to 4; five numbers are skipped.
      {false, "iec104: the station sent sequence number 10, 5 was expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ScapyStation station(c.silentTests
                             ? std::vector<std::string>{"--points", "10", "--silent-tests"}
                             : std::vector<std::string>{"--points", "10"});
    IEC104_NEED_STATION(station);
    LogLines log;
    base::FakeClock clock;
    Config cfg = ConfigOf(Rtu(station.port)).value();
    cfg.cachedAddresses = std::vector<std::uint32_t>{5};
    StationConn conn(cfg, clock, log.Fn(), "rtu");
    ASSERT_TRUE(conn.Connect(base::Context()).has_value());
    EXPECT_TRUE(conn.Connected());
    if (!c.silentTests) {
      ASSERT_TRUE(station.process.WriteLine("bad-sequence"));
    } else {
      // The link test goes out after 20 s of silence (the idle task looks every 10 s) and is
      // given the time-out, 5 s, for its answer.
      for (base::Duration step : {10s, 10s, 5s}) {
        ASSERT_TRUE(clock.WaitForSleepers(1));
        clock.Advance(step);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return !conn.Connected(); }));
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"warning iec104 rtu: link lost: " + c.reason}));
    auto read = conn.ReadValue(base::Context(), ParseRef("IOA 5").value());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), c.reason);
    EXPECT_EQ(log.Lines().size(), 1u);
    conn.Close();
  }
}

// Through the registered kind and the generic poller: the lost link's reason reaches the log
// once, and the device is polled again on a new link.
TEST(Iec104ScapyStation, PollerLogsTheLostLinksReason) {
  ScapyStation station({"--points", "10"});
  IEC104_NEED_STATION(station);
  const project::Device d = Rtu(station.port);
  project::Project project;
  project.devices = {d};
  project.tags = {TagAt("level", "IOA 5")};
  LogLines log;
  sources::Deps deps;
  deps.logf = log.Fn();
  tarveloquin::testing::Emitted emitted;
  auto driver = tarveloquin::testing::NewDriver(Iec104Kind(), project, {d}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(WaitUntil([&] {
    auto level = emitted.Last("level");
    return level && level->Number() == 5;
  }));
  ASSERT_TRUE(station.process.WriteLine("bad-sequence"));
  ASSERT_EQ(station.process.ReadLine(), "closed 1");
  ASSERT_TRUE(WaitUntil([&] { return log.Count("iec104 rtu: connected") == 2; }))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  (*driver)->Close();
  EXPECT_EQ(log.Count("the station sent sequence number 10, 5 was expected"), 1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// A test of a running station asks the station itself: a link test without a tag, the read
// command for a tag (never the point cache). A station that hangs with its connection open
// answers neither, and no test says it answered.
TEST(Iec104ScapyStation, TestsAskTheStationNotTheLinkOrTheCache) {
  ScapyStation station({"--points", "10", "--answer-reads"});
  IEC104_NEED_STATION(station);
  const project::Device d = Rtu(station.port);
  project::Project project;
  project.devices = {d};
  project.tags = {TagAt("level", "IOA 5")};
  tarveloquin::testing::Emitted emitted;
  auto driver = tarveloquin::testing::NewDriver(Iec104Kind(), project, {d}, sources::Deps{});
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(WaitUntil([&] {
    auto level = emitted.Last("level");
    return level && level->Number() == 5;  // the interrogation's value
  }));
  sources::Tester* tester = sources::TesterOf(**driver);
  ASSERT_NE(tester, nullptr);
  auto probed = tester->Probe(base::Context(), d.id);
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(probed->what, "a link test (TESTFR)");
  auto read = tester->TestRead(base::Context(), d.id, project.tags);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].quality, tags::kGood) << read[0].error;
  EXPECT_EQ(read[0].value, tags::AnyValue(1005.0));  // the read command's value

  ASSERT_EQ(::kill(station.process.Pid(), SIGSTOP), 0);
  const auto within = [] { return base::Context().WithTimeout(1500ms); };
  auto silent = tester->Probe(within(), d.id);
  EXPECT_FALSE(silent.has_value());
  auto stale = tester->TestRead(within(), d.id, project.tags);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].quality, tags::kTimeout) << stale[0].error;
  ASSERT_EQ(::kill(station.process.Pid(), SIGCONT), 0);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
