// The driver's parts and the registered kind on the generic poller against a scripted recorder.
#include "protocols/yokogawa/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/emitted.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::yokogawa {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::PolledTag;

testing::PeerBytes RecorderReply(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RecorderDriver, DeviceSettings) {
  project::Device tcp;
  tcp.host = "rec1";
  auto tc = ConfigOf(tcp);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->mode, "tcp");
  EXPECT_EQ(tc->port, kDefaultPort);
  EXPECT_EQ(tc->timeout, base::Duration(5s));
  EXPECT_EQ(LinkOf(tcp), "rec1:34260");

  project::Device serial;
  serial.serialPort = "COM2";
  serial.host = "ignored";
  serial.unitId = 1;
  serial.limits.timeoutMs = 250;
  auto sc = ConfigOf(serial);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->mode, "serial");
  EXPECT_EQ(sc->station, 1);
  EXPECT_EQ(sc->host, "");
  EXPECT_EQ(sc->timeout, base::Duration(250ms));
  EXPECT_EQ(LinkOf(serial), "COM2");
  serial.serialPort = "  ";
  EXPECT_EQ(ConfigOf(serial)->mode, "tcp");
}

TEST(RecorderDriver, ReadValueTakesTheTagsChannel) {
  struct Case {
    std::string reply, error;
    double value = 0;
  };
  const Case cases[] = {
      {"EA\r\nN 003    mV    +1.5\r\nEN\r\n", "", 1.5},
      {"EA\r\nS 003    mV    -----\r\nEN\r\n", "channel 3 reads skip"},
      {"EA\r\nE 003    mV    +1.5\r\nEN\r\n", "channel 3 reads error"},
      {"EA\r\nB 003    mV    +1.5\r\nEN\r\n", "channel 3 reads b"},
      {"EA\r\nN 004    mV    +1.5\r\nEN\r\n", "channel 3 was not in the recorder's answer"},
      {"E0\r\n", "channel 3 was not in the recorder's answer"},
  };
  std::size_t next = 0;
  testing::ScriptedPeer peer([&](testing::PeerSession& s) {
    while (next < std::size(cases)) {
      auto request = s.Read(12);
      if (!request) return;
      EXPECT_EQ(std::string(request->begin(), request->end()), "FD 0,03,03\r\n");
      s.Send(RecorderReply(cases[next++].reply));
    }
  });
  Client client({.mode = "tcp", .host = "127.0.0.1", .port = peer.Port(), .timeout = 2s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto v = ReadValue(base::Context(), client, 3);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(client.Connected());
}

TEST(RecorderPoll, DriverPollsChannelsReadOnly) {
  testing::ScriptedPeer peer([](testing::PeerSession& s) {
    for (;;) {
      auto request = s.Read(12, 3s);
      if (!request) return;
      const std::string fd(request->begin(), request->end());
      if (fd == "FD 0,01,01\r\n") {
        s.Send(RecorderReply("EA\r\nDATE 24/05/01\r\nN 001    mV    +21.5\r\nEN\r\n"));
      } else {
        s.Send(RecorderReply("EA\r\nS 002    mV    -----\r\nEN\r\n"));
      }
    }
  });
  project::Project project;
  project.tags = {PolledTag("temp", "CH001", "float64"), PolledTag("off", "ch2", "float64")};
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 2000);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewPolledDriver(PolledRecorder(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto temp = emitted.Last("temp");
    auto off = emitted.Last("off");
    return temp && temp->Number() == 21.5 && off && off->quality == tags::kBad;
  }));
  EXPECT_EQ(emitted.Last("off")->error, "channel 2 reads skip");
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{}", peer.Port()));
  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->CanWrite());
  (*driver)->Close();

  project.tags = {PolledTag("bad", "CH 7", "float64")};
  auto refused = tarveloquin::testing::NewPolledDriver(PolledRecorder(), project, d);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("yokogawa: \"CH 7\" is not a channel number"),
            std::string::npos)
      << refused.error().Message();
}

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa
