// The device against an independent BACnet/IP client: node-bacnet (tests/bacnet_peer) asks the
// device under test over 127.0.0.1 and prints what it decoded.
#include <gtest/gtest.h>

#include <filesystem>

#include "protocols/bacnetdevice/destination.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::bacnetdevice {
namespace {

class BacnetDeviceInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "bacnet_peer";
    if (tarveloquin::testing::FindOnPath("node").empty() ||
        !std::filesystem::exists(dir / "node_modules" / "node-bacnet")) {
      GTEST_SKIP() << "node or node-bacnet is missing (scripts/setup.sh installs them)";
    }
    port_ = tarveloquin::testing::FreePort();
    auto d = NewDestination(base::Json{{"host", "127.0.0.1"},
                                       {"port", port_},
                                       {"deviceInstance", 260001},
                                       {"deviceName", "GW"}},
                            {.name = "bms"});
    ASSERT_TRUE(d);
    dest_ = std::move(*d);
    dest_->Configure({{.id = "temp", .name = "Temp", .device = "Line1", .dataType = "number"},
                      {.id = "run", .name = "Run", .device = "Line1", .dataType = "bool"}});
    dest_->Update({.tagId = "temp", .value = 21.5, .quality = "GOOD"});
    dest_->Update({.tagId = "run", .value = true, .quality = "GOOD"});
    dest_->Start(base::Context());
    ASSERT_TRUE(tarveloquin::testing::WaitUntil(
        [this] { return dest_->Status().state == adapter::kStateConnected; }));
    peer_.emplace(std::vector<std::string>{"node", (dir / "client.js").string()});
    ASSERT_TRUE(peer_->Started());
    auto ready = peer_->ReadLine();
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << peer_->Stderr();
  }
  void TearDown() override {
    if (peer_) peer_->Stop();
    if (dest_) dest_->Close();
  }

  // Sends one command (the device's address added) and gives the decoded answer.
  base::Json Ask(base::Json cmd) {
    cmd["device"] = fmt::format("127.0.0.1:{}", port_);
    EXPECT_TRUE(peer_->WriteLine(cmd.dump()));
    auto line = peer_->ReadLine();
    if (!line) return base::Json{{"error", "no answer: " + peer_->Stderr()}};
    return base::Json::parse(*line);
  }

  int port_ = 0;
  std::unique_ptr<Destination> dest_;
  std::optional<tarveloquin::testing::PeerProcess> peer_;
};

base::Json Id(int type, int instance) { return {{"type", type}, {"instance", instance}}; }

TEST_F(BacnetDeviceInterop, WhoIsAndWhoHas) {
  auto all = Ask({{"op", "whoIs"}});
  ASSERT_EQ(all["answers"].size(), 1U) << all.dump();
  const base::Json& iAm = all["answers"][0]["iAm"];
  EXPECT_EQ(iAm["deviceId"], 260001) << all.dump();
  EXPECT_EQ(iAm["maxApdu"], 1476) << all.dump();
  EXPECT_EQ(iAm["segmentation"], 3) << all.dump();
  EXPECT_EQ(iAm["vendorId"], 0) << all.dump();
  EXPECT_EQ(Ask({{"op", "whoIs"}, {"lowLimit", 260001}, {"highLimit", 260001}})["answers"].size(),
            1U);
  EXPECT_EQ(Ask({{"op", "whoIs"}, {"lowLimit", 1}, {"highLimit", 260000}})["answers"].size(), 0U);

  auto byName = Ask({{"op", "whoHas"}, {"name", "Line1.Temp"}});
  ASSERT_EQ(byName["answers"].size(), 1U) << byName.dump();
  EXPECT_EQ(byName["answers"][0]["iHave"]["objectId"], Id(0, 1)) << byName.dump();
  EXPECT_EQ(byName["answers"][0]["iHave"]["objectName"], "Line1.Temp") << byName.dump();
  auto byId = Ask({{"op", "whoHas"}, {"objectId", Id(3, 1)}});
  ASSERT_EQ(byId["answers"].size(), 1U) << byId.dump();
  EXPECT_EQ(byId["answers"][0]["iHave"]["objectName"], "Line1.Run") << byId.dump();
  EXPECT_EQ(Ask({{"op", "whoHas"}, {"name", "GW"}})["answers"].size(), 0U);
  EXPECT_EQ(
      Ask({{"op", "whoHas"}, {"lowLimit", 1}, {"highLimit", 2}, {"name", "Line1.Temp"}})["answers"]
          .size(),
      0U);
}

