// The "iec104" source: a device's settings, tag reads from the point cache and by the read
// command, the minute's refresh on the run's clock, and writes as commands; through the generic
// poller, a polled tag's value and a write.
#include "protocols/iec104/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "adapter/destination.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/iec104/test_station.hpp"
#include "support/emitted.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"
#include "support/type_spellings.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::ScriptedPeer;
using testing::AddressOf;
using testing::Mirror;
using testing::Object;
using testing::ReactiveStation;
using testing::StationASDU;

constexpr std::uint16_t kRtuCA = 1;

// A station whose interrogation reports IOA 201 (21.5), 300 (a double point in state `dp`), 400
// (a single point with NT) and 401 (with SB); it answers a read of 999 with a negative
// confirmation of cause 47, refuses counter interrogations and confirms every command.
class Substation {
 public:
  Substation() {
    station.Respond([this](const Bytes& a) -> std::vector<Bytes> {
      switch (static_cast<TypeID>(a[0])) {
        case TypeID::kCIcNa1:
          ++interrogations;
          return {Mirror(a, kCauseActivationConfirmation),
                  StationASDU(TypeID::kMMeNc1, 1, 20, false, kRtuCA,
                              Object(201, {0x00, 0x00, 0xAC, 0x41, 0x00})),
                  StationASDU(TypeID::kMDpNa1, 1, 20, false, kRtuCA,
                              Object(300, {static_cast<std::uint8_t>(dp.load())})),
                  StationASDU(TypeID::kMSpNa1, 2, 20, false, kRtuCA,
                              [] {
                                Bytes b = Object(400, {0x41});  // on, NT
                                Bytes c = Object(401, {0x11});  // on, BL
                                b.insert(b.end(), c.begin(), c.end());
                                return b;
                              }()),
                  Mirror(a, kCauseActivationTermination)};
        case TypeID::kCCiNa1:
          return {Mirror(a, 44, true)};
        case TypeID::kCRdNa1:
          return {Mirror(a, 47, true)};
        default:
          return {Mirror(a, kCauseActivationConfirmation)};
      }
    });
  }
  ReactiveStation station;
  std::atomic<int> interrogations{0};
  std::atomic<int> dp{2};
};

project::Device DeviceOn(std::uint16_t port) {
  project::Device d;
  d.id = "plc";  // the device of the support's polled tags
  d.name = "rtu";
  d.enabled = true;
  d.protocol = std::string(kProtocol);
  d.host = "127.0.0.1";
  d.port = port;
  d.limits.timeoutMs = 2000;
  d.limits.reconnectIntervalMs = 100;
  return d;
}

project::Tag TagOf(std::string path, std::string type) {
  return tarveloquin::testing::PolledTag("t", std::move(path), std::move(type));
}

TEST(Iec104Driver, DeviceSettings) {
  project::Device d = DeviceOn(0);
  d.host = "rtu.local";
  d.commonAddress = 0;
  auto cfg = ConfigOf(d);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->port, 2404);
  EXPECT_EQ(cfg->commonAddress, 1);
  EXPECT_EQ(cfg->timeout, base::seconds(5));
  EXPECT_EQ(LinkOf(d), "rtu.local:2404 CA 1");
  d.limits.timeoutMs = 7000;
  d.commonAddress = 7;
  EXPECT_EQ(ConfigOf(d)->timeout, base::seconds(7));
  EXPECT_EQ(ConfigOf(d)->commonAddress, 7);
  d.commonAddress = 70000;
  EXPECT_EQ(ConfigOf(d).error().Message(), "the common address must be 1-65535");
}

