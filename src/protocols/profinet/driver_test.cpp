// The driver on the generic poller: the device found by DCP on an in-memory segment, its IO data
// read from scapy's read implicit service on 127.0.0.1.
#include "protocols/profinet/driver.hpp"

#include <gtest/gtest.h>

#include "protocols/profinet/test_station.hpp"
#include "support/emitted.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::Emitted;
using tarveloquin::testing::PolledTag;

const Mac kDriverStation = {0x00, 0x1b, 0x1b, 0x00, 0x02, 0x01};

TEST(ProfinetDriver, PollsRefusesTagsAndReconnects) {
  const int port = tarveloquin::testing::FreePort();
  auto device = std::make_unique<ScapyRpcDevice>(port);
  if (!device->skip.empty()) GTEST_SKIP() << device->skip;
  rawlink::TestSegment seg("pn-driver");
  SimStation station(seg.Switch(), {kDriverStation, "plc-1", "127.0.0.1"});

  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  d.interface = "pn-driver";
  d.mac = rawlink::MacString(kDriverStation);
  d.port = port;
  project::Project project;
  project.tags = {PolledTag("in", "slot 1 subslot 1 byte 0", "int16"),
                  PolledTag("out", "slot 1 subslot 1 outputs", "uint16"),
                  PolledTag("held", "slot 3 subslot 1", "int16"),
                  PolledTag("refused", "slot 10 subslot 1", "int16")};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledProfinet(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  EXPECT_EQ((*driver)->Status().at(0).link, "00:1b:1b:00:02:01 on pn-driver");
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto in = emitted.Last("in");
    auto out = emitted.Last("out");
    auto held = emitted.Last("held");
    auto refused = emitted.Last("refused");
    return in && out && held && refused && in->Number() == 0x1234 && out->Number() == 0x5678;
  }));
  // A bad provider status and a refusal fail their tags only.
  EXPECT_EQ(emitted.Last("held")->quality, tags::kBad);
  EXPECT_EQ(emitted.Last("refused")->quality, tags::kBad);
  EXPECT_EQ(emitted.Last("in")->quality, tags::kGood);

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[0], .value = 1, .words = {1}};
  auto written = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "profinet is read-only in this runtime");

  // A silent device brings a reconnection, which fails while it stays silent.
  device.reset();
  EXPECT_TRUE(emitted.WaitForQuality("in", tags::kDisconnected));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
