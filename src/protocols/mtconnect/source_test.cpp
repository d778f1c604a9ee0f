#include "protocols/mtconnect/source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "adapter/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/mtconnect/fixtures_test.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

using ::tarveloquin::testing::HttpPeer;
using ::tarveloquin::testing::WaitUntil;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(MtconnectSource, DataItemAddresses) {
  const struct {
    const char* address;
    std::string want;  // the key, or the error
  } kCases[] = {
      {"Xabs", "Xabs"},
      {"  Xabs\t", "Xabs"},
      {"path_system", "path_system"},
      {"", "empty MTConnect dataItemId"},
      {"   ", "empty MTConnect dataItemId"},
      {"X abs", "X abs: not a dataItemId (try Xabs, Xload or linenumber)"},
      {" X\tabs ", " X\tabs : not a dataItemId (try Xabs, Xload or linenumber)"},
      {"x<y", "x<y: not a dataItemId (try Xabs, Xload or linenumber)"},
      {"a\"b", "a\"b: not a dataItemId (try Xabs, Xload or linenumber)"},
      {"a'b", "a'b: not a dataItemId (try Xabs, Xload or linenumber)"},
      {"a&b", "a&b: not a dataItemId (try Xabs, Xload or linenumber)"},
      {"a>b", "a>b: not a dataItemId (try Xabs, Xload or linenumber)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto id = ParseDataItem(c.address);
    EXPECT_EQ(id ? *id : id.error().Message(), c.want);
  }
  // Design validation reads the same rule through the description.
  auto description = project::FindProtocol("mtconnect");
  ASSERT_NE(description, nullptr);
  project::Tag t;
  t.source.path = "X abs";
  EXPECT_FALSE(description->checkAddress(t));
  t.source.path = "Xabs";
  EXPECT_TRUE(description->checkAddress(t));
}

TEST(MtconnectSource, SampleValues) {
  const struct {
    const char* text;
    tags::AnyValue want;
  } kCases[] = {
      {"3.25", 3.25},     {" 42 ", 42.0},
      {"-1e-3", -0.001},  {"ACTIVE", "ACTIVE"},
      {"", ""},           {"  spindle  overload ", "spindle  overload"},
      {"1.5.2", "1.5.2"}, {"-Inf", -HUGE_VAL},
      {"0x1p3", 8.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Observation o;
    o.value = c.text;
    EXPECT_EQ(ValueOf(o), c.want);
  }
}

TEST(MtconnectSource, DeviceSettings) {
  const struct {
    std::int64_t timeoutMs;
    std::int64_t seconds;
  } kTimeouts[] = {{10000, 10}, {999, 10}, {1000, 1}, {2500, 2}, {500, 10}, {0, 10}, {-5, 10}};
  project::Device d;
  d.host = "cnc1";
  for (const auto& c : kTimeouts) {
    SCOPED_TRACE(c.timeoutMs);
    d.limits.timeoutMs = c.timeoutMs;
    EXPECT_EQ(ConfigOf(d).timeoutSec, c.seconds);
  }
  Config cfg = ConfigOf(d);
  EXPECT_EQ(cfg.url, "http://cnc1:5000");
  EXPECT_EQ(cfg.port, 5000);
  EXPECT_EQ(cfg.device, "");
  EXPECT_EQ(cfg.path, "");
  EXPECT_EQ(LinkOf(d), "cnc1:5000");
  d.port = 7878;
  EXPECT_EQ(ConfigOf(d).url, "http://cnc1:7878");
  EXPECT_EQ(LinkOf(d), "cnc1:7878");
  // Without a host the requests go to a bare path, and every poll fails.
  d.host = "";
  EXPECT_EQ(ConfigOf(d).url, "");

  auto descriptors = adapter::Descriptors();
  auto it = std::find_if(descriptors.begin(), descriptors.end(),
                         [](const adapter::Descriptor& x) { return x.name == "mtconnect"; });
  ASSERT_NE(it, descriptors.end());
  EXPECT_EQ(it->kind, "source");
  EXPECT_EQ(it->title, "MTConnect");
  EXPECT_EQ(it->capabilities, (adapter::Capabilities{.connect = true, .read = true}));
  ASSERT_EQ(it->configSchema.size(), 5u);
  EXPECT_EQ(it->configSchema[2].key, "limits.timeoutMs");
  EXPECT_EQ(it->configSchema[2].defaultValue, base::Json(10000));
}

struct Recorder {
  std::mutex mu;
  std::vector<tags::Value> values;

  sources::Emit EmitFn() {
    return [this](tags::Value v) {
      std::lock_guard lock(mu);
      values.push_back(std::move(v));
    };
  }
  std::vector<tags::Value> Of(const std::string& tagId) {
    std::lock_guard lock(mu);
    std::vector<tags::Value> out;
    for (const auto& v : values) {
      if (v.tagId == tagId) out.push_back(v);
    }
    return out;
  }
  std::size_t Count(const std::string& tagId) { return Of(tagId).size(); }
};

project::Tag ItemTag(std::string id, std::string address, std::string type = "float64") {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = "d1";
  t.source.path = std::move(address);
  t.dataType = std::move(type);
  return t;
}

// The whole road against an agent that answers from hand-written documents, on a fake clock.
class MtconnectStreamTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  std::unique_ptr<HttpPeer> agent_ = std::make_unique<HttpPeer>();
  Recorder rec_;
  std::unique_ptr<sources::Driver> driver_;

  void Start(std::int64_t timeoutMs = 5000) {
    project::Device d;
    d.id = "d1";
    d.name = "Mill";
    d.enabled = true;
    d.protocol = "mtconnect";
    d.host = "127.0.0.1";
    d.port = agent_->Port();
    d.limits.timeoutMs = timeoutMs;
    project::Project project;
    project.devices = {d};
    project.tags = {ItemTag("x", " Xabs "), ItemTag("load", "Xload"),
                    ItemTag("exec", "execution", "string"), ItemTag("line", "linenumber"),
                    ItemTag("cond", "path_system", "string")};
    sources::Deps deps;
    deps.clock = &clock_;
    auto driver = NewDriver(project, {{d, ConfigOf(d)}}, deps);
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    driver_ = std::move(*driver);
    driver_->Start(base::Context(), rec_.EmitFn());
  }
  // Lets the next tick of the 500 ms timer (or a back-off) pass once the listener waits for it
  // beside the silence watchdog.
  void Tick(base::Duration d = 500ms) {
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    clock_.Advance(d);
  }
  std::string Target(std::size_t i) { return agent_->Requests().at(i).target; }
  device::Status Status() { return driver_->Status().at(0); }

  void TearDown() override {
    if (driver_) driver_->Close();
  }
};

TEST_F(MtconnectStreamTest, CurrentThenSamplesThenStartsOverAfterAnError) {
  const std::string noSequence =
      R"(<MTConnectStreams><Header sender="a"/><Streams><DeviceStream name="Mill">)"
      R"(<ComponentStream componentId="x1"><Samples><Position dataItemId="Xabs" )"
      R"(timestamp="2026-12-15T10:00:02Z">14</Position></Samples></ComponentStream>)"
      R"(</DeviceStream></Streams></MTConnectStreams>)";
  agent_->Script(
      {{.body = fixtures::Document("current.xml")},
       {.body = fixtures::Document("sample.xml")},
       {.body = noSequence},
       {.body = fixtures::Document("error.xml")},  // the position left the agent's buffer
       {.body = fixtures::Document("current.xml")}});
  Start();

  // The snapshot: numbers as numbers, states as text, the agent's time as the source time;
  // UNAVAILABLE gives nothing and an unreadable time is the time of receipt.
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("line") == 1; }));
  EXPECT_EQ(Target(0), "/current");
  auto x = rec_.Of("x").at(0);
  EXPECT_EQ(x.value, tags::AnyValue(12.5));
  EXPECT_EQ(x.quality, tags::kGood);
  EXPECT_EQ(base::FormatRfc3339Nano(x.sourceTimestamp), "2026-12-15T10:00:00.123456Z");
  EXPECT_EQ(rec_.Of("exec").at(0).value, tags::AnyValue("ACTIVE"));
  EXPECT_EQ(rec_.Count("load"), 0u);
  auto line = rec_.Of("line").at(0);
  EXPECT_EQ(line.value, tags::AnyValue(42.0));
  EXPECT_TRUE(line.sourceTimestamp.Equal(clock_.Now()));
  // Two condition observations of one item: both, in document order.
  auto cond = rec_.Of("cond");
  ASSERT_EQ(cond.size(), 2u);
  EXPECT_EQ(cond[0].value, tags::AnyValue(""));
  EXPECT_EQ(cond[1].value, tags::AnyValue("Spindle overload"));
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Status().link, "127.0.0.1:" + std::to_string(agent_->Port()));

  // Then samples from the next sequence, 500 at most; an item twice in one answer gives two
  // values in document order.
  Tick();
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("x") == 3; }));
  EXPECT_EQ(Target(1), "/sample?count=500&from=1203");
  EXPECT_EQ(rec_.Of("x")[1].value, tags::AnyValue(13.25));
  EXPECT_EQ(rec_.Of("x")[2].value, tags::AnyValue(-0.001));
  EXPECT_EQ(rec_.Of("exec")[1].value, tags::AnyValue("READY"));

  // No nextSequence: the same request again on the next tick.
  Tick();
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("x") == 4; }));
  EXPECT_EQ(Target(2), "/sample?count=500&from=1206");
  Tick();
  ASSERT_TRUE(agent_->WaitRequests(4));
  EXPECT_EQ(Target(3), "/sample?count=500&from=1206");

  // The error document (with status 200) ends the attempt: every tag DISCONNECTED with the
  // agent's text; after the reconnect interval the next attempt starts with "current".
  const std::string agentText =
      "mtconnect: agent error: OUT_OF_RANGE: 'from' must be greater than 1205; INVALID_REQUEST: "
      "The request was not understood";
  ASSERT_TRUE(WaitUntil([&] { return Status().state == "error"; }));
  EXPECT_EQ(Status().lastError, agentText);
  for (const char* id : {"x", "load", "exec", "line", "cond"}) {
    SCOPED_TRACE(id);
    // The tags are marked a moment after the device's state changed; "load" had no value before.
    ASSERT_TRUE(WaitUntil([&] {
      auto values = rec_.Of(id);
      return !values.empty() && values.back().quality == tags::kDisconnected;
    }));
    auto last = rec_.Of(id).back();
    EXPECT_EQ(last.quality, tags::kDisconnected);
    EXPECT_EQ(last.error, agentText);
  }
  Tick(2000ms);
  ASSERT_TRUE(agent_->WaitRequests(5));
  EXPECT_EQ(Target(4), "/current");
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("x").back().quality == tags::kGood; }));
  EXPECT_EQ(rec_.Of("x").back().value, tags::AnyValue(12.5));

  // The agent goes away: the next poll fails and the tags are DISCONNECTED with the request's
  // error.
  agent_.reset();
  Tick();
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("x").back().quality == tags::kDisconnected; }));
  EXPECT_THAT(rec_.Of("x").back().error, StartsWith("mtconnect: requesting http://127.0.0.1:"));
  EXPECT_EQ(Status().state, "error");
}

