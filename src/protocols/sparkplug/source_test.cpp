// The "sparkplug" source's pieces: tag addresses, the broker link and time-out of a device, and how
// metric values become tag values.
#include "protocols/sparkplug/source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/catalogue.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

TEST(SparkplugRef, ParsesAddressesAndSaysWhatIsWrong) {
  struct Case {
    std::string address;
    std::string key;  // or the error
  };
  const std::string shape =
      " is not group/node/device/metric (device empty for a node metric), e.g. "
      "Plant/Edge1/Pump/Speed";
  const std::vector<Case> cases = {
      {"Plant/Edge1/Pump/Speed", "Plant/Edge1/Pump/Speed"},
      {"Plant/Edge1/Speed", "Plant/Edge1//Speed"},
      {"Plant/Edge1/Pump/Motor/Speed", "Plant/Edge1/Pump/Motor/Speed"},
      {"Plant/Edge1//Motor/Speed", "Plant/Edge1//Motor/Speed"},
      {" Plant / Edge1 / Pump / Speed ", "Plant/Edge1/Pump/Speed"},
      {"Plant/Edge1/Pump/Level#2", "Plant/Edge1/Pump/Level#2"},
      {"Plant/Edge1", "sparkplug: \"Plant/Edge1\"" + shape},
      {"", "sparkplug: \"\"" + shape},
      {"/Edge1/Pump/Speed",
       "sparkplug: \"/Edge1/Pump/Speed\" needs a group, an edge node and a metric name"},
      {"Plant/Edge1/Pump/",
       "sparkplug: \"Plant/Edge1/Pump/\" needs a group, an edge node and a metric name"},
      {"Plant/+/Pump/Speed",
       "sparkplug: \"Plant/+/Pump/Speed\": a tag is one metric; + and # are MQTT wildcards"},
      {"Plant/Edge1/#/Speed",
       "sparkplug: \"Plant/Edge1/#/Speed\": a tag is one metric; + and # are MQTT wildcards"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto ref = ParseRef(c.address);
    EXPECT_EQ(ref ? ref->Key() : ref.error().Message(), c.key);
  }
  EXPECT_EQ(*ParseRef("Plant/Edge1/Pump/Motor/Speed"),
            (Ref{.group = "Plant", .node = "Edge1", .device = "Pump", .metric = "Motor/Speed"}));
}

TEST(SparkplugDevice, BrokerLinkAndTimeOut) {
  project::Device d;
  d.host = "10.0.0.7";
  EXPECT_EQ(BrokerUrl(d), "tcp://10.0.0.7:1883");
  EXPECT_EQ(LinkOf(d), "tcp://10.0.0.7:1883 every group");
  d.group = "  Plant ";
  EXPECT_EQ(LinkOf(d), "tcp://10.0.0.7:1883 group Plant");
  d.tls = true;
  EXPECT_EQ(BrokerUrl(d), "ssl://10.0.0.7:8883");
  d.port = 9000;
  EXPECT_EQ(BrokerUrl(d), "ssl://10.0.0.7:9000");

  for (auto [ms, want] : std::vector<std::pair<std::int64_t, int>>{
           {0, 5}, {3000, 5}, {5000, 5}, {12000, 12}, {20000, 20}}) {
    d.limits.timeoutMs = ms;
    EXPECT_EQ(TimeoutOf(d), std::chrono::seconds(want)) << ms;
  }

  d.username = "u";
  d.clientId = "c";
  d.hostId = " h1 ";
  d.tlsInsecureSkipVerify = true;
  d.limits.reconnectIntervalMs = 500;
  d.limits.maxBackoffMs = 7000;
  Config c = SettingsOf(d)->host;
  // The host's client reconnects at the device's own pace.
  EXPECT_EQ(c.reconnectInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(c.maxBackoff, std::chrono::seconds(7));
  EXPECT_EQ(c.broker, "ssl://10.0.0.7:9000");
  EXPECT_EQ(c.hostId, "h1");
  EXPECT_EQ(c.group, "Plant");
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.clientId, "c");
  EXPECT_TRUE(c.insecure);
  EXPECT_EQ(c.timeout, std::chrono::seconds(20));
}

// What design validation and the sign-in listing learn from the kind's description.
TEST(SparkplugDevice, DescriptionAsksForThePasswordAndChecksAddresses) {
  auto description = project::FindProtocol("sparkplug");
  ASSERT_NE(description, nullptr);
  project::Device d;
  d.id = "d1";
  d.name = "Host1";
  d.host = "broker";
  EXPECT_TRUE(description->deviceSignIns(d).empty());
  d.username = " op ";
  d.tls = true;
  EXPECT_EQ(description->deviceSignIns(d),
            (std::vector<project::SignIn>{
                {"d1", "password", "password", "Host1", "mqtts://broker:8883", "op"}}));
  project::Tag t;
  t.source.path = "Plant/+/Speed";
  auto st = description->checkAddress(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "sparkplug: \"Plant/+/Speed\": a tag is one metric; + and # are MQTT wildcards");
  t.source.path = "Plant/Edge1/Speed";
  EXPECT_TRUE(description->checkAddress(t));
}

TEST(SparkplugPlain, MetricValuesBecomeTagValues) {
  tarveloquin::testing::ScopedTz tz("CET-1");
  const base::Time at = TimeFromUnixMillis(1'772'352'930'250);  // 2026-03-01T08:15:30.25Z
  struct Case {
    Value in;
    tags::AnyValue out;
  };
  const std::vector<Case> cases = {
      {Value(), tags::AnyValue()},
      {true, true},
      {std::int64_t{-3}, std::int64_t{-3}},
      {std::uint64_t{5}, std::int64_t{5}},
      {std::uint64_t{18446744073709551615u}, std::uint64_t{18446744073709551615u}},
      {std::int64_t{-9223372036854775807 - 1}, std::int64_t{-9223372036854775807 - 1}},
      {1.5f, 1.5},
      {0.1, 0.1},
      {"run", "run"},
      {Bytes{0x01, 0xAB}, "01ab"},
      {Bytes{}, ""},
      {at, "2026-03-01T09:15:30.25+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.in));
    tags::AnyValue got = Plain(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(got.GetKind(), c.out.GetKind());
  }
}

// A metric whose value its type cannot hold makes its tag BAD with the reason, never GOOD with
// no value; others give their value.
TEST(SparkplugSamples, AValueTheTypeCannotHoldIsBad) {
  Update u;
  u.group = "Plant";
  u.node = "Edge1";
  u.device = "Pump";
  u.type = "DDATA";
  u.metric.name = "Speed";
  u.metric.type = DataType::kInt32;
  u.metric.valueError = "the value sent, 2.5, does not fit Int32";
  auto bad = SamplesOf(u, {});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].key, "Plant/Edge1/Pump/Speed");
  ASSERT_TRUE(bad[0].quality);
  EXPECT_EQ(*bad[0].quality, tags::kBad);
  EXPECT_EQ(bad[0].error, "sparkplug: metric \"Speed\": the value sent, 2.5, does not fit Int32");
  EXPECT_FALSE(bad[0].value);

  u.metric.valueError.clear();
  u.metric.value = std::int64_t{7};
  auto good = SamplesOf(u, {});
  ASSERT_EQ(good.size(), 1u);
  EXPECT_FALSE(good[0].quality);
  EXPECT_EQ(good[0].value, tags::AnyValue(std::int64_t{7}));
}

// A birth's notice: the tags of its table that it does not declare go STALE (an NBIRTH's, every
// tag of the node's devices too, until their own births), or BAD with the cap's text when the
// birth was cut; those it declares, and the tags of other nodes and devices, are left alone.
TEST(SparkplugSamples, ABirthLeavesNoTagOfItsTableThatItDoesNotDeclare) {
  const std::vector<Ref> refs = {{"Plant", "Edge1", "", "A"},     {"Plant", "Edge1", "", "B"},
                                 {"Plant", "Edge1", "Pump", "P"}, {"Plant", "Edge1", "Pump", "Q"},
                                 {"Plant", "Edge1", "Fan", "F"},  {"Plant", "Edge2", "", "B"}};
  auto samples = [&](const Update& u) {
    std::vector<std::string> out;
    for (const sources::Sample& s : SamplesOf(u, refs)) {
      EXPECT_FALSE(s.value);
      out.push_back(fmt::format("{} {} {}", s.key, s.quality ? s.quality->Text() : std::string("-"),
                                s.error));
    }
    return out;
  };
  Update node;
  node.group = "Plant";
  node.node = "Edge1";
  node.type = "NBIRTH";
  node.online = true;
  node.declared = {"A"};
  EXPECT_EQ(samples(node),
            (std::vector<std::string>{
                "Plant/Edge1//B STALE sparkplug: the birth of node Plant/Edge1 does not declare "
                "metric \"B\"",
                "Plant/Edge1/Pump/P STALE sparkplug: device Plant/Edge1/Pump has not been born "
                "again since its node's birth",
                "Plant/Edge1/Pump/Q STALE sparkplug: device Plant/Edge1/Pump has not been born "
                "again since its node's birth",
                "Plant/Edge1/Fan/F STALE sparkplug: device Plant/Edge1/Fan has not been born "
                "again since its node's birth"}));
  Update device = node;
  device.type = "DBIRTH";
  device.device = "Pump";
  device.declared = {"Q"};
  EXPECT_EQ(samples(device),
            (std::vector<std::string>{"Plant/Edge1/Pump/P STALE sparkplug: the birth of device "
                                      "Plant/Edge1/Pump does not declare metric \"P\""}));
  device.error =
      "device Plant/Edge1/Pump declared 10001 metrics in its birth, more than the 10000 a birth "
      "may hold; the rest are dropped";
  EXPECT_EQ(samples(device),
            (std::vector<std::string>{
                "Plant/Edge1/Pump/P BAD sparkplug: metric \"P\" is not in the birth as taken: "
                "device Plant/Edge1/Pump declared 10001 metrics in its birth, more than the "
                "10000 a birth may hold; the rest are dropped"}));
  device.declared = {"P", "Q"};
  device.error.clear();
  EXPECT_TRUE(samples(device).empty());
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
