// The driver on the generic pushed driver, fed with datagrams the test sends on loopback.
#include "protocols/egd/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "platform/udp.hpp"
#include "protocols/egd/test_datagrams.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::egd {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::PolledTag;

// One running "ge-egd" driver on 127.0.0.1 and a free port, its clock, what it emits and logs,
// and a socket that sends it datagrams.
class EgdRig {
 public:
  explicit EgdRig(std::vector<project::Tag> tags)
      : port_(static_cast<std::uint16_t>(tarveloquin::testing::FreePort())) {
    project_.tags = project::List<project::Tag>(std::move(tags));
  }
  ~EgdRig() {
    if (driver_) driver_->Close();
  }

  void Start() {
    project::Device d;
    d.id = d.name = "plc";
    d.enabled = true;
    d.protocol = std::string(kProtocol);
    d.host = "127.0.0.1";
    d.port = port_;
    d.limits.reconnectIntervalMs = 100;
    sources::Deps deps;
    deps.clock = &clock_;
    deps.logf = [this](std::string_view, std::string_view message) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(message);
    };
    auto config = ConfigOf(d);
    ASSERT_TRUE(config);
    auto driver = NewDriver(project_, {{d, *config}}, deps);
    ASSERT_TRUE(driver) << driver.error().Message();
    driver_ = std::move(*driver);
    driver_->Start(base::Context(), emitted_.Fn());
    auto sender = platform::UdpSocket::Dial(base::Context(), fmt::format("127.0.0.1:{}", port_));
    ASSERT_TRUE(sender) << sender.error().Message();
    sender_ = std::move(*sender);
  }

  void Send(const Bytes& datagram) { ASSERT_TRUE(sender_.Send(datagram)); }
  // Sends until `done` holds: the listener binds on its own task, some time after Start.
  bool SendUntil(const Bytes& datagram, const std::function<bool()>& done) {
    return tarveloquin::testing::WaitUntil([&] {
      (void)sender_.Send(datagram);
      std::this_thread::sleep_for(10ms);
      return done();
    });
  }
  int Count(std::string_view tagId) {
    std::lock_guard lock(emitted_.mu);
    return static_cast<int>(std::ranges::count_if(emitted_.values, [&](const tags::Value& v) {
      return v.tagId == tagId && v.quality == tags::kGood;
    }));
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  std::uint16_t Port() const { return port_; }
  base::FakeClock& Clock() { return clock_; }
  tarveloquin::testing::Emitted& Emitted() { return emitted_; }
  sources::Driver& Driver() { return *driver_; }

 private:
  const std::uint16_t port_;
  project::Project project_;
  base::FakeClock clock_;
  tarveloquin::testing::Emitted emitted_;  // outlives the driver
  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::unique_ptr<sources::Driver> driver_;
  platform::UdpSocket sender_;
};

TEST(EgdDriver, CutsOfTheDataBecomeSamples) {
  EgdRig rig({PolledTag("wide", "5:4", "int32"),
              PolledTag("far", "5:99999999999999999999", "uint16"), PolledTag("a0", "7:0", "int32"),
              PolledTag("a4", "7:4", "int32")});
  rig.Start();
  const Bytes five = EgdDatagram({.exchange = 5, .data = {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}});
  ASSERT_TRUE(rig.SendUntil(five, [&] { return rig.Count("wide") > 0; }));
  auto wide = rig.Emitted().Last("wide");
  EXPECT_EQ(wide->raw, (std::vector<std::uint16_t>{0x5678, 0x1234}));
  EXPECT_EQ(wide->Number(), 0x56781234);

  // Dropped or empty for the tags: 31 octets, a bare header, an exchange no tag names. Then six
  // octets of data in a "no new data" datagram: the cut at 0 fits, the cut at 4 does not.
  Bytes short31 = EgdDatagram({.exchange = 7, .data = {1, 2, 3, 4}});
  short31.resize(31);
  rig.Send(short31);
  rig.Send(EgdDatagram({.exchange = 7}));
  rig.Send(EgdDatagram({.exchange = 99, .data = Bytes(8, 1)}));
  rig.Send(EgdDatagram({.exchange = 7, .status = 0, .data = {0x02, 0x00, 0x01, 0x00, 9, 9}}));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return rig.Count("a0") > 0; }));
  EXPECT_EQ(rig.Emitted().Last("a0")->raw, (std::vector<std::uint16_t>{0x0002, 0x0001}));
  rig.Send(five);  // a marker: everything sent before it has been taken
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return rig.Count("wide") >= 2; }));
  EXPECT_EQ(rig.Count("a0"), 1);
  EXPECT_EQ(rig.Count("a4"), 0);
  EXPECT_EQ(rig.Count("far"), 0);

  const auto status = rig.Driver().Status().at(0);
  EXPECT_EQ(status.link, fmt::format("udp 127.0.0.1:{}", rig.Port()));
  EXPECT_EQ(status.state, "connected");
}

