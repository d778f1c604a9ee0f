#include "protocols/hartip/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "project/catalogue.hpp"
#include "protocols/hartip/test_device.hpp"
#include "protocols/hartip/test_peer.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::PolledTag;
namespace tp = testpeer;

project::Device HartDevice(std::uint16_t port) {
  return tarveloquin::testing::LocalDevice(kProtocol, port, 2000);
}

TEST(HartIpDriver, DialAndLink) {
  project::Device d = HartDevice(0);
  d.host = " plant-gw ";
  d.limits.timeoutMs = 0;
  const struct {
    std::int64_t polling;
    std::string address;
    std::string want;  // empty: dialled
  } cases[] = {
      {0, "", ""},
      {63, "", ""},
      {64, "", "hartip: polling address 64 is not 0-63"},
      {-1, "", "hartip: polling address -1 is not 0-63"},
      {0, "   ", ""},
      {0, " 26A1-123456 ", ""},
      {0, "26A1", "hart: address \"26A1\" is not TTTT-IIIIII (device type and id in hex)"},
  };
  for (const auto& c : cases) {
    d.pollingAddress = c.polling;
    d.address = c.address;
    auto settings = SettingsOf(d);
    ASSERT_TRUE(settings);
    auto client = Dial(*settings, base::SystemClock());
    if (c.want.empty()) {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_EQ((*client)->Settings().port, kDefaultPort);
      EXPECT_EQ((*client)->Settings().timeout, base::Duration(5s));
      EXPECT_FALSE((*client)->Connected());
    } else {
      ASSERT_FALSE(client) << c.polling << " " << c.address;
      EXPECT_EQ(client.error().Message(), c.want);
    }
  }
  d.pollingAddress = 4;
  EXPECT_EQ(LinkOf(*SettingsOf(d)), "plant-gw:5094 polling address 4");
}

// The description: host and port errors, a polling address outside 0-63 a warning only (that
// device fails at connect), and the address check.
TEST(HartIpDriver, Description) {
  struct Report : project::DeviceReport {
    void Error(std::string_view field, std::string message) override {
      notes.push_back(fmt::format("E {}: {}", field, message));
    }
    void Warning(std::string_view field, std::string message) override {
      notes.push_back(fmt::format("W {}: {}", field, message));
    }
    const project::Device* FindDevice(std::string_view) const override { return nullptr; }
    std::vector<std::string> notes;
  };
  const auto description = project::FindProtocol(kProtocol);
  ASSERT_NE(description, nullptr);
  ASSERT_TRUE(description->checkDevice);
  EXPECT_FALSE(description->linkKey);
  const struct {
    const char* host;
    std::int64_t port;
    std::int64_t polling;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.9", 0, 0, {}},
      {"10.0.0.9", 5094, 63, {}},
      {" ", 5094, 0, {"E host: host or IP address is required"}},
      {"gw", 70000, 0, {"E port: port must be 1-65535"}},
      {"gw", 5094, 64, {"W pollingAddress: the polling address must be 0-63"}},
  };
  for (const auto& c : cases) {
    project::Device d = HartDevice(static_cast<std::uint16_t>(0));
    d.host = c.host;
    d.port = c.port;
    d.pollingAddress = c.polling;
    Report report;
    description->checkDevice(d, report);
    EXPECT_EQ(report.notes, c.want) << c.host << " " << c.port << " " << c.polling;
  }
  project::Tag tag = PolledTag("t", "variable 300", "float32");
  auto checked = description->checkAddress(tag);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message(), "hartip: \"variable 300\": device variable codes are 0-255");
  tag.source.path = "dynamic 2";
  EXPECT_TRUE(description->checkAddress(tag));
}

// Every read kind through the driver's read against the scripted field device.
TEST(HartIpDriver, ReadsEachKind) {
  tp::FieldDevice device;
  tp::Server server([&](const Frame& f) { return device.Answer(f); });
  project::Device d = HartDevice(server.Port());
  auto client = Dial(*SettingsOf(d), base::SystemClock());
  ASSERT_TRUE(client);
  const struct {
    const char* address;
    std::variant<double, std::string> want;
  } cases[] = {
      {"pv", 1.5},
      {"current", 14.0},
      {"percent", 50.0},
      {"dynamic 0", 1.5},
      {"sv", 25.0},
      {"variable 5", 42.5},
      {"message", std::string("PUMP STATION 4")},
      {"tag", std::string("FT-100")},
      {"descriptor", std::string("FLOW METER")},
      {"longTag", std::string("")},
  };
  for (const auto& c : cases) {
    auto value = ReadValue({}, **client, ParseRef(c.address).value());
    ASSERT_TRUE(value) << c.address << ": " << value.error().Message();
    ASSERT_TRUE(value->value.has_value());
    if (const double* n = std::get_if<double>(&c.want)) {
      ASSERT_NE(value->value->Double(), nullptr) << c.address;
      EXPECT_EQ(*value->value->Double(), *n) << c.address;
    } else {
      ASSERT_NE(value->value->Text(), nullptr) << c.address;
      EXPECT_EQ(*value->value->Text(), std::get<std::string>(c.want)) << c.address;
    }
  }
  // The device reports PV and SV only; variable 99 is one it does not have.
  auto tv = ReadValue({}, **client, ParseRef("dynamic 3").value());
  ASSERT_FALSE(tv);
  EXPECT_EQ(tv.error().Message(), "hartip: the device reports 2 dynamic variables, none at 3");
  auto missing = ReadValue({}, **client, ParseRef("variable 99").value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "hartip: the device returned no variable 99");
  EXPECT_TRUE((*client)->Connected());
}

