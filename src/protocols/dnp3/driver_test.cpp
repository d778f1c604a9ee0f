#include "protocols/dnp3/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "project/catalogue.hpp"
#include "protocols/dnp3/test_outstation.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "sources/registry.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

project::Device Dnp3Device(std::string host, std::string serialPort, std::int64_t unitId) {
  project::Device d;
  d.name = "rtu";
  d.protocol = "dnp3";
  d.host = std::move(host);
  d.serialPort = std::move(serialPort);
  d.unitId = unitId;
  return d;
}

TEST(Dnp3Driver, DeviceSettings) {
  project::Device tcp = Dnp3Device("10.0.0.5", "", 0);
  tcp.limits.timeoutMs = 900;  // not consulted: stored projects keep the 5 s
  auto c = ConfigOf(tcp);
  ASSERT_TRUE(c);
  const Config t = WithDefaults(*c);
  EXPECT_EQ(t.mode, "tcp");
  EXPECT_EQ(t.port, 20000);
  EXPECT_EQ(t.outstation, 10);  // unit 0 still means 10
  EXPECT_EQ(t.master, 1);
  EXPECT_EQ(t.timeout, std::chrono::seconds(5));
  EXPECT_EQ(LinkOf(tcp), "10.0.0.5:20000 outstation 0");

  struct ParityCase {
    std::string word;
    std::string letter;
  };
  for (const ParityCase& p : std::initializer_list<ParityCase>{
           {"even", "E"}, {"odd", "O"}, {"none", "N"}, {"", ""}, {"E", "E"}, {"ODD", "O"}}) {
    project::Device serial = Dnp3Device("", "/dev/ttyS0", 4);
    serial.parity = p.word;
    serial.baud = 19200;
    auto s = ConfigOf(serial);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mode, "serial");
    EXPECT_EQ(s->parity, p.letter) << p.word;
    EXPECT_EQ(s->outstation, 4);
    EXPECT_EQ(LinkOf(serial), "/dev/ttyS0 19200 outstation 4");
  }
  EXPECT_EQ(ConfigOf(Dnp3Device("h", "", 70000)).error().Message(),
            "outstation address must be 0-65535");
}

TEST(Dnp3Driver, RegisteredReadOnlyWithItsAddressCheck) {
  EXPECT_TRUE(sources::Supported("dnp3"));
  auto d = project::FindProtocol("dnp3");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->awaitingDriver);
  project::Tag tag;
  tag.source.path = "XY3";
  auto st = d->checkAddress(tag);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "XY3: unknown point class \"XY\" (use AI, AO, BI, BO or CO)");
  tag.source.path = "g30v5 idx0";
  EXPECT_TRUE(d->checkAddress(tag));
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3

namespace tarveloquin::protocols::dnp3 {
namespace {

// Two outstations on one pseudo terminal, polled by the registered kind with the run's table of
// lines: both devices share the port and each tag gets its own station's value.
TEST(Dnp3Poll, OutstationsShareTheRunsLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::atomic<bool> stop{false};
  std::thread stations([&] {
    while (!stop) {
      auto req = testpeer::ReadRequest([&](std::size_t n) -> std::optional<Bytes> {
        const std::string got = pty.Read(n, std::chrono::milliseconds(200));
        if (got.size() != n) return std::nullopt;
        return Bytes(got.begin(), got.end());
      });
      if (!req || req->fragment.size() < 3) continue;
      const Bytes objects = req->fragment[2] == 30
                                ? testpeer::AnalogObject(3, req->destination * 100)
                                : Bytes{1, 2, 0x00, 0, 0, 0x81};
      const Bytes answer = testpeer::OutstationFrames(
          req->destination, req->source, testpeer::ResponseFragment(req->Seq(), objects));
      pty.Send(std::string(answer.begin(), answer.end()));
    }
  });
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("flow", "AI3", "float64"),
                  tarveloquin::testing::PolledTag("pump", "BI0", "bool")};
  project.tags[1].source.deviceId = "plc2";
  project::Device a = tarveloquin::testing::PolledDevice("dnp3", 2000);
  a.serialPort = pty.Path();
  a.unitId = 10;
  auto line = linkstream::TwoStationsOnOneLine(a, "plc2", 11);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(Dnp3Kind(), project, line.devices, line.deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  const bool seen = tarveloquin::testing::WaitUntil([&] {
    auto flow = emitted.Last("flow");
    auto pump = emitted.Last("pump");
    return flow && flow->Number() == 1000 && pump && pump->value == tags::AnyValue(true);
  });
  EXPECT_TRUE(seen) << (emitted.Last("flow") ? emitted.Last("flow")->error : "no flow");
  EXPECT_EQ((*driver)->Status().at(0).link, pty.Path() + " 0 outstation 10");
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 1u);  // one port, two devices
  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->CanWrite());
  (*driver)->Close();
  stop = true;
  stations.join();
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 0u);  // the last release closed it
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