TEST(EgdDriver, SecondProducerIsWarnedOnce) {
  EgdRig rig({PolledTag("v", "1:0", "uint16")});
  rig.Start();
  const Bytes fromA = EgdDatagram({.exchange = 1, .producer = {10, 0, 0, 5}, .data = {1, 0}});
  const Bytes fromB = EgdDatagram({.exchange = 1, .producer = {10, 0, 0, 6}, .data = {2, 0}});
  ASSERT_TRUE(rig.SendUntil(fromA, [&] { return rig.Count("v") > 0; }));
  const int before = rig.Count("v");
  rig.Send(fromB);
  rig.Send(fromA);
  rig.Send(fromB);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return rig.Count("v") >= before + 3; }));
  // Both producers' values still arrive; the mix is reported once.
  const auto logs = rig.Logs();
  EXPECT_EQ(std::ranges::count(logs,
                               "egd: exchange 1 comes from 10.0.0.5 and 10.0.0.6; their "
                               "values mix"),
            1);
}

TEST(EgdDriver, SilenceTurnsTheTagsStale) {
  EgdRig rig({PolledTag("v", "3:0", "uint16")});  // polled every 100 ms: silent after 1 s
  rig.Start();
  ASSERT_TRUE(rig.SendUntil(EgdDatagram({.exchange = 3, .data = {7, 0}}),
                            [&] { return rig.Count("v") > 0; }));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rig.Clock().WaitForSleepers(1));
    rig.Clock().Advance(250ms);
  }
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto v = rig.Emitted().Last("v");
    return v && v->quality == tags::kStale;
  }));
  EXPECT_EQ(rig.Emitted().Last("v")->error, "no sample for 1s");
}

TEST(EgdDriver, TakenPortReportsTheTagsDisconnected) {
  EgdRig rig({PolledTag("v", "1:0", "uint16")});
  auto taken =
      platform::UdpSocket::Listen(base::Context(), fmt::format("127.0.0.1:{}", rig.Port()));
  ASSERT_TRUE(taken) << taken.error().Message();
  rig.Start();
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto v = rig.Emitted().Last("v");
    return v && v->quality == tags::kDisconnected;
  }));
  EXPECT_TRUE(rig.Emitted().Last("v")->error.starts_with(
      fmt::format("egd: listen 127.0.0.1:{}: ", rig.Port())))
      << rig.Emitted().Last("v")->error;
  EXPECT_EQ(rig.Driver().Status().at(0).state, "error");
}

TEST(EgdDriver, DeviceSettings) {
  project::Device d;
  EXPECT_EQ(ConfigOf(d)->bindAddr, "0.0.0.0:18246");
  d.host = " 192.168.1.2 ";
  d.port = 5000;
  EXPECT_EQ(ConfigOf(d)->bindAddr, "192.168.1.2:5000");
  d.host = "::1";
  EXPECT_EQ(ConfigOf(d)->bindAddr, "[::1]:5000");
  d.port = 70000;
  EXPECT_EQ(ConfigOf(d).error().Message(), "listen port must be 1-65535");
}

}  // namespace
}  // namespace tarveloquin::protocols::egd