// Measurements and device variables are refused as read-only with nothing on the wire; texts go
// out as the device keeps them.
TEST(HartIpDriver, Writes) {
  tp::FieldDevice device;
  tp::Server server([&](const Frame& f) { return device.Answer(f); });
  project::Device d = HartDevice(server.Port());
  d.address = "26A1-123456";
  auto client = Dial(*SettingsOf(d), base::SystemClock());
  ASSERT_TRUE(client);
  for (const char* measurement : {"pv", "current", "percent", "dynamic 1", "variable 2"}) {
    sources::WriteRequest request{.value = 42.5};
    auto refused = WriteValue({}, **client, ParseRef(measurement).value(), request);
    ASSERT_FALSE(refused) << measurement;
    EXPECT_TRUE(base::Is(refused.error(), sources::kReadOnly)) << measurement;
    EXPECT_TRUE(refused.error().Message().ends_with("is the device's own measurement"))
        << refused.error().Message();
  }
  EXPECT_EQ(server.Accepted(), 0);

  const struct {
    const char* address;
    base::Json value;
    const char* readBack;
  } cases[] = {
      {"tag", "TT-101", "TT-101"},
      {"descriptor", "coolant", "COOLANT"},
      {"message", 42.5, "42.5"},
      {"message", true, "TRUE"},
      {"longTag", "Caf\xC3\xA9", "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const Ref ref = ParseRef(c.address).value();
    sources::WriteRequest request{.value = c.value};
    auto wrote = WriteValue({}, **client, ref, request);
    ASSERT_TRUE(wrote) << c.address << ": " << wrote.error().Message();
    auto back = ReadValue({}, **client, ref);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->value && back->value->Text()) << c.address;
    EXPECT_EQ(*back->value->Text(), c.readBack) << c.address;
  }
  auto tdd = (*client)->ReadTagDescDate({});
  ASSERT_TRUE(tdd);
  EXPECT_EQ(tdd->tag, "TT-101");
  EXPECT_EQ(tdd->year, 2023);

  const auto before = server.Frames().size();
  sources::WriteRequest nine{.value = "TT-101-AB"};
  auto refused = WriteValue({}, **client, ParseRef("tag").value(), nine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "hart: \"TT-101-AB\" does not fit a tag (8 Packed ASCII characters)");
  EXPECT_EQ(server.Frames().size(), before);
}

// The registered kind on the generic poller: values read, a text written through the driver and a
// status refusal that keeps the session as BAD.
TEST(HartIpDriver, PollsOnTheGenericPoller) {
  tp::FieldDevice device;
  tp::Server server([&](const Frame& f) { return device.Answer(f); });
  project::Project project;
  project.tags = {PolledTag("pv", "pv", "float32"), PolledTag("tag", "tag", "string")};
  const project::Device d = HartDevice(server.Port());
  std::vector<sources::Configured<DeviceSettings>> devices = {{d, SettingsOf(d).value()}};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                   sources::Deps{});
  ASSERT_TRUE(driver) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto pv = emitted.Last("pv");
    auto tag = emitted.Last("tag");
    return pv && pv->Number() == 1.5 && tag && tag->quality == tags::kGood;
  }));
  EXPECT_EQ((*driver)->Status().at(0).link,
            fmt::format("127.0.0.1:{} polling address 0", server.Port()));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[1], .value = "TT-7"};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto tag = emitted.Last("tag");
    return tag && tag->quality == tags::kGood && tag->value.Text() && *tag->value.Text() == "TT-7";
  }));

  {
    std::lock_guard lock(device.mu);
    device.statusOverride = Bytes{64, 0};
  }
  ASSERT_TRUE(emitted.WaitForQuality("pv", tags::kBad));
  EXPECT_EQ(emitted.Last("pv")->error, "hart: response code 64: command not implemented");
  EXPECT_EQ(server.Accepted(), 1);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