// The design check: the host the device form requires, and the ranges a station can address.
TEST(Iec104Driver, DescriptionChecksTheDevice) {
  class Report : public project::DeviceReport {
   public:
    void Error(std::string_view field, std::string message) override {
      errors.push_back(fmt::format("{}: {}", field, message));
    }
    void Warning(std::string_view, std::string) override {}
    const project::Device* FindDevice(std::string_view) const override { return nullptr; }
    std::vector<std::string> errors;
  };
  const auto description = project::FindProtocol(kProtocol);
  ASSERT_NE(description, nullptr);
  ASSERT_TRUE(description->checkDevice);
  EXPECT_FALSE(description->linkKey);
  struct Case {
    const char* host;
    std::int64_t port, commonAddress, originator;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"rtu.local", 0, 0, 0, {}},
      {"rtu.local", 2404, 65535, 255, {}},
      {" ", 2404, 1, 0, {"host: host or IP address is required"}},
      {"rtu.local",
       70000,
       65536,
       256,
       {"port: port must be 1-65535", "commonAddress: the common address must be 1-65535",
        "originator: the originator address must be 0-255"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    project::Device d = DeviceOn(static_cast<std::uint16_t>(0));
    d.host = tc.host;
    d.port = tc.port;
    d.commonAddress = tc.commonAddress;
    d.originator = tc.originator;
    Report report;
    description->checkDevice(d, report);
    EXPECT_EQ(report.errors, tc.errors);
  }
}

TEST(Iec104Driver, WriteValues) {
  for (const auto& [v, want] : std::vector<std::pair<base::Json, bool>>{{true, true},
                                                                        {"on", true},
                                                                        {" OFF ", false},
                                                                        {"1", true},
                                                                        {"0", false},
                                                                        {2.5, true},
                                                                        {0, false}}) {
    auto on = CommandValue(v);
    ASSERT_TRUE(on.has_value()) << v.dump();
    EXPECT_EQ(*on, want) << v.dump();
  }
  for (const base::Json& v : {base::Json("maybe"), base::Json(nullptr), base::Json("")}) {
    auto on = CommandValue(v);
    ASSERT_FALSE(on.has_value()) << v.dump();
    EXPECT_TRUE(base::Is(on.error(), adapter::kBadValue));
  }
  EXPECT_EQ(CommandValue("maybe").error().Message(),
            "iec104: \"maybe\" is not a command value (true, false, on, off, 1 or 0)");
  EXPECT_EQ(*NumberValue(" 21.5 "), 21.5);
  EXPECT_EQ(*NumberValue(true), 1);
  EXPECT_EQ(NumberValue("21.5x").error().Message(), "iec104: \"21.5x\" is not a number");
  EXPECT_TRUE(base::Is(NumberValue("nan").error(), adapter::kBadValue));
  EXPECT_TRUE(base::Is(NumberValue(base::Json::object()).error(), adapter::kBadValue));
}

class Iec104Station : public ::testing::Test {
 protected:
  Iec104Station() : peer_(sub_.station.Script()) {
    project::Device d = DeviceOn(peer_.Port());
    conn_ = std::make_unique<StationConn>(ConfigOf(d).value(), clock_);
  }
  base::Result<tags::AnyValue> Read(const std::string& path) {
    auto r = conn_->ReadValue(base::Context(), ParseRef(path).value());
    if (!r) return base::Fail(std::move(r.error()));
    return *r->value;
  }
  base::Status Write(const std::string& path, const std::string& type, base::Json value) {
    sources::WriteRequest req{.tag = TagOf(path, type), .value = std::move(value)};
    return conn_->Write(base::Context(), ParseRef(path).value(), req);
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const Bytes& a : sub_.station.Sent()) {
      if (a[0] >= 45 && a[0] <= 51) out.push_back(base::HexSpaced(a));
    }
    return out;
  }

  Substation sub_;
  ScriptedPeer peer_;
  base::FakeClock clock_;
  std::unique_ptr<StationConn> conn_;
};

TEST_F(Iec104Station, ReadsFromTheCacheAndByTheReadCommand) {
  ASSERT_TRUE(conn_->Connect(base::Context()).has_value());
  EXPECT_EQ(sub_.interrogations, 1);
  EXPECT_EQ(*Read("IOA 201"), tags::AnyValue(21.5));
  EXPECT_EQ(*Read("IOA 300 double"), tags::AnyValue(true));
  EXPECT_EQ(*Read("IOA 300"), tags::AnyValue(std::int64_t{2}));
  EXPECT_EQ(Read("IOA 400").error().Message(),
            "iec104: the station marks IOA 400 not topical (not updated)");
  EXPECT_EQ(*Read("IOA 401"), tags::AnyValue(true));
  EXPECT_EQ(Read("IOA 999").error().Message(),
            "iec104: no value for IOA 999: the interrogation did not report it and the read "
            "command failed: iec104: the station has no information object 999");
  EXPECT_EQ(sub_.interrogations, 1) << "reads within the minute use the cache";
  // Only the read of 999 went out as a read command.
  int reads = 0;
  for (const Bytes& a : sub_.station.Sent()) reads += a[0] == 102;
  EXPECT_EQ(reads, 1);

  sub_.dp = 3;
  clock_.Advance(61s);  // the run's clock: the next read interrogates again
  EXPECT_EQ(Read("IOA 300 dp").error().Message(), "iec104: double point 300 is indeterminate (3)");
  EXPECT_EQ(sub_.interrogations, 2);
}

