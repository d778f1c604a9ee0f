// The collector in its three roles and the driver on the generic pushed driver.
#include "protocols/wits0/collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "project/catalogue.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "protocols/wits0/driver.hpp"
#include "protocols/wits0/settings.hpp"
#include "sources/registry.hpp"
#include "support/emitted.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::wits0 {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWitsRecord = "&&\r\n0108 1234.5\r\n0124 ON\r\n!!\r\n";

std::span<const std::uint8_t> WitsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Records handed over, kept for the test.
struct Got {
  std::mutex mu;
  std::vector<Record> records;
  Collector::OnRecord Fn() {
    return [this](const Record& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    };
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return records.size();
  }
};

// Connects to the collector's listener from 127.0.0.1.
platform::TcpConn WitsSender(const Collector& c) {
  const std::string addr = c.Addr();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto conn = platform::TcpConn::Dial(base::Context(), "127.0.0.1", port, 2s);
  EXPECT_TRUE(conn) << conn.error().Message();
  return conn ? std::move(*conn) : platform::TcpConn();
}

// True when the collector closed the connection (the read sees the end), within `wait`.
bool ClosedByCollector(platform::TcpConn& conn, std::chrono::milliseconds wait = 3s) {
  std::uint8_t b[16];
  auto n = conn.Read(base::Context(), b, std::chrono::steady_clock::now() + wait);
  return !n && base::Is(n.error(), platform::kConnectionClosed);
}

TEST(Wits0Collector, ActiveRoleDialsAndRedials) {
  base::FakeClock clock;
  std::atomic<int> served{0};
  testing::ScriptedPeer system([&](testing::PeerSession& s) {
    s.Send(WitsBytes(kWitsRecord));
    ++served;
    s.Close();  // the collector dials again after its wait
  });
  Got got;
  Collector c({.host = "127.0.0.1", .port = system.Port(), .clock = &clock}, got.Fn());
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return got.Size() == 1; }));
  EXPECT_EQ(c.LatestOf("0108").item.value, 1234.5);
  EXPECT_EQ(c.LatestOf("0124").item.raw, "ON");
  EXPECT_FALSE(c.LatestOf("0199").seen);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(system.Accepted(), 1);
  clock.Advance(1s);
  ASSERT_TRUE(testing::WaitUntil([&] { return got.Size() == 2; }));
  EXPECT_EQ(system.Accepted(), 2);
  const Stats s = c.StatsOf();
  EXPECT_EQ(s.records, 2);
  EXPECT_EQ(s.codes, 2u);
  c.Close();
}

TEST(Wits0Collector, UnreachableSystemDialsOnceASecond) {
  base::FakeClock clock;
  Collector c({.host = "127.0.0.1",
               .port = static_cast<std::uint16_t>(testing::FreePort()),
               .clock = &clock},
              {});
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(clock.WaitForSleepers(1));  // one failed dial, then the wait
  EXPECT_FALSE(c.Connected());
  auto err = c.StatsOf().lastErr;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message().rfind("wits0: dialling 127.0.0.1:", 0), 0u) << err->Message();
  c.Close();

  Collector odd({.role = "listener"}, {});
  EXPECT_EQ(odd.Start().error().Message(),
            "wits0: unknown role \"listener\" (use active, passive)");
}

TEST(Wits0Collector, PassiveRoleTakesFourKnownSendersAndClosesIdleOnes) {
  base::FakeClock clock;
  std::mutex logMu;
  std::vector<std::string> logged;
  Got got;
  Collector c({.role = "passive",
               .host = "127.0.0.1",
               .listen = "127.0.0.1:0",
               .clock = &clock,
               .log =
                   [&](std::string_view, std::string_view m) {
                     std::lock_guard lock(logMu);
                     logged.emplace_back(m);
                   }},
              got.Fn());
  ASSERT_TRUE(c.Start());
  std::vector<platform::TcpConn> open;
  for (int i = 0; i < 4; ++i) open.push_back(WitsSender(c));
  ASSERT_TRUE(open[0].Write(base::Context(), WitsBytes(kWitsRecord),
                            std::chrono::steady_clock::now() + 2s));
  ASSERT_TRUE(testing::WaitUntil([&] { return got.Size() == 1 && c.Connected(); }));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(logMu);
    return logged.size() == 4;
  }));
  platform::TcpConn fifth = WitsSender(c);
  EXPECT_TRUE(ClosedByCollector(fifth));
  {
    std::lock_guard lock(logMu);
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_NE(logged[4].find("refused a connection from 127.0.0.1:"), std::string::npos)
        << logged[4];
  }
  // Five minutes of silence on the fake clock close them all; a new sender is then taken.
  clock.Advance(5min);
  for (auto& conn : open) EXPECT_TRUE(ClosedByCollector(conn));
  ASSERT_TRUE(testing::WaitUntil([&] { return !c.Connected(); }));
  platform::TcpConn again = WitsSender(c);
  ASSERT_TRUE(
      again.Write(base::Context(), WitsBytes(kWitsRecord), std::chrono::steady_clock::now() + 2s));
  ASSERT_TRUE(testing::WaitUntil([&] { return got.Size() == 2; }));
  // Close ends the open connection and frees the port at once.
  const std::string addr = c.Addr();
  c.Close();
  EXPECT_TRUE(ClosedByCollector(again));
  Collector next({.role = "passive", .listen = addr}, {});
  EXPECT_TRUE(next.Start());
  next.Close();
}

