// The node table on its own: births, data, deaths, sequence numbers, aliases, rebirth pacing and
// the queries, with times given by the test.
#include "protocols/sparkplug/nodes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

using std::chrono::seconds;

Metric Named(std::string name, DataType type, Value value) {
  Metric m;
  m.name = std::move(name);
  m.type = type;
  m.value = std::move(value);
  return m;
}

Metric ByAlias(std::uint64_t alias, Value value) {
  Metric m;
  m.alias = alias;
  m.hasAlias = true;
  m.value = std::move(value);
  return m;
}

Payload WithSeq(std::vector<Metric> metrics, std::optional<std::uint64_t> seq = std::nullopt) {
  Payload p;
  p.metrics = std::move(metrics);
  if (seq) {
    p.seq = *seq;
    p.hasSeq = true;
  }
  return p;
}

Topic NodeTopic(std::string type) {
  return {.group = "Plant", .type = std::move(type), .node = "Edge1"};
}
Topic DeviceTopic(std::string type, std::string device = "Pump") {
  return {.group = "Plant", .type = std::move(type), .node = "Edge1", .device = std::move(device)};
}

class NodeTableTest : public ::testing::Test {
 protected:
  NodeTable table_{seconds(5)};
  base::Instant now_{};
  base::Time arrival_ = base::Time::FromUnix(1'700'000'000);

  Handled Feed(const Topic& t, const Payload& p) { return table_.Handle(t, p, arrival_, now_); }
  void Birth(std::uint64_t bdSeq = 0, std::uint64_t seq = 0) {
    Metric temp = Named("Temp", DataType::kDouble, 20.5);
    temp.alias = 5;
    temp.hasAlias = true;
    Feed(NodeTopic("NBIRTH"), WithSeq({Named("bdSeq", DataType::kUInt64, bdSeq), temp}, seq));
  }
  static std::vector<std::string> Names(const Handled& h) {
    std::vector<std::string> out;
    for (const auto& u : h.updates) out.push_back(u.type + ":" + u.metric.name);
    return out;
  }
};

TEST_F(NodeTableTest, SequenceGapsAskForARebirthButTheMessageCounts) {
  struct Case {
    std::uint64_t birthSeq;
    std::vector<std::uint64_t> data;
    std::vector<bool> rebirth;
  };
  const std::vector<Case> cases = {
      {0, {1, 2, 4}, {false, false, true}},
      {254, {255, 0, 1}, {false, false, false}},  // 0 follows 255
      {7, {7}, {true}},                           // a repeat is a gap too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.birthSeq);
    table_.Clear();
    now_ += seconds(10);  // every case starts unpaced
    Birth(0, c.birthSeq);
    for (std::size_t i = 0; i < c.data.size(); ++i) {
      Handled h =
          Feed(NodeTopic("NDATA"), WithSeq({Named("Temp", DataType::kDouble, 1.0)}, c.data[i]));
      EXPECT_EQ(h.rebirth, c.rebirth[i]) << i;
      EXPECT_EQ(Names(h), std::vector<std::string>{"NDATA:Temp"}) << i;
    }
  }
  // Without a seq nothing is tested and the node's number stays.
  Handled h = Feed(NodeTopic("NDATA"), WithSeq({Named("Temp", DataType::kDouble, 1.0)}));
  EXPECT_FALSE(h.rebirth);
}

TEST_F(NodeTableTest, AliasesResolveFromTheBirthAndUnknownOnesAreDropped) {
  Birth();
  Metric typeless = ByAlias(5, 21.0);
  Handled h = Feed(NodeTopic("NDATA"), WithSeq({typeless, ByAlias(6, 1.0), ByAlias(5, 22.0)}));
  ASSERT_EQ(Names(h), (std::vector<std::string>{"NDATA:Temp", "NDATA:Temp"}));
  EXPECT_EQ(h.updates[0].metric.type, DataType::kDouble);
  EXPECT_EQ(h.updates[1].metric.value, Value(22.0));
  EXPECT_TRUE(h.rebirth);
  EXPECT_EQ(table_.GetMetric("Plant", "Edge1", "", "Temp")->metric.value, Value(22.0));
}

TEST_F(NodeTableTest, RebirthRequestsArePacedPerNodeAndSharedWithAskBirth) {
  const Payload data = WithSeq({Named("Temp", DataType::kDouble, 1.0)}, 3);
  EXPECT_TRUE(Feed(NodeTopic("NDATA"), data).rebirth);  // never seen: at once
  now_ += seconds(1);
  EXPECT_FALSE(Feed(NodeTopic("NDATA"), data).rebirth);
  EXPECT_FALSE(table_.AskBirthDue("Plant", "Edge1", now_));
  now_ += seconds(4);
  EXPECT_TRUE(Feed(NodeTopic("NDATA"), data).rebirth);
  EXPECT_TRUE(Feed({.group = "Plant", .type = "NDATA", .node = "Edge2"}, data).rebirth);
  now_ += seconds(5);
  EXPECT_TRUE(table_.AskBirthDue("Plant", "Edge1", now_));
  EXPECT_FALSE(Feed(NodeTopic("NDATA"), data).rebirth);
  // The pacing entries are no known nodes; a born node is never asked.
  EXPECT_TRUE(table_.Nodes().empty());
  EXPECT_EQ(table_.Online("Plant", "Edge1", ""), std::pair(false, false));
  Birth();
  now_ += seconds(60);
  EXPECT_FALSE(table_.AskBirthDue("Plant", "Edge1", now_));
  EXPECT_EQ(table_.Nodes().size(), 1u);
}

// Anyone on the broker can name new nodes: the entries that only paced a request to a node never
// born go once their pacing has run out, and those still pacing stay.
TEST_F(NodeTableTest, NodesNeverBornDoNotPileUp) {
  const Payload data = WithSeq({Named("Temp", DataType::kDouble, 1.0)});
  auto from = [&](const std::string& node) {
    return Feed({.group = "Plant", .type = "NDATA", .node = node}, data).rebirth;
  };
  Birth();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(from("Gone" + std::to_string(i)));
  now_ += seconds(10);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(from("Late" + std::to_string(i)));
  EXPECT_EQ(table_.Entries(), 101u);  // Edge1 and the late ones
  now_ += seconds(1);
  EXPECT_FALSE(from("Late0"));
  EXPECT_FALSE(table_.AskBirthDue("Plant", "Late99", now_));
  EXPECT_TRUE(table_.AskBirthDue("Plant", "Gone0", now_));
  EXPECT_EQ(table_.Nodes().size(), 1u);
}

TEST_F(NodeTableTest, DevicesFollowTheirBirthsAndDeathsAndTheNodes) {
  const Payload speed = WithSeq({Named("Speed", DataType::kInt32, std::int64_t{7})});
  Birth();
  Handled h = Feed(DeviceTopic("DDATA"), speed);  // no DBIRTH yet
  EXPECT_TRUE(h.rebirth);
  EXPECT_TRUE(h.updates.empty());

  now_ += seconds(10);
  h = Feed(DeviceTopic("DBIRTH"), speed);
  EXPECT_EQ(Names(h), (std::vector<std::string>{"DBIRTH:Speed", "DBIRTH:"}));
  EXPECT_EQ(Names(Feed(DeviceTopic("DDATA"), speed)), std::vector<std::string>{"DDATA:Speed"});
  EXPECT_EQ(table_.Online("Plant", "Edge1", "Pump"), std::pair(true, true));

  h = Feed(DeviceTopic("DDEATH"), WithSeq({}));
  ASSERT_EQ(Names(h), std::vector<std::string>{"DDEATH:"});
  EXPECT_FALSE(h.updates[0].online);
  EXPECT_TRUE(Feed(DeviceTopic("DDEATH", "Other"), WithSeq({})).updates.empty());
  h = Feed(DeviceTopic("DDATA"), speed);
  EXPECT_TRUE(h.rebirth);
  EXPECT_TRUE(h.updates.empty());
  // After its death the device keeps its values, offline; the node's own stay online.
  EXPECT_FALSE(table_.GetMetric("Plant", "Edge1", "Pump", "Speed")->online);
  EXPECT_TRUE(table_.GetMetric("Plant", "Edge1", "", "Temp")->online);
  EXPECT_EQ(table_.Nodes().at(0).devices, std::vector<std::string>{"Pump"});

  // DBIRTH again, then the node dies: node and device offline, data asks for a rebirth.
  Feed(DeviceTopic("DBIRTH"), speed);
  h = Feed(NodeTopic("NDEATH"), WithSeq({Named("bdSeq", DataType::kUInt64, std::uint64_t{0})}));
  ASSERT_EQ(Names(h), std::vector<std::string>{"NDEATH:"});
  EXPECT_EQ(table_.Online("Plant", "Edge1", ""), std::pair(false, true));
  EXPECT_EQ(table_.Online("Plant", "Edge1", "Pump"), std::pair(false, true));
  now_ += seconds(10);
  h = Feed(NodeTopic("NDATA"), WithSeq({Named("Temp", DataType::kDouble, 1.0)}));
  EXPECT_TRUE(h.rebirth);
  EXPECT_TRUE(h.updates.empty());
  auto temp = table_.GetMetric("Plant", "Edge1", "", "Temp");
  ASSERT_TRUE(temp);
  EXPECT_FALSE(temp->online);
  EXPECT_EQ(temp->metric.value, Value(20.5));
}

// A will left from an earlier session names the bdSeq of that session's birth.
TEST_F(NodeTableTest, AnOldWillDoesNotKillANewBirth) {
  Birth(4);
  auto death = [](std::uint64_t bdSeq) {
    return WithSeq({Named("bdSeq", DataType::kUInt64, bdSeq)});
  };
  EXPECT_TRUE(Feed(NodeTopic("NDEATH"), death(3)).updates.empty());
  EXPECT_EQ(table_.Online("Plant", "Edge1", ""), std::pair(true, true));
  EXPECT_EQ(table_.Nodes().at(0).bdSeq, 4u);
  EXPECT_EQ(Names(Feed(NodeTopic("NDEATH"), death(4))), std::vector<std::string>{"NDEATH:"});
  EXPECT_EQ(table_.Online("Plant", "Edge1", ""), std::pair(false, true));
  // A death of a node never seen changes nothing.
  EXPECT_TRUE(
      Feed({.group = "Plant", .type = "NDEATH", .node = "EdgeX"}, death(0)).updates.empty());
  EXPECT_EQ(table_.Nodes().size(), 1u);
}

TEST_F(NodeTableTest, ReceivedPrefersTheMetricThenThePayloadTime) {
  Birth();
  const base::Time metricAt = base::Time::FromUnix(1'600'000'000);
  const base::Time payloadAt = base::Time::FromUnix(1'650'000'000);
  Metric timed = Named("Temp", DataType::kDouble, 1.0);
  timed.timestamp = metricAt;
  timed.hasTimestamp = true;
  Payload p = WithSeq({timed, Named("Temp", DataType::kDouble, 2.0)});
  EXPECT_TRUE(Feed(NodeTopic("NDATA"), p).updates[1].received.Equal(arrival_));
  p.timestamp = payloadAt;
  p.hasTimestamp = true;
  Handled h = Feed(NodeTopic("NDATA"), p);
  EXPECT_TRUE(h.updates[0].received.Equal(metricAt));
  EXPECT_TRUE(h.updates[1].received.Equal(payloadAt));
  EXPECT_TRUE(h.updates[1].online);
}

TEST_F(NodeTableTest, QueriesSayWhatIsMissing) {
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().Message(); };
  EXPECT_EQ(message(table_.GetMetric("Plant", "Edge1", "", "Temp")),
            "sparkplug: no birth certificate from node Plant/Edge1 has arrived");
  EXPECT_EQ(message(table_.GetMetrics("Plant", "Edge1", "")),
            "sparkplug: no birth certificate from node Plant/Edge1 has arrived");
  Birth();
  Feed(DeviceTopic("DBIRTH"), WithSeq({Named("Speed", DataType::kInt32, std::int64_t{1})}));
  EXPECT_EQ(message(table_.GetMetric("Plant", "Edge1", "Fan", "Speed")),
            "sparkplug: node Plant/Edge1 has announced no device \"Fan\"");
  EXPECT_EQ(message(table_.GetMetric("Plant", "Edge1", "", "Level")),
            "sparkplug: node Plant/Edge1 has no metric \"Level\"");
  EXPECT_EQ(message(table_.GetMetric("Plant", "Edge1", "Pump", "Level")),
            "sparkplug: device Plant/Edge1/Pump has no metric \"Level\"");
  EXPECT_EQ(table_.Online("Plant", "Edge1", "Fan"), std::pair(false, false));
  auto own = table_.GetMetrics("Plant", "Edge1", "");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 2u);  // bdSeq and Temp
  NodeInfo info = table_.Nodes().at(0);
  EXPECT_EQ(info.group, "Plant");
  EXPECT_EQ(info.node, "Edge1");
  EXPECT_EQ(info.metrics, 2);
  EXPECT_EQ(table_.TypeOf("Plant", "Edge1", "Pump", "Speed"), DataType::kInt32);
  EXPECT_EQ(table_.TypeOf("Plant", "Edge1", "", "Speed"), DataType::kUnknown);

  EXPECT_EQ(base::WriteJson(ToJson(info)),
            R"({"group":"Plant","node":"Edge1","online":true,"bdSeq":0,"devices":["Pump"],)"
            R"("metrics":2})");
  auto speed = table_.GetMetric("Plant", "Edge1", "Pump", "Speed");
  ASSERT_TRUE(speed);
  EXPECT_EQ(base::WriteJson(ToJson(*speed)),
            R"({"group":"Plant","node":"Edge1","device":"Pump","online":true,)"
            R"("received":"2023-11-14T22:13:20Z"})");
  EXPECT_FALSE(ToJson(*table_.GetMetric("Plant", "Edge1", "", "Temp")).contains("device"));

  // A lost connection forgets everything.
  table_.Clear();
  EXPECT_EQ(table_.Online("Plant", "Edge1", ""), std::pair(false, false));
  EXPECT_TRUE(table_.Nodes().empty());
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