TEST_F(Iec104Station, WritesSendWhatTheValueMeans) {
  ASSERT_TRUE(conn_->Connect(base::Context()).has_value());
  ASSERT_TRUE(Write("IOA 500 select", "bool", true).has_value());
  ASSERT_TRUE(Write("IOA 500 select", "bool", "on").has_value());
  ASSERT_TRUE(Write("IOA 501", "int16", 1234.6).has_value());
  ASSERT_TRUE(Write("IOA 7 normalized", "float32", 0.25).has_value());
  ASSERT_TRUE(Write("IOA 502", "float32", 21.5).has_value());
  ASSERT_TRUE(Write("IOA 503 double", "float32", "off").has_value());
  ASSERT_TRUE(Write("IOA 504 scaled", "float32", -2.5).has_value());
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{
                "2D 01 06 00 01 00 F4 01 00 81", "2D 01 06 00 01 00 F4 01 00 01",
                "2D 01 06 00 01 00 F4 01 00 81", "2D 01 06 00 01 00 F4 01 00 01",
                "31 01 06 00 01 00 F5 01 00 D3 04 00", "30 01 06 00 01 00 07 00 00 00 20 00",
                "32 01 06 00 01 00 F6 01 00 00 00 AC 41 00", "2E 01 06 00 01 00 F7 01 00 01",
                "31 01 06 00 01 00 F8 01 00 FD FF 00"}));
  // Values that mean no command are refused; nothing is sent.
  const std::size_t sent = sub_.station.Sent().size();
  for (const auto& [path, type, value, want] :
       std::vector<std::tuple<std::string, std::string, base::Json, std::string>>{
           {"IOA 504 scaled", "float32", 40000,
            "iec104: 40000 is outside the scaled set point's range -32768 to 32767"},
           {"IOA 500", "bool", "maybe",
            "iec104: \"maybe\" is not a command value (true, false, on, off, 1 or 0)"},
           {"IOA 7 normalized", "float32", 1.5,
            "iec104: 1.5 is outside the normalized set point's range -1 to 1"},
           {"IOA 502", "float32", "abc", "iec104: \"abc\" is not a number"},
       }) {
    auto st = Write(path, type, value);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(base::Is(st.error(), adapter::kBadValue)) << path;
  }
  EXPECT_EQ(sub_.station.Sent().size(), sent);
}

// The tag's type picks the command (single, scaled or float set point): every spelling of a type
// that validation accepts sends the command its canonical name sends.
TEST_F(Iec104Station, EverySpellingOfATypeSendsItsCommand) {
  ASSERT_TRUE(conn_->Connect(base::Context()).has_value());
  tarveloquin::testing::ExpectEverySpellingAlike([&](std::string_view type) -> std::string {
    if (auto st = Write("IOA 502", std::string(type), true); !st) return st.error().Message();
    const std::vector<std::string> sent = Commands();
    return sent.empty() ? std::string() : sent.back();
  });
}

TEST_F(Iec104Station, AfterAWriteTheNextReadInterrogatesFirst) {
  ASSERT_TRUE(conn_->Connect(base::Context()).has_value());
  ASSERT_TRUE(Read("IOA 201").has_value());
  EXPECT_EQ(sub_.interrogations, 1);
  ASSERT_TRUE(Write("IOA 502", "float32", 1).has_value());
  ASSERT_TRUE(Read("IOA 201").has_value());
  EXPECT_EQ(sub_.interrogations, 2);
  // The station interrogation is followed by the counters' (refused, ignored) each time.
  int counters = 0;
  for (const Bytes& a : sub_.station.Sent()) counters += a[0] == 101;
  EXPECT_EQ(counters, 2);
}

TEST(Iec104Poll, DriverPollsAndWrites) {
  Substation sub;
  ScriptedPeer peer(sub.station.Script());
  project::Device d = DeviceOn(peer.Port());
  project::Project project;
  project.tags = {TagOf("IOA 201", "float32"), TagOf("IOA 500 select", "bool")};
  project.tags[0].tagId = project.tags[0].name = "level";
  project.tags[1].tagId = project.tags[1].name = "pump";
  tarveloquin::testing::Emitted emitted;
  sources::Deps deps;  // the system clock: the poller's cycles run on it
  auto driver = tarveloquin::testing::NewDriver(Iec104Kind(), project, {d}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{} CA 1", peer.Port()));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    return level && level->Number() == 21.5;
  }));
  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[1], .value = true};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  int commands = 0;
  for (const Bytes& a : sub.station.Sent()) commands += a[0] == 45;
  EXPECT_EQ(commands, 2);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
