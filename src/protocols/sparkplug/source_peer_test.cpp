// The "sparkplug" source end to end: mosquitto, an edge node on the sparkplug-client package
// (tests/sparkplug_peer/edge.js) and the driver as the engine runs it, its values recorded.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "protocols/sparkplug/proto_edge_peer.hpp"
#include "protocols/sparkplug/source.hpp"
#include "support/log_lines.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tarveloquin::testing::WaitUntil;

std::filesystem::path EdgeDir() {
  return tarveloquin::testing::SourceDir() / "tests" / "sparkplug_peer";
}

project::Tag EdgeTag(std::string id, std::string path) {
  project::Tag t;
  t.tagId = id;
  t.name = id;
  t.enabled = true;
  t.access = "rw";
  t.source.deviceId = "d1";
  t.source.path = std::move(path);
  return t;
}

// The values the driver emits, by tag.
class EdgeRecorder {
 public:
  sources::Emit Emit() {
    return [this](tags::Value v) {
      std::lock_guard lock(mu_);
      values_.push_back(std::move(v));
    };
  }
  std::optional<tags::Value> Last(const std::string& tagId) {
    std::lock_guard lock(mu_);
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (it->tagId == tagId) return *it;
    }
    return std::nullopt;
  }
  bool Is(const std::string& tagId, std::string_view quality,
          std::optional<tags::AnyValue> value = std::nullopt) {
    auto v = Last(tagId);
    return v && v->quality == quality && (!value || v->value == *value);
  }
  // Every value of the tag so far, oldest first.
  std::vector<tags::Value> All(const std::string& tagId) {
    std::lock_guard lock(mu_);
    std::vector<tags::Value> out;
    for (const auto& v : values_) {
      if (v.tagId == tagId) out.push_back(v);
    }
    return out;
  }
  std::size_t Count(std::string_view quality) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        values_.begin(), values_.end(), [&](const auto& v) { return v.quality == quality; }));
  }

 private:
  std::mutex mu_;
  std::vector<tags::Value> values_;
};

class EdgeNode {
 public:
  explicit EdgeNode(int port)
      : proc_({"node", (EdgeDir() / "edge.js").string(), "tcp://127.0.0.1:" + std::to_string(port),
               "Plant", "Edge1", "Pump"}) {}
  void Send(const base::Json& request) { ASSERT_TRUE(proc_.WriteLine(request.dump())); }
  // The next event of that name, skipping others; null when none came in time.
  base::Json Next(std::string_view event, milliseconds timeout = seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto line = proc_.ReadLine(left);
      if (!line) return nullptr;
      auto j = base::Json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) return j;
    }
  }
  std::string Stderr() const { return proc_.Stderr(); }

 private:
  tarveloquin::testing::PeerProcess proc_;
};

base::Json Metric1(std::string name, std::string type, base::Json value) {
  return base::Json::array({{{"name", name}, {"type", type}, {"value", value}}});
}

