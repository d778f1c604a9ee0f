#include "engine/testread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarveloquin::engine {
namespace {

using base::Json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct ReadCall {
  int unit = 0;
  int space = 0;
  int address = 0;
  int count = 0;
  modbus::RequestOptions options;
};

class FakeBus : public modbus::Bus {
 public:
  modbus::ReadReply Read(const base::Context&, int unit, int space, int address, int count,
                         const modbus::RequestOptions& options) override {
    calls.push_back({unit, space, address, count, options});
    return reply;
  }
  std::vector<ReadCall> calls;
  modbus::ReadReply reply;
};

class FakeManager : public modbus::Manager {
 public:
  base::Result<std::shared_ptr<modbus::Bus>> Acquire(const modbus::LinkConfig& link) override {
    links.push_back(link);
    if (refuse) return base::Fail(*refuse);
    ++held;
    return bus;
  }
  void Release(const std::shared_ptr<modbus::Bus>& b) override {
    if (b) --held;
  }
  void SetTraffic(modbus::TrafficFn) override {}
  void Provide(sources::Services&) override {}
  base::Result<std::unique_ptr<modbus::Converter>> NewConverter(const project::Converter&,
                                                                diag::LogFn) override {
    return base::Fail("no converters here");
  }

  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::vector<modbus::LinkConfig> links;
  std::optional<std::string> refuse;
  int held = 0;
};

class TestReadTest : public ::testing::Test {
 public:
  TestReadTest() {
    device.protocol = "modbus-tcp";
    device.host = "10.0.0.5";
    device.port = 502;
    device.unitId = 3;
    device.limits = project::kDefaultDeviceLimits;
    tag.tagId = "t1";
    tag.name = "Level";
    tag.source.registerType = "holding";
    tag.source.address = 100;
    tag.source.quantity = 1;
    tag.dataType = "uint16";
  }

  TestResult Read() {
    return TestRead({.manager = &manager, .clock = &clock}, base::Context(), device, tag);
  }

