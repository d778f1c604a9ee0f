// The client and the driver against a HART-IP field device written from the protocol's published
// layouts (tests/hartip_peer/field_device.py), one of each universal command revision. That
// device answers long frames at its unique address only, so every read after command 0 shows
// whether the address learned from command 0 is the one the revision forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "protocols/hartip/client.hpp"
#include "protocols/hartip/driver.hpp"
#include "support/emitted.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

using namespace std::chrono_literals;

// The field device of `revision` on a port of its own; `skip` says why it is not there.
struct StandardDevice {
  std::unique_ptr<tarveloquin::testing::PeerProcess> peer;
  std::uint16_t port = 0;
  std::string skip;

  StandardDevice(int revision, const std::filesystem::path& conversation) {
    const auto script = tarveloquin::testing::SourceDir() / "tests/hartip_peer/field_device.py";
    peer = std::make_unique<tarveloquin::testing::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", script.string(), std::to_string(revision), conversation.string()});
    const std::string line = peer->ReadLine(30s).value_or("");
    if (!line.starts_with("ready ")) {
      skip = "the HART-IP field device did not start: " + peer->Stderr();
      return;
    }
    port = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
  }
};

TEST(HartFieldDevice, EachRevisionIsAnsweredAtTheUniqueAddressItsCommandZeroGives) {
  const struct {
    int revision;
    Address unique;  // the manufacturer's (5, 6) or the expanded type's (7) low bits first
    std::uint16_t manufacturerId;
    const char* onTheWire;  // the long address as tshark shows it, primary master bit set
  } cases[] = {
      {5, {.isLong = true, .deviceType = 0x118C, .deviceId = 0x0A0B0C}, 0x51, "918c0a0b0c"},
      {6, {.isLong = true, .deviceType = 0x2606, .deviceId = 0x00BEEF}, 0x66, "a60600beef"},
      {7, {.isLong = true, .deviceType = 0x21A5, .deviceId = 0x7E5A01}, 0x6026, "a1a57e5a01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    tarveloquin::testing::TempDir dir;
    const auto conversation = dir.Path() / "conversation.txt";
    StandardDevice device(c.revision, conversation);
    if (!device.skip.empty()) GTEST_SKIP() << device.skip;
    const base::Context ctx;
    {
      Client client(Config{.host = "127.0.0.1", .port = device.port, .timeout = 1s});
      auto identity = client.Identify(ctx);
      ASSERT_TRUE(identity) << identity.error().Message();
      EXPECT_EQ(identity->hartRevision, c.revision);
      EXPECT_EQ(identity->manufacturerId, c.manufacturerId);
      EXPECT_EQ(identity->LongAddress(), c.unique) << identity->LongAddress().String();
      auto pv = client.ReadPV(ctx);
      ASSERT_TRUE(pv) << pv.error().Message();
      EXPECT_EQ(pv->value, 1.5f);
      EXPECT_EQ(pv->unit, "bar");
      auto loop = client.ReadCurrentPercent(ctx);
      ASSERT_TRUE(loop) << loop.error().Message();
      EXPECT_EQ(loop->currentmA, 14.0f);
      EXPECT_EQ(loop->percent, 62.5f);
      auto dynamic = client.ReadDynamic(ctx);
      ASSERT_TRUE(dynamic) << dynamic.error().Message();
      ASSERT_EQ(dynamic->variables.size(), 1u);
      EXPECT_EQ(dynamic->variables[0].value, 1.5f);
      // The same address given as text reaches the device without command 0 by short frame.
      Client known(Config{
          .host = "127.0.0.1", .port = device.port, .address = c.unique.String(), .timeout = 1s});
      auto again = known.ReadPV(ctx);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->value, 1.5f);
    }

    // tshark reads the conversation (keep alive and close carry no body, which it notes).
    std::vector<tarveloquin::testing::TsharkFrame> frames;
    std::ifstream in(conversation);
    for (std::string who, hex; in >> who >> hex;) {
      Bytes message = tarveloquin::testing::BytesFromHex(hex);
      if (message.size() > 2 && (message[2] == kIdKeepAlive || message[2] == kIdSessionClose)) {
        continue;
      }
      frames.push_back({std::move(message), who == "C"});
    }
    ASSERT_GE(frames.size(), 10u);
    auto decoded = tarveloquin::testing::DecodeWithTshark(frames, kDefaultPort, dir.Path() / "ts");
    if (!decoded.available) continue;
    EXPECT_EQ(decoded.expert, "") << decoded.text;
    EXPECT_NE(decoded.text.find(std::string("Long Address: ") + c.onTheWire), std::string::npos)
        << decoded.text;
  }
}

// The poller reads a revision 5 device's values, and keeps reading them on one session.
TEST(HartFieldDevice, TheDriverReadsARevisionFiveDevice) {
  tarveloquin::testing::TempDir dir;
  StandardDevice device(5, dir.Path() / "conversation.txt");
  if (!device.skip.empty()) GTEST_SKIP() << device.skip;
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("pv", "pv", "float32"),
                  tarveloquin::testing::PolledTag("current", "current", "float32")};
  project.tags[0].pollIntervalMs = 50;
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, device.port, 1000);
  std::vector<sources::Configured<DeviceSettings>> devices = {{d, SettingsOf(d).value()}};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                   sources::Deps{});
  ASSERT_TRUE(driver) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  auto goodPv = [&] {
    std::scoped_lock lock(emitted.mu);
    return std::count_if(emitted.values.begin(), emitted.values.end(), [](const tags::Value& v) {
      return v.tagId == "pv" && v.quality == tags::kGood && v.Number() == 1.5;
    });
  };
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return goodPv() >= 5; }))
      << (*driver)->Status().at(0).lastError;
  auto current = emitted.Last("current");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->quality, tags::kGood) << current->error;
  EXPECT_EQ(current->Number(), 14.0);
  {
    std::scoped_lock lock(emitted.mu);
    for (const tags::Value& v : emitted.values) {
      EXPECT_EQ(v.quality, tags::kGood) << v.tagId << ": " << v.error;
    }
  }
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