TEST(SparkplugSourcePeer, FollowsAnEdgeNodeAndCommandsIt) {
  if (!mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  if (!std::filesystem::exists(EdgeDir() / "node_modules" / "sparkplug-client")) {
    GTEST_SKIP() << "the npm peer is not installed (scripts/setup.sh)";
  }
  tarveloquin::testing::TempDir dir;
  mqtt::testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();

  project::Project project;
  project::Device d;
  d.id = "d1";
  d.name = "Host1";
  d.enabled = true;
  d.protocol = "sparkplug";
  d.host = "127.0.0.1";
  d.port = broker.Port();
  d.group = "Plant";
  d.hostId = "gw";
  d.limits.reconnectIntervalMs = 200;
  project.devices = {d};
  project.tags = {EdgeTag("temp", "Plant/Edge1/Temp"), EdgeTag("speed", "Plant/Edge1/Pump/Speed"),
                  EdgeTag("run", "Plant / Edge1 / Pump / Run")};
  auto settings = SettingsOf(d);
  ASSERT_TRUE(settings);
  EdgeRecorder rec;
  sources::Deps deps;
  auto driver = NewDriver(project, {{d, *settings}}, deps);
  ASSERT_TRUE(driver) << driver.error().Message();
  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  auto write = [&](const std::string& tagId, base::Json value) {
    sources::WriteRequest req;
    for (const auto& t : project.tags) {
      if (t.tagId == tagId) req.tag = t;
    }
    req.value = std::move(value);
    return writer->Write(base::Context(), req);
  };
  // Before the first bind there is no host to write with.
  auto early = write("speed", 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "sparkplug: the device is not connected to its broker");

  (*driver)->Start(base::Context(), rec.Emit());
  EXPECT_EQ((*driver)->Status().at(0).link,
            "tcp://127.0.0.1:" + std::to_string(broker.Port()) + " group Plant");
  EdgeNode edge(broker.Port());
  ASSERT_FALSE(edge.Next("ready").is_null()) << edge.Stderr();

  // Births reach the tags when the host was up in time; otherwise the node's data makes the host
  // ask for a rebirth, which the edge node answers.
  auto born = [&] {
    return rec.Is("temp", tags::kGood, 20.5) && rec.Is("speed", tags::kGood, std::int64_t{5}) &&
           rec.Is("run", tags::kGood, false);
  };
  for (int i = 0; i < 20 && !born(); ++i) {
    edge.Send({{"op", "ndata"}, {"metrics", Metric1("Temp", "Double", 20.5)}});
    WaitUntil(born, milliseconds(500));
  }
  ASSERT_TRUE(born());

  // Data by alias only.
  edge.Send(
      {{"op", "ndata"},
       {"metrics", base::Json::array({{{"alias", 1}, {"type", "Double"}, {"value", 30.5}}})}});
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("temp", tags::kGood, 30.5); }));

  // Writes carry the birth's types; a value that does not fit is refused and not sent.
  ASSERT_TRUE(write("speed", 42.0));
  base::Json cmd = edge.Next("dcmd");
  ASSERT_FALSE(cmd.is_null());
  EXPECT_EQ(cmd["device"], "Pump");
  EXPECT_EQ(cmd["metrics"][0]["name"], "Speed");
  EXPECT_EQ(cmd["metrics"][0]["type"], "Int32");
  EXPECT_EQ(cmd["metrics"][0]["value"], 42);
  auto refused = write("speed", 2.5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sparkplug: Speed needs Int32, not 2.5");
  ASSERT_TRUE(write("run", 1));
  cmd = edge.Next("dcmd");
  ASSERT_FALSE(cmd.is_null());
  EXPECT_EQ(cmd["metrics"][0]["name"], "Run");  // not the refused Speed
  EXPECT_EQ(cmd["metrics"][0]["type"], "Boolean");
  EXPECT_EQ(cmd["metrics"][0]["value"], true);

  // A sequence gap: one rebirth request, answered with the births.
  edge.Send({{"op", "raw"},
             {"type", "NDATA"},
             {"seq", 200},
             {"metrics", Metric1("Temp", "Double", 31.5)}});
  base::Json asked = edge.Next("ncmd");
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["metrics"][0]["name"], "Node Control/Rebirth");
  base::Json birth = edge.Next("birth");
  ASSERT_FALSE(birth.is_null());
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("temp", tags::kGood, 20.5); }));

  // The data that asks for a rebirth again and again until the births come: requests to one node
  // are paced, a birth in between or not.
  auto reborn = [&](const base::Json& request) {
    for (int i = 0; i < 16; ++i) {
      edge.Send(request);
      if (!edge.Next("birth", milliseconds(500)).is_null()) return true;
    }
    return false;
  };

  // An old will is ignored; the death of this birth makes the node's tags STALE. (The device's
  // tags were STALE for a moment between the node's birth and the device's.)
  ASSERT_TRUE(
      WaitUntil([&] { return rec.Is("speed", tags::kGood) && rec.Is("run", tags::kGood); }));
  const std::size_t stale = rec.Count(tags::kStale);
  const std::uint64_t bdSeq = birth["bdSeq"].get<std::uint64_t>();
  edge.Send({{"op", "death"}, {"bdSeq", bdSeq + 7}});
  // On the same connection, so it is handled after the will; without a seq, so it is no gap.
  edge.Send({{"op", "raw"}, {"type", "NDATA"}, {"metrics", Metric1("Temp", "Double", 32.5)}});
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("temp", tags::kGood, 32.5); }));
  EXPECT_EQ(rec.Count(tags::kStale), stale);
  edge.Send({{"op", "death"}});
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("speed", tags::kStale); }));
  EXPECT_TRUE(rec.Is("temp", tags::kStale));
  EXPECT_EQ(rec.Last("temp")->error, "sparkplug: node Plant/Edge1 is offline");
  ASSERT_TRUE(reborn({{"op", "ndata"}, {"metrics", Metric1("Temp", "Double", 33.5)}}));
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("speed", tags::kGood, std::int64_t{5}); }));

  // A null metric leaves its tag alone; a device's death makes only its tags STALE, and its data
  // after that asks for a rebirth.
  const std::size_t before = rec.All("speed").size();
  edge.Send({{"op", "ddata"}, {"metrics", Metric1("Speed", "Int32", nullptr)}});
  edge.Send({{"op", "ddata"}, {"metrics", Metric1("Speed", "Int32", 8)}});
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("speed", tags::kGood, std::int64_t{8}); }));
  EXPECT_EQ(rec.All("speed").size(), before + 1);
  edge.Send({{"op", "ddeath"}});
  EXPECT_TRUE(
      WaitUntil([&] { return rec.Is("run", tags::kStale) && rec.Is("speed", tags::kStale); }));
  EXPECT_EQ(rec.Last("speed")->error, "sparkplug: device Plant/Edge1/Pump is offline");
  EXPECT_TRUE(rec.Is("temp", tags::kGood));
  ASSERT_TRUE(reborn({{"op", "ddata"}, {"metrics", Metric1("Speed", "Int32", 9)}}));
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("speed", tags::kGood, std::int64_t{5}); }));

  // The broker goes: every tag DISCONNECTED; it comes back: births restore them.
  broker.Stop();
  EXPECT_TRUE(WaitUntil([&] {
    return rec.Is("temp", tags::kDisconnected) && rec.Is("speed", tags::kDisconnected) &&
           rec.Is("run", tags::kDisconnected);
  }));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  for (int i = 0; i < 40 && !rec.Is("temp", tags::kGood); ++i) {
    edge.Send({{"op", "ndata"}, {"metrics", Metric1("Temp", "Double", 34.5)}});
    WaitUntil([&] { return rec.Is("temp", tags::kGood); }, milliseconds(500));
  }
  EXPECT_TRUE(rec.Is("temp", tags::kGood));
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("speed", tags::kGood, std::int64_t{5}); }));
  (*driver)->Close();
}