// An agent reports an item only when it changes: an item that stays put gets no sample and its
// tags go STALE after the silence time (10 s for tags without a poll interval), while polls go on.
TEST_F(MtconnectStreamTest, UnchangedItemsGoStaleAfterTheSilenceTime) {
  agent_->Script({{.body = fixtures::Document("current.xml")}});
  agent_->SetFallback(
      {.body = R"(<MTConnectStreams><Header nextSequence="1203"/><Streams/></MTConnectStreams>)"});
  const base::Time begin = clock_.Now();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("x") == 1; }));
  // Tick by tick, each poll answered before the next tick, until the watchdog speaks.
  std::size_t polls = 1;
  while (rec_.Count("x") == 1 && polls < 30) {
    Tick();
    ASSERT_TRUE(agent_->WaitRequests(++polls));
  }
  ASSERT_TRUE(WaitUntil([&] { return rec_.Count("x") == 2; }));
  auto stale = rec_.Of("x").back();
  EXPECT_EQ(stale.quality, tags::kStale);
  EXPECT_THAT(stale.error, StartsWith("no sample for 1"));
  EXPECT_GE(stale.gatewayTimestamp.Sub(begin), 10s);
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Target(polls - 1), "/sample?count=500&from=1203");
}

// Without a host the requests go to a bare path: every poll fails, the device stays in the error
// state and tries again at its reconnect interval.
TEST(MtconnectSourceDriver, DeviceWithoutAHostKeepsFailing) {
  base::FakeClock clock;
  project::Device d;
  d.id = "d1";
  d.name = "Mill";
  d.enabled = true;
  d.protocol = "mtconnect";
  project::Project project;
  project.devices = {d};
  project.tags = {ItemTag("x", "Xabs")};
  sources::Deps deps;
  deps.clock = &clock;
  Recorder rec;
  auto driver = NewDriver(project, {{d, ConfigOf(d)}}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), rec.EmitFn());
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(WaitUntil([&] { return rec.Count("x") == attempt; }));
    auto v = rec.Of("x").back();
    EXPECT_EQ(v.quality, tags::kDisconnected);
    EXPECT_THAT(v.error, StartsWith("mtconnect: requesting /current: "));
    EXPECT_EQ((*driver)->Status().at(0).state, "error");
    EXPECT_EQ((*driver)->Status().at(0).link, ":5000");
    ASSERT_TRUE(clock.WaitForSleepers(2));
    clock.Advance(2000ms);
  }
  (*driver)->Close();
}