  base::FakeClock clock;
  FakeManager manager;
  project::Device device;
  project::Tag tag;
};

TEST_F(TestReadTest, ReadsThroughABusAndInterprets) {
  tag.scale = 0.5;
  manager.bus->reply = {.values = {84}, .rtt = 1234567ns, .error = std::nullopt};
  TestResult r = Read();
  EXPECT_EQ(r.quality, "GOOD");
  EXPECT_THAT(r.raw, ElementsAre(84));
  EXPECT_EQ(r.decoded, Json(84.0));
  EXPECT_EQ(r.engineering, Json(42.0));
  EXPECT_EQ(r.responseMs, 1.234);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(manager.held, 0) << "the bus was not released";
  ASSERT_EQ(manager.bus->calls.size(), 1U);
  EXPECT_EQ(manager.bus->calls[0].unit, 3);
  EXPECT_EQ(manager.bus->calls[0].space, modbus::kHoldingRegisters);
  EXPECT_EQ(manager.bus->calls[0].address, 100);
  EXPECT_EQ(manager.links[0].host, "10.0.0.5");
  EXPECT_EQ(manager.links[0].port, 502);
}

// The connect time-out is the device's time-out but at least 1 s; the request keeps the device's
// own; the pacing is the longer of the minimum interval and the rate limit; quantity 0 reads one.
TEST_F(TestReadTest, LinkAndRequestOptions) {
  device.limits.timeoutMs = 200;
  device.limits.retries = 2;
  device.limits.minRequestIntervalMs = 20;
  device.limits.maxRequestsPerSecond = 4;
  tag.source.quantity = 0;
  manager.bus->reply.values = {1};
  Read();
  ASSERT_EQ(manager.links.size(), 1U);
  EXPECT_EQ(manager.links[0].connectTimeout, 1000ms);
  ASSERT_EQ(manager.bus->calls.size(), 1U);
  EXPECT_EQ(manager.bus->calls[0].count, 1);
  EXPECT_EQ(manager.bus->calls[0].options,
            (modbus::RequestOptions{.timeout = 200ms, .retries = 2, .minInterval = 250ms}));

  device.limits.timeoutMs = 3000;
  device.limits.minRequestIntervalMs = 500;
  tag.source.quantity = 4;
  Read();
  EXPECT_EQ(manager.links[1].connectTimeout, 3000ms);
  EXPECT_EQ(manager.bus->calls[1].count, 4);
  EXPECT_EQ(manager.bus->calls[1].options.minInterval, 500ms);
}

TEST_F(TestReadTest, ConfigurationErrorsTouchNoBus) {
  tag.source.registerType = "holding-register";
  TestResult r = Read();
  EXPECT_EQ(r.quality, "CONFIG_ERROR");
  EXPECT_EQ(r.error, "unknown register type");
  EXPECT_TRUE(manager.links.empty());

  tag.source.registerType = "input";
  manager.refuse = "serial port /dev/ttyS0 is already in use with 9600/none/8/1";
  r = Read();
  EXPECT_EQ(r.quality, "CONFIG_ERROR");
  EXPECT_EQ(r.error, *manager.refuse);
  EXPECT_TRUE(manager.bus->calls.empty());
}

TEST_F(TestReadTest, ReadErrorsGiveQualityByKind) {
  struct Case {
    std::string kind;
    std::string quality;
  };
  const std::vector<Case> cases = {
      {"crc", "BAD"},           {"invalid", "BAD"},         {"exception", "BAD"},
      {"timeout", "TIMEOUT"},   {"closed", "DISCONNECTED"}, {"refused", "DISCONNECTED"},
      {"port", "DISCONNECTED"}, {"", "DISCONNECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    manager.bus->reply = {.values = {}, .rtt = 2ms, .error = modbus::Error{c.kind, 0, "it broke"}};
    clock.Advance(1s);
    TestResult r = Read();
    EXPECT_EQ(r.quality, c.quality);
    EXPECT_EQ(r.error, "it broke");
    EXPECT_EQ(r.responseMs, 2);
    EXPECT_EQ(r.timestamp, clock.Now());
    EXPECT_TRUE(r.decoded.is_null());
    EXPECT_EQ(manager.held, 0);
  }
}

TEST_F(TestReadTest, CoilDecodesAsBoolWhateverTheDataType) {
  tag.source.registerType = "coil";
  tag.dataType = "float32";
  manager.bus->reply.values = {1};
  TestResult r = Read();
  EXPECT_EQ(manager.bus->calls[0].space, modbus::kCoils);
  EXPECT_EQ(r.decoded, Json(true));
  EXPECT_EQ(r.quality, "GOOD");
}

TEST(InterpretTest, Outcomes) {
  project::Tag tag;
  tag.source.registerType = "holding";
  tag.dataType = "int16";
  struct Case {
    std::string name;
    std::function<void(project::Tag&)> setup;
    std::vector<std::uint16_t> words;
    Json decoded;
    Json engineering;
    std::string quality;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain", [](project::Tag&) {}, {0xFFFE}, -2.0, -2.0, "GOOD", ""},
      {"clamped",
       [](project::Tag& t) {
         t.transforms.push_back(project::Transform{.type = "clamp", .min = 0.0});
       },
       {0xFFFE},
       -2.0,
       0.0,
       "UNCERTAIN",
       ""},
      {"unknown data type",
       [](project::Tag& t) { t.dataType = "int24"; },
       {1},
       nullptr,
       nullptr,
       "CONFIG_ERROR",
       "unsupported data type \"int24\""},
      {"transform fails",
       [](project::Tag& t) { t.transforms.push_back(project::Transform{.type = "invert"}); },
       {1},
       1.0,
       nullptr,
       "CONFIG_ERROR",
       "transform 1 (invert): needs a Boolean value"},
      {"ascii", [](project::Tag& t) { t.dataType = "ascii"; }, {0x4F4B}, "OK", "OK", "GOOD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::Tag t = tag;
    c.setup(t);
    TestResult given;
    given.timestamp = base::Time::FromUnix(1'767'225'600, 0);
    given.responseMs = 3;
    TestResult r = Interpret(c.words, t, given);
    EXPECT_EQ(r.raw, c.words);
    EXPECT_EQ(r.decoded, c.decoded);
    EXPECT_EQ(r.engineering, c.engineering);
    EXPECT_EQ(r.quality, c.quality);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.timestamp, given.timestamp);
    EXPECT_EQ(r.responseMs, 3);
  }
}

TEST(InterpretTest, Json) {
  project::Tag tag;
  tag.source.registerType = "holding";
  tag.dataType = "int24";
  TestResult r = Interpret(std::vector<std::uint16_t>{7}, tag, {});
  EXPECT_EQ(ToJson(r).dump(),
            R"({"raw":[7],"decoded":null,"engineering":null,"quality":"CONFIG_ERROR",)"
            R"("timestamp":"0001-01-01T00:00:00Z","responseMs":0.0,)"
            R"("error":"unsupported data type \"int24\""})");
  tag.dataType = "uint16";
  Json ok = ToJson(Interpret(std::vector<std::uint16_t>{5}, tag, {}));
  EXPECT_FALSE(ok.contains("error"));
}

}  // namespace
}  // namespace tarveloquin::engine