// A broker that is down when the host starts is reached within the reconnect interval of its
// start, however far the back-off grew meanwhile (0.5 s doubling to 8 s: after 4 s away the next
// attempt would come 3.5 s after it is up).
TEST(SparkplugSourcePeer, ReachesABrokerThatComesUpWithinTheReconnectInterval) {
  if (!mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  for (const milliseconds away : {milliseconds(1800), milliseconds(4000)}) {
    SCOPED_TRACE(fmt::format("away {} ms", away.count()));
    tarveloquin::testing::TempDir dir;
    mqtt::testing::Broker broker(dir.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();  // its port, kept for the next start
    broker.Stop();
    project::Device d;
    d.id = "d1";
    d.name = "Host1";
    d.enabled = true;
    d.protocol = "sparkplug";
    d.host = "127.0.0.1";
    d.port = broker.Port();
    d.group = "Plant";
    d.limits.reconnectIntervalMs = 500;
    d.limits.maxBackoffMs = 8000;
    project::Project project;
    project.devices = {d};
    project.tags = {EdgeTag("temp", "Plant/Edge1/Temp")};
    auto settings = SettingsOf(d);
    ASSERT_TRUE(settings);
    EdgeRecorder rec;
    auto driver = NewDriver(project, {{d, *settings}}, sources::Deps{});
    ASSERT_TRUE(driver) << driver.error().Message();
    (*driver)->Start(base::Context(), rec.Emit());
    ASSERT_TRUE(WaitUntil([&] { return rec.Is("temp", tags::kDisconnected); }));
    std::this_thread::sleep_for(away);  // the broker stays away; nothing to wait for
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const auto up = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        WaitUntil([&] { return (*driver)->Status().at(0).state == "connected"; }, seconds(20)));
    const auto took = std::chrono::steady_clock::now() - up;
    std::cout << "away " << away.count() << " ms: connected after "
              << std::chrono::duration_cast<milliseconds>(took).count() << " ms\n";
    // The interval, the look at the broker and the connection itself.
    EXPECT_LE(took, milliseconds(1500));
    (*driver)->Close();
  }
}

// A birth replaces what the host knew of its table, against an edge node written from the
// protocol's own text (protobufjs): a node born again without metric B, and before its device is
// back, leaves no tag GOOD with a value of the earlier session. A birth over the cap makes the
// tag of a metric it cut BAD with the cap's text, says so once however often it comes, and data
// by the aliases it cut asks for no rebirth.
TEST(SparkplugSourcePeer, ABirthLeavesNoTagGoodThatItDoesNotDeclare) {
  if (!mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  if (!ProtoEdgeInstalled()) GTEST_SKIP() << "the npm peer is not installed (scripts/setup.sh)";
  tarveloquin::testing::TempDir dir;
  mqtt::testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  project::Project project;
  project::Device d;
  d.id = "d1";
  d.name = "Host1";
  d.enabled = true;
  d.protocol = "sparkplug";
  d.host = "127.0.0.1";
  d.port = broker.Port();
  d.group = "Plant";
  d.limits.reconnectIntervalMs = 200;
  project.devices = {d};
  project.tags = {EdgeTag("a", "Plant/Edge1//A"), EdgeTag("b", "Plant/Edge1//B"),
                  EdgeTag("c", "Plant/Edge1//M10004"), EdgeTag("p", "Plant/Edge1/Pump/P")};
  auto settings = SettingsOf(d);
  ASSERT_TRUE(settings);
  EdgeRecorder rec;
  tarveloquin::testing::LogLines log;
  sources::Deps deps;
  deps.logf = log.Fn();
  auto driver = NewDriver(project, {{d, *settings}}, deps);
  ASSERT_TRUE(driver) << driver.error().Message();
  (*driver)->Start(base::Context(), rec.Emit());
  ProtoEdge edge(broker.Port());
  ASSERT_FALSE(edge.Next("ready").is_null()) << edge.Stderr();
  auto m = [](std::string name, std::uint64_t alias, std::int64_t value) {
    return base::Json{
        {"name", std::move(name)}, {"alias", alias}, {"type", "Int32"}, {"value", value}};
  };

  // The first births; when the host was not up in time, its rebirth request brings them again.
  edge.Send({{"op", "birth"}, {"device", "Pump"}, {"metrics", base::Json::array({m("P", 1, 3)})}});
  edge.Send({{"op", "birth"},
             {"metrics", base::Json::array({m("A", 1, 1), m("B", 2, 2), m("M10004", 10004, 7)})}});
  auto born = [&] {
    return rec.Is("a", tags::kGood, std::int64_t{1}) && rec.Is("b", tags::kGood, std::int64_t{2}) &&
           rec.Is("c", tags::kGood, std::int64_t{7}) && rec.Is("p", tags::kGood, std::int64_t{3});
  };
  for (int i = 0; i < 20 && !born(); ++i) {
    edge.Send({{"op", "data"}, {"metrics", base::Json::array({m("A", 1, 1)})}});
    WaitUntil(born, milliseconds(500));
  }
  ASSERT_TRUE(born()) << edge.Stderr();

  // Born again without B and M10004, before the device is back: no death came in between.
  edge.Send({{"op", "birth"}, {"alone", true}, {"metrics", base::Json::array({m("A", 1, 4)})}});
  ASSERT_TRUE(WaitUntil([&] {
    return rec.Is("a", tags::kGood, std::int64_t{4}) && rec.Is("b", tags::kStale) &&
           rec.Is("c", tags::kStale) && rec.Is("p", tags::kStale);
  }));
  EXPECT_EQ(rec.Last("b")->error,
            "sparkplug: the birth of node Plant/Edge1 does not declare metric \"B\"");
  EXPECT_EQ(rec.Last("p")->error,
            "sparkplug: device Plant/Edge1/Pump has not been born again since its node's birth");
  edge.Send({{"op", "birth"}, {"device", "Pump"}, {"metrics", base::Json::array({m("P", 1, 5)})}});
  EXPECT_TRUE(WaitUntil([&] { return rec.Is("p", tags::kGood, std::int64_t{5}); }));

  // A birth of 10,008 metrics (bdSeq and the rebirth switch among them): the last eight are cut,
  // M10004 among them. Twice.
  base::Json many = base::Json::array({m("A", 1, 6)});
  for (int i = 0; i <= 10004; ++i) many.push_back(m("M" + std::to_string(i), i + 2, i));
  many.back()["value"] = 901;
  for (int i = 0; i < 2; ++i) {
    edge.Send({{"op", "birth"}, {"metrics", many}});
    ASSERT_FALSE(edge.Next("birth").is_null()) << edge.Stderr();
  }
  ASSERT_TRUE(WaitUntil([&] { return rec.Is("c", tags::kBad); }));
  EXPECT_EQ(rec.Last("c")->error,
            "sparkplug: metric \"M10004\" is not in the birth as taken: node Plant/Edge1 declared "
            "10008 metrics in its birth, more than the 10000 a birth may hold; the rest are "
            "dropped");
  // Data by the cut alias, then by a kept one: no rebirth request, and M10004 never GOOD.
  edge.Next("none", milliseconds(300));  // what the edge node said so far
  for (int i = 0; i < 5; ++i) {
    edge.Send({{"op", "data"},
               {"metrics",
                base::Json::array({{{"alias", 10006}, {"type", "Int32"}, {"value", 902 + i}}})}});
  }
  edge.Send({{"op", "data"}, {"metrics", base::Json::array({m("A", 1, 8)})}});
  ASSERT_TRUE(WaitUntil([&] { return rec.Is("a", tags::kGood, std::int64_t{8}); }));
  EXPECT_TRUE(edge.Next("ncmd", milliseconds(1500)).is_null());
  EXPECT_TRUE(rec.Is("c", tags::kBad));
  EXPECT_EQ(log.Count("declared 10008 metrics in its birth"), 1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