TEST_F(BacnetDeviceInterop, ReadsAndRefusals) {
  auto pv = Ask({{"op", "rp"}, {"objectId", Id(0, 1)}, {"property", 85}});
  ASSERT_TRUE(pv.contains("value")) << pv.dump();
  EXPECT_EQ(pv["value"]["values"][0]["value"], 21.5) << pv.dump();
  auto name = Ask({{"op", "rp"}, {"objectId", Id(8, 4194303)}, {"property", 77}});
  EXPECT_EQ(name["value"]["values"][0]["value"], "GW") << name.dump();
  EXPECT_EQ(name["value"]["objectId"], Id(8, 260001)) << name.dump();
  auto entry = Ask({{"op", "rp"}, {"objectId", Id(8, 260001)}, {"property", 76}, {"index", 3}});
  EXPECT_EQ(entry["value"]["values"][0]["value"], Id(3, 1)) << entry.dump();
  auto count = Ask({{"op", "rp"}, {"objectId", Id(8, 260001)}, {"property", 76}, {"index", 0}});
  EXPECT_EQ(count["value"]["values"][0]["value"], 3) << count.dump();
  auto unknown = Ask({{"op", "rp"}, {"objectId", Id(0, 1)}, {"property", 9999}});
  EXPECT_NE(unknown.value("error", "").find("Class: PROPERTY (2) Code: UNKNOWN_PROPERTY (32)"),
            std::string::npos)
      << unknown.dump();

  auto rpm = Ask({{"op", "rpm"},
                  {"specs",
                   {{{"objectId", Id(0, 1)}, {"properties", {{{"id", 8}}}}},
                    {{"objectId", Id(8, 260001)}, {"properties", {{{"id", 105}}}}},
                    {{"objectId", Id(3, 1)}, {"properties", {{{"id", 80}}}}}}}});
  ASSERT_TRUE(rpm.contains("value") && rpm["value"].contains("values")) << rpm.dump();
  const base::Json& objects = rpm["value"]["values"];
  ASSERT_EQ(objects.size(), 3U) << rpm.dump();
  EXPECT_EQ(objects[0]["values"].size(), PropertyList(kTypeAnalogInput).size()) << rpm.dump();
  std::size_t required = 0;
  for (std::uint32_t p : PropertyList(kDeviceType)) required += IsOptionalProperty(p) ? 0 : 1;
  EXPECT_EQ(objects[1]["values"].size(), required) << rpm.dump();
  ASSERT_FALSE(objects[2]["values"].empty()) << rpm.dump();
  for (const auto& v : objects[2]["values"]) {
    EXPECT_TRUE(IsOptionalProperty(v["id"].get<std::uint32_t>())) << rpm.dump();
  }

  auto wp = Ask({{"op", "wp"}, {"objectId", Id(0, 1)}, {"property", 85}});
  EXPECT_NE(wp.value("error", "").find("Class: PROPERTY (2) Code: WRITE_ACCESS_DENIED (40)"),
            std::string::npos)
      << wp.dump();
  auto wpm = Ask({{"op", "wpm"}, {"objectId", Id(0, 1)}, {"property", 85}});
  EXPECT_NE(wpm.value("error", "").find("Class: PROPERTY (2) Code: WRITE_ACCESS_DENIED (40)"),
            std::string::npos)
      << wpm.dump();
  auto cov = Ask({{"op", "cov"}, {"objectId", Id(0, 1)}});
  // node-bacnet words a Reject like an Abort; reason 9 is unrecognized-service (the bytes are
  // checked in services_test.cpp).
  EXPECT_EQ(cov.value("error", ""), "BacnetAbort - Reason:9") << cov.dump();
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
