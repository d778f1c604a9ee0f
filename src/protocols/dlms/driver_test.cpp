// The driver's device settings and addresses, and the registered kind on the generic poller
// against the scripted meter.
#include "protocols/dlms/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/dlms/settings.hpp"
#include "protocols/dlms/test_hex.hpp"
#include "support/dlms_meter.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

using tarveloquin::testing::DlmsMeter;
using tarveloquin::testing::Emitted;
using tarveloquin::testing::PolledTag;
using namespace std::chrono_literals;

TEST(DlmsDriver, DeviceSettings) {
  project::Device d;
  d.host = "::1";
  auto c = ConfigOf(d);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(LinkOf(d), "::1:4059");
  EXPECT_EQ(c->port, 4059);
  EXPECT_EQ(c->client, 16);
  EXPECT_EQ(c->server, 1);
  EXPECT_EQ(c->auth, "none");
  EXPECT_EQ(c->timeoutSec, 10);
  struct Timeout {
    std::int64_t ms;
    int sec;
  };
  for (const Timeout& t :
       {Timeout{2500, 3}, Timeout{1, 1}, Timeout{1000, 1}, Timeout{1001, 2}, Timeout{0, 10},
        Timeout{-5, 10}, Timeout{std::numeric_limits<std::int64_t>::max(), 1 << 30}}) {
    d.limits.timeoutMs = t.ms;
    EXPECT_EQ(ConfigOf(d)->timeoutSec, t.sec) << t.ms;
  }
  project::SetOwn(d, kClientKey, 70000);
  EXPECT_EQ(ConfigOf(d).error().Message(), "client address must be 0-65535");

  // The password comes from the credential store and switches the association to "low".
  project::SetOwn(d, kClientKey, 32);
  d.id = "meter-1";
  sources::Deps deps;
  deps.secret = [](std::string_view owner, std::string_view field) {
    return owner == "meter-1" && field == "password" ? std::string("s3cret") : std::string();
  };
  const Config low = WithSecret(ConfigOf(d).value(), d, deps);
  EXPECT_EQ(low.auth, "low");
  EXPECT_EQ(low.password, "s3cret");
  EXPECT_EQ(WithSecret(ConfigOf(d).value(), d, sources::Deps{}).auth, "none");
}

TEST(DlmsDriver, Addresses) {
  for (const char* path : {"1.0.1.8.0.255", " 1.0.1.8.0 ", "0100010800FF"}) {
    auto a = AddressOf(PolledTag("t", path, "float64"));
    ASSERT_TRUE(a.has_value()) << path;
    EXPECT_EQ(a->String(), "1.0.1.8.0.255");
  }
  EXPECT_EQ(AddressOf(PolledTag("t", "  ", "float64")).error().Message(),
            "dlms: no OBIS code, e.g. 1.0.1.8.0.255");
  auto description = project::FindProtocol("dlms-cosem");
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->awaitingDriver);
  EXPECT_EQ(description->checkAddress(PolledTag("t", "1.0.1.8", "float64")).error().Message(),
            "dlms: OBIS code \"1.0.1.8\" must have six groups A.B.C.D.E.F");
  EXPECT_EQ(description->checkAddress(PolledTag("t", " ", "float64")).error().Message(),
            "dlms: no OBIS code, e.g. 1.0.1.8.0.255");
  // The public client signs in without a password; any other client names one.
  project::Device d;
  d.id = "m";
  d.name = "Meter";
  d.host = "10.0.0.9";
  EXPECT_TRUE(description->deviceSignIns(d).empty());
  project::SetOwn(d, kClientKey, 32);
  auto signIns = description->deviceSignIns(d);
  ASSERT_EQ(signIns.size(), 1u);
  EXPECT_EQ(signIns[0].field, "password");
  EXPECT_EQ(signIns[0].server, "DLMS/COSEM meter 10.0.0.9:4059");
}

struct DlmsRun {
  std::unique_ptr<sources::Driver> driver;
  Emitted emitted;
};

// The registered kind, as the engine makes it, over two tags of the meter.
void StartDlms(DlmsRun& run, const project::Device& d, const sources::Deps& deps) {
  project::Project project;
  project.devices = {d};
  project.tags = {PolledTag("energy", "1.0.1.8.0.255", "float64"),
                  PolledTag("power", "1.0.1.7.0", "float64")};
  auto driver = tarveloquin::testing::NewDriver(DlmsKind(), project, {d}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  run.driver = std::move(*driver);
  run.driver->Start(base::Context(), run.emitted.Fn());
}

project::Device MeterDevice(std::uint16_t port) {
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, port, 1000);
  d.name = "meter";
  return d;
}

TEST(DlmsDriver, PollsScaledRegisters) {
  DlmsMeter meter;
  meter.Set({1, 0, 1, 8, 0, 255}, 2, {.data = Hex("12 30 39")});
  meter.Set({1, 0, 1, 8, 0, 255}, 3, {.data = Hex("02 02 0F FE 16 1E")});
  meter.Set({1, 0, 1, 7, 0, 255}, 2, {.data = Hex("05 FF FF FF FE")});
  DlmsRun run;
  StartDlms(run, MeterDevice(meter.Port()), sources::Deps{});
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto energy = run.emitted.Last("energy");
    auto power = run.emitted.Last("power");
    return energy && power && energy->quality == tags::kGood && energy->Number() == 123.45 &&
           power->Number() == -2.0;
  }));
  EXPECT_EQ(run.driver->Status().at(0).link, fmt::format("127.0.0.1:{}", meter.Port()));
  const auto frames = meter.Received();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].source, 16);
  EXPECT_EQ(frames[0].destination, 1);
  EXPECT_EQ(frames[0].apdu.size(), 31u);  // no authentication
  run.driver->Close();
}

TEST(DlmsDriver, PortsAndStoredPassword) {
  DlmsMeter meter({.password = "s3cret"});
  meter.Set({1, 0, 1, 8, 0, 255}, 2, {.data = Hex("12 30 39")});
  project::Device d = MeterDevice(meter.Port());
  project::SetOwn(d, kClientKey, 32);
  project::SetOwn(d, kServerKey, 17);
  sources::Deps deps;
  deps.secret = [](std::string_view owner, std::string_view field) {
    return owner == "plc" && field == "password" ? std::string("s3cret") : std::string();
  };
  DlmsRun run;
  StartDlms(run, d, deps);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto energy = run.emitted.Last("energy");
    return energy && energy->Number() == 12345.0;
  }));
  const auto frames = meter.Received();
  EXPECT_EQ(frames[0].source, 32);
  EXPECT_EQ(frames[0].destination, 17);
  EXPECT_NE(
      base::HexSpaced(frames[0].apdu).find("8A 02 07 80 8B 07 60 85 74 05 08 02 01 AC 08 80 06"),
      std::string::npos);
  run.driver->Close();
}

TEST(DlmsDriver, RefusedAssociationLeavesTagsDisconnected) {
  DlmsMeter meter({.refuseAll = true});
  DlmsRun run;
  StartDlms(run, MeterDevice(meter.Port()), sources::Deps{});
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto energy = run.emitted.Last("energy");
    auto power = run.emitted.Last("power");
    return energy && power && energy->quality == tags::kDisconnected &&
           power->quality == tags::kDisconnected;
  }));
  const auto status = run.driver->Status().at(0);
  EXPECT_NE(status.lastError.find("dlms: meter refused the association: rejected-permanent"),
            std::string::npos)
      << status.lastError;
  run.driver->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::dlms