// A poll that takes longer than the interval is followed at once by the next (its tick is
// pending), and the ticks it missed are not made up.
TEST_F(MtconnectStreamTest, SlowPollIsFollowedAtOnceWithoutCatchingUp) {
  agent_->Script({{.body = fixtures::Document("current.xml"), .hold = true}});
  agent_->SetFallback({.body = fixtures::Document("sample.xml")});
  Start();
  ASSERT_TRUE(agent_->WaitRequests(1));
  // The current request hangs while 1.7 s pass.
  clock_.Advance(1700ms);
  agent_->Release();
  ASSERT_TRUE(agent_->WaitRequests(2));  // no tick needed: one was pending
  // The next tick is the timer's next one (at 2 s), not three missed ones in a row.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(agent_->Requests().size(), 2u);
  clock_.Advance(299ms);
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(agent_->Requests().size(), 2u);
  clock_.Advance(1ms);
  ASSERT_TRUE(agent_->WaitRequests(3));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(agent_->Requests().size(), 3u);
}

// Stopping the run ends a request the agent has not answered yet, rather than waiting for the
// request's own time-out (here a minute).
TEST_F(MtconnectStreamTest, StopEndsARequestInProgress) {
  agent_->Script({{.body = fixtures::Document("current.xml"), .hold = true}});
  Start(60000);
  ASSERT_TRUE(agent_->WaitRequests(1));
  const auto begin = std::chrono::steady_clock::now();
  driver_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  driver_.reset();
  agent_->Release();
  EXPECT_EQ(rec_.Count("x"), 0u);
}

}  // namespace
}  // namespace tarveloquin::protocols::mtconnect