TEST(Wits0Collector, PassiveRoleRefusesOtherSenders) {
  std::mutex logMu;
  std::vector<std::string> logged;
  Collector c({.role = "passive",
               .host = "127.0.0.2",
               .listen = "127.0.0.1:0",
               .log =
                   [&](std::string_view, std::string_view m) {
                     std::lock_guard lock(logMu);
                     logged.emplace_back(m);
                   }},
              {});
  ASSERT_TRUE(c.Start());
  platform::TcpConn from = WitsSender(c);
  EXPECT_TRUE(ClosedByCollector(from));
  std::lock_guard lock(logMu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("not the data system 127.0.0.2"), std::string::npos) << logged[0];
}

// The far end going away ends Wait with the error, whether the port is named directly or by a
// link that is then made again for another device (as a by-id link is when an adapter is plugged
// in again).
TEST(Wits0Collector, SerialRoleEndsWhenThePortStops) {
  for (const bool viaLink : {false, true}) {
    SCOPED_TRACE(viaLink ? "via a link" : "by its path");
    testing::TempDir dir;
    auto pty = std::make_unique<linkstream::TestPty>();
    linkstream::TestPty other;
    ASSERT_TRUE(pty->Ready() && other.Ready());
    const std::filesystem::path link = dir / "port";
    if (viaLink) std::filesystem::create_symlink(pty->Path(), link);
    Got got;
    Collector c({.serialPort = viaLink ? link.string() : pty->Path()}, got.Fn());
    ASSERT_TRUE(c.Start());
    EXPECT_TRUE(c.Connected());
    ASSERT_TRUE(pty->Send(kWitsRecord));
    ASSERT_TRUE(testing::WaitUntil([&] { return got.Size() == 1; }));
    EXPECT_EQ(c.LatestOf("0108").item.value, 1234.5);
    base::CancelSource stop;  // ends the wait when the reader does not, so a fault fails
    auto waited = std::async(std::launch::async, [&] { return c.Wait(stop.Get()); });
    if (viaLink) {
      std::filesystem::remove(link);
      std::filesystem::create_symlink(other.Path(), link);
    }
    pty.reset();  // the far end goes away
    const bool ended = waited.wait_for(5s) == std::future_status::ready;
    stop.Cancel();
    auto st = waited.get();
    EXPECT_TRUE(ended);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("wits0: the serial port stopped delivering data", 0), 0u)
        << st.error().Message();
    EXPECT_FALSE(c.Connected());
  }
}

TEST(Wits0Driver, SettingsAndRegistration) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::int64_t trapPort;
    bool passive;
    std::string serialPort;
    std::string role;
    std::string mode;
    std::string link;
  };
  for (const Case& c : std::vector<Case>{
           {"", 5000, 0, false, "", "passive", "tcp", "listening on :5000"},
           {"10.0.0.9", 0, 1, false, "", "passive", "tcp", "10.0.0.9:1200"},
           {"10.0.0.9", 0, 0, true, "", "passive", "tcp", "10.0.0.9:1200"},
           {"10.0.0.9", 0, 0, false, "", "active", "tcp", "10.0.0.9:1200"},
           {"10.0.0.9", 0, 0, true, "/dev/ttyS2", "active", "serial", "/dev/ttyS2"},
       }) {
    project::Device d;
    d.host = c.host;
    d.port = c.port;
    d.trapPort = c.trapPort;
    project::SetOwn(d, kPassiveKey, c.passive);
    d.serialPort = c.serialPort;
    auto cfg = ConfigOf(d);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->role, c.role) << c.link;
    EXPECT_EQ(cfg->mode, c.mode) << c.link;
    EXPECT_EQ(LinkOf(d), c.link);
    if (c.role == "passive") {
      EXPECT_EQ(cfg->listen, fmt::format(":{}", c.port ? c.port : 1200));
    }
  }
  EXPECT_TRUE(sources::Supported("wits0"));
  auto d = project::FindProtocol("wits0");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->awaitingDriver);
  project::Tag tag;
  tag.source.path = "108";
  EXPECT_EQ(d->checkAddress(tag).error().Message(),
            "wits0: \"108\" is not a 4-digit code, e.g. 0108");
}

// A passive device on the generic pushed driver: a number and a text reach their tags, and
// silence turns them STALE.
TEST(Wits0Driver, RecordsReachTheTags) {
  project::Project project;
  project.tags = {testing::PolledTag("depth", "0108", "float64"),
                  testing::PolledTag("pump", "record=1 item=24", "ascii")};
  project::Device dev = testing::PolledDevice("wits0", 1000);
  dev.host = "127.0.0.1";
  project::SetOwn(dev, kPassiveKey, true);
  dev.port = testing::FreePort();
  sources::Deps deps;
  const sources::DriverKind<Config> kind = WitsKind();
  std::vector<sources::Configured<Config>> devices = {{dev, ConfigOf(dev).value()}};
  devices[0].config.listen = fmt::format("127.0.0.1:{}", dev.port);
  testing::Emitted emitted;  // outlives the driver
  auto driver = kind.make(project, std::move(devices), deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  platform::TcpConn sender;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto c = platform::TcpConn::Dial(base::Context(), "127.0.0.1",
                                     static_cast<std::uint16_t>(dev.port), 1s);
    if (!c) return false;
    sender = std::move(*c);
    return true;
  }));
  ASSERT_TRUE(
      sender.Write(base::Context(), WitsBytes(kWitsRecord), std::chrono::steady_clock::now() + 2s));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto depth = emitted.Last("depth");
    auto pump = emitted.Last("pump");
    return depth && depth->Number() == 1234.5 && pump &&
           pump->value == tags::AnyValue(std::string("ON"));
  }));
  // Nothing more is sent: the tags go STALE after ten poll intervals (1 s).
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto depth = emitted.Last("depth");
        return depth && depth->quality == tags::Quality(tags::kStale);
      },
      std::chrono::milliseconds(5000)));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::wits0
