// The node table on its own: births, data, deaths, sequence numbers, aliases, rebirth pacing and
// the queries, with times given by the test.
#include "protocols/sparkplug/nodes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>

#include "base/json.hpp"
#include "protocols/sparkplug/codec.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sparkplug {

// Readable failures: GoogleTest finds these beside the types.
void PrintTo(const Value& v, std::ostream* os) {
  *os << Describe(v) << " (kind " << static_cast<int>(v.GetKind()) << ")";
}
void PrintTo(DataType t, std::ostream* os) { *os << String(t); }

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

// After the birth a node may leave the datatype out: the value field alone, which the codec reads
// as unsigned, must not decide the value or replace the birth's type.
TEST_F(NodeTableTest, DataIsReadByTheBirthsType) {
  struct Case {
    const char* name;
    DataType born;
    Value bornValue;
    const char* data;  // the metric's fields after its name
    Value want;
  };
  const base::Time at = TimeFromUnixMillis(1'700'000'000'123);
  const std::vector<Case> cases = {
      {"Int8 without a datatype", DataType::kInt8, -1, "50 F9 FF FF FF 0F", std::int64_t{-7}},
      {"Int16 without a datatype", DataType::kInt16, -1, "50 AE F6 FF FF 0F", std::int64_t{-1234}},
      {"Int32 without a datatype", DataType::kInt32, -1, "50 FB FF FF FF 0F", std::int64_t{-5}},
      {"Int64 without a datatype", DataType::kInt64, -1, "58 EA FF FF FF FF FF FF FF FF 01",
       std::int64_t{-22}},
      {"Int64 min", DataType::kInt64, -1, "58 80 80 80 80 80 80 80 80 80 01",
       std::numeric_limits<std::int64_t>::min()},
      {"UInt32 stays unsigned", DataType::kUInt32, 1u, "50 FB FF FF FF 0F",
       std::uint64_t{4294967291}},
      {"UInt64 stays unsigned", DataType::kUInt64, 1u, "58 EA FF FF FF FF FF FF FF FF 01",
       std::uint64_t{18446744073709551594u}},
      {"DateTime without a datatype", DataType::kDateTime, at, "58 FB D0 95 FF BC 31", at},
      {"Boolean without a datatype", DataType::kBoolean, false, "70 01", true},
      {"a datatype other than the birth's yields to it", DataType::kInt32, -1,
       "20 01 50 FB FF FF FF 0F", std::int64_t{-5}},
      // Datatype 0 names no type: read as a metric without one.
      {"Int64 from int_value without a datatype", DataType::kInt64, -1, "50 FB FF FF FF 0F",
       std::int64_t{-5}},
      {"Int64 from int_value with datatype 0", DataType::kInt64, -1, "20 00 50 FB FF FF FF 0F",
       std::int64_t{-5}},
      {"Int32 with datatype 0", DataType::kInt32, -1, "20 00 50 FB FF FF FF 0F", std::int64_t{-5}},
      {"UInt64 from long_value with datatype 0", DataType::kUInt64, 1u,
       "20 00 58 EA FF FF FF FF FF FF FF FF 01", std::uint64_t{18446744073709551594u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_.Clear();
    Feed(NodeTopic("NBIRTH"), WithSeq({Named("M", c.born, c.bornValue)}));
    Metric m;
    ASSERT_TRUE(
        DecodeMetric(tarveloquin::testing::BytesFromHex(std::string("0A 01 4D ") + c.data), m));
    Handled h = Feed(NodeTopic("NDATA"), WithSeq({m}));
    ASSERT_EQ(h.updates.size(), 1u);
    EXPECT_EQ(h.updates[0].metric.value, c.want) << Describe(h.updates[0].metric.value);
    EXPECT_EQ(h.updates[0].metric.type, c.born);
    auto stored = table_.GetMetric("Plant", "Edge1", "", "M");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->metric.value, c.want);
    EXPECT_EQ(table_.TypeOf("Plant", "Edge1", "", "M"), c.born);
  }
}

// A value may come in a field other than the one its type names (a node that sends every number
// as a double, or an Int32 in long_value): it is made into the type's kind, and a value the type
// cannot hold leaves the metric without a value, with the reason and one warning per birth.
TEST_F(NodeTableTest, ValuesInAnotherFieldAreMadeIntoTheBirthsType) {
  struct Case {
    DataType born;
    const char* data;   // the metric's fields after its name
    Value want;         // none: refused with `error`
    const char* error;  // after "the value sent, "
  };
  const std::vector<Case> cases = {
      {DataType::kFloat, "69 00 00 00 00 00 00 04 40", 2.5F, ""},    // double_value 2.5
      {DataType::kDouble, "65 00 00 20 40", 2.5, ""},                // float_value 2.5
      {DataType::kInt32, "58 07", std::int64_t{7}, ""},              // long_value 7
      {DataType::kInt64, "50 07", std::int64_t{7}, ""},              // int_value 7
      {DataType::kString, "50 2A", "42", ""},                        // int_value 42
      {DataType::kString, "69 00 00 00 00 00 00 04 40", "2.5", ""},  // double_value 2.5
      {DataType::kString, "70 01", "true", ""},                      // boolean_value
      {DataType::kBoolean, "50 01", true, ""},                       // int_value 1
      {DataType::kBoolean, "50 00", false, ""},                      // int_value 0
      {DataType::kString, "69 9A 99 99 99 99 99 B9 3F", "0.1", ""},  // double_value 0.1
      // A signed type, UInt8 or UInt16 named by the message is never the codec's own guess for a
      // field without one: the value is the one the node meant, which the birth's type must hold.
      {DataType::kInt64, "20 02 50 AE F6 FF FF 0F", std::int64_t{-1234}, ""},  // Int16 -1234
      {DataType::kUInt64, "20 04 58 FB FF FF FF FF FF FF FF FF 01", Value(),
       "-5, does not fit UInt64"},
      {DataType::kUInt32, "20 03 50 FB FF FF FF 0F", Value(), "-5, does not fit UInt32"},
      {DataType::kInt8, "20 05 50 FF 01", Value(), "255, does not fit Int8"},
      {DataType::kUInt64, "50 07", std::uint64_t{7}, ""},  // int_value 7
      {DataType::kInt32, "58 FB FF FF FF FF FF FF FF FF 01", std::int64_t{-5}, ""},
      {DataType::kDouble, "58 FF FF FF FF FF FF FF FF FF 01", 18446744073709551615.0, ""},
      {DataType::kInt16, "69 00 00 00 00 00 00 59 40", std::int64_t{100}, ""},  // double 100
      // The datatype the message names yields to the birth's, whichever field it chose.
      {DataType::kFloat, "20 0A 69 00 00 00 00 00 00 04 40", 2.5F, ""},
      // The birth's own datatype, with another field than it names.
      {DataType::kFloat, "20 09 69 00 00 00 00 00 00 04 40", 2.5F, ""},
      {DataType::kInt32, "69 00 00 00 00 00 00 04 40", Value(), "2.5, does not fit Int32"},
      {DataType::kInt8, "58 AC 02", Value(), "300, does not fit Int8"},
      // In its own field a small type holds its bits, sign-extended to 32 or not; more bits than
      // that are another number.
      {DataType::kInt8, "50 AC 02", Value(), "300, does not fit Int8"},
      {DataType::kInt8, "20 01 50 AC 02", Value(), "300, does not fit Int8"},
      {DataType::kInt8, "50 F9 01", std::int64_t{-7}, ""},  // 0xF9 alone
      {DataType::kUInt8, "50 80 02", Value(), "256, does not fit UInt8"},
      {DataType::kInt16, "50 80 80 04", Value(), "65536, does not fit Int16"},
      {DataType::kUInt16, "50 FF FF FF FF 0F", Value(), "4294967295, does not fit UInt16"},
      {DataType::kUInt16, "58 FF FF FF FF FF FF FF FF FF 01", Value(),
       "18446744073709551615, does not fit UInt16"},
      {DataType::kUInt32, "58 80 80 80 80 10", Value(), "4294967296, does not fit UInt32"},
      {DataType::kUInt64, "69 00 00 00 00 00 00 04 40", Value(), "2.5, does not fit UInt64"},
      {DataType::kFloat, "69 9C 75 00 88 3C E4 37 7E", Value(), "1e+300, does not fit Float"},
      {DataType::kBoolean, "7A 03 79 65 73", Value(), "\"yes\", does not fit Boolean"},
      // A truth value sent as a number is 0 or 1; any other number is not one.
      {DataType::kBoolean, "50 05", Value(), "5, does not fit Boolean"},
      {DataType::kBoolean, "69 00 00 00 00 00 00 E0 3F", Value(), "0.5, does not fit Boolean"},
      {DataType::kBoolean, "69 00 00 00 00 00 00 F0 3F", true, ""},  // double_value 1
      {DataType::kInt32, "7A 02 34 32", Value(), "\"42\", does not fit Int32"},
      {DataType::kBytes, "50 07", Value(), "7, does not fit Bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.born) + " " + c.data);
    table_.Clear();
    Feed(NodeTopic("NBIRTH"), WithSeq({Named("M", c.born, Value())}));
    Metric m;
    ASSERT_TRUE(
        DecodeMetric(tarveloquin::testing::BytesFromHex(std::string("0A 01 4D ") + c.data), m));
    Handled h = Feed(NodeTopic("NDATA"), WithSeq({m}));
    ASSERT_EQ(h.updates.size(), 1u);
    const Metric& got = h.updates[0].metric;
    EXPECT_EQ(got.type, c.born);
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(got.value.GetKind(), c.want.GetKind());
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(got.valueError, "");
      EXPECT_TRUE(h.warnings.empty());
    } else {
      EXPECT_EQ(got.valueError, std::string("the value sent, ") + c.error);
      EXPECT_EQ(h.warnings,
                std::vector<std::string>{"sparkplug: node Plant/Edge1 sent metric \"M\" a value "
                                         "its type cannot hold (the value sent, " +
                                         std::string(c.error) +
                                         "); such values make the tag BAD (said once per birth)"});
    }
  }

  // Once per birth of the table, and again after the next; a device names itself.
  table_.Clear();
  Birth();
  Feed(DeviceTopic("DBIRTH"), WithSeq({Named("Speed", DataType::kInt32, std::int64_t{1})}));
  const Metric half = Named("Speed", DataType::kDouble, 0.5);
  EXPECT_EQ(Feed(DeviceTopic("DDATA"), WithSeq({half})).warnings.size(), 1u);
  Handled again = Feed(DeviceTopic("DDATA"), WithSeq({half, half}));
  EXPECT_TRUE(again.warnings.empty());
  ASSERT_EQ(again.updates.size(), 2u);
  EXPECT_TRUE(again.updates[1].metric.value.IsNone());
  Feed(DeviceTopic("DBIRTH"), WithSeq({Named("Speed", DataType::kInt32, std::int64_t{1})}));
  Handled reborn = Feed(DeviceTopic("DDATA"), WithSeq({half}));
  ASSERT_EQ(reborn.warnings.size(), 1u);
  EXPECT_TRUE(reborn.warnings[0].starts_with("sparkplug: device Plant/Edge1/Pump sent metric"))
      << reborn.warnings[0];
}

// Anyone who may publish on the broker can send data under made-up metric names: only what a
// birth declared is kept, and what the next birth replaces goes.
TEST_F(NodeTableTest, MetricsTheBirthDidNotDeclareAreDroppedWithOneWarning) {
  Birth();
  Feed(DeviceTopic("DBIRTH"), WithSeq({Named("Speed", DataType::kInt32, std::int64_t{1})}));
  auto flood = [&](const Topic& t, int from, int count) {
    std::vector<Metric> ms;
    for (int i = from; i < from + count; ++i) {
      ms.push_back(Named("X" + std::to_string(i), DataType::kInt32, std::int64_t{i}));
    }
    ms.push_back(t.device.empty() ? Named("Temp", DataType::kDouble, 9.0)
                                  : Named("Speed", DataType::kInt32, std::int64_t{9}));
    return Feed(t, WithSeq(std::move(ms)));
  };
  Handled h = flood(NodeTopic("NDATA"), 0, 1000);
  EXPECT_EQ(Names(h), std::vector<std::string>{"NDATA:Temp"});
  EXPECT_EQ(h.warnings,
            std::vector<std::string>{"sparkplug: node Plant/Edge1 sent metric \"X0\", which its "
                                     "birth did not declare; undeclared metrics are dropped (said "
                                     "once per birth)"});
  EXPECT_FALSE(h.rebirth);
  EXPECT_TRUE(flood(NodeTopic("NDATA"), 1000, 1000).warnings.empty());
  h = flood(DeviceTopic("DDATA"), 0, 1000);
  EXPECT_EQ(Names(h), std::vector<std::string>{"DDATA:Speed"});
  ASSERT_EQ(h.warnings.size(), 1u);
  EXPECT_TRUE(h.warnings[0].starts_with("sparkplug: device Plant/Edge1/Pump sent metric \"X0\""))
      << h.warnings[0];
  EXPECT_EQ(table_.Nodes().at(0).metrics, 2);  // bdSeq and Temp
  EXPECT_EQ(table_.GetMetrics("Plant", "Edge1", "Pump")->size(), 1u);
  EXPECT_FALSE(table_.GetMetric("Plant", "Edge1", "", "X5"));

  // A new birth declares anew, and warns once more; a metric it no longer names is gone.
  Feed(NodeTopic("NBIRTH"), WithSeq({Named("X0", DataType::kInt32, std::int64_t{0})}));
  h = flood(NodeTopic("NDATA"), 0, 3);
  EXPECT_EQ(Names(h), std::vector<std::string>{"NDATA:X0"});
  ASSERT_EQ(h.warnings.size(), 1u);
  EXPECT_TRUE(h.warnings[0].find("\"X1\"") != std::string::npos) << h.warnings[0];
  EXPECT_EQ(table_.Nodes().at(0).metrics, 1);
  EXPECT_FALSE(table_.GetMetric("Plant", "Edge1", "", "Temp"));
}

// A table that keeps only what the design's tags read: the rest of a birth leaves only its aliases
// behind, and nodes and devices no tag names are not followed (nor asked for births).
TEST_F(NodeTableTest, AnInterestKeepsOnlyItsMetricsNodesAndDevices) {
  Interest keep = Interest::Only();
  keep.Add("Plant", "Edge1", "", "Temp");
  keep.Add("Plant", "Edge1", "Pump", "Speed");
  NodeTable table(seconds(5), TableLimits{.keep = keep});
  const base::Time arrival = base::Time::FromUnix(1'700'000'000);
  base::Instant now{};
  auto feed = [&](const Topic& t, const Payload& p) { return table.Handle(t, p, arrival, now); };
  auto aliased = [](Metric m, std::uint64_t alias) {
    m.alias = alias;
    m.hasAlias = true;
    return m;
  };

  Handled h =
      feed(NodeTopic("NBIRTH"), WithSeq({Named("bdSeq", DataType::kUInt64, std::uint64_t{4}),
                                         aliased(Named("Temp", DataType::kDouble, 20.5), 1),
                                         aliased(Named("Other", DataType::kDouble, 1.0), 2)},
                                        0));
  ASSERT_EQ(table.Nodes().size(), 1u);
  EXPECT_EQ(table.Nodes()[0].metrics, 1);  // Temp alone
  EXPECT_EQ(table.Nodes()[0].bdSeq, 4u);
  EXPECT_FALSE(table.GetMetric("Plant", "Edge1", "", "Other"));

  // Data for what is not kept, by alias or by name, is dropped quietly; kept metrics flow.
  h = feed(NodeTopic("NDATA"), WithSeq({ByAlias(2, 3.0), Named("Other", DataType::kDouble, 3.0),
                                        Named("New", DataType::kDouble, 3.0), ByAlias(1, 21.0)},
                                       1));
  EXPECT_FALSE(h.rebirth);
  EXPECT_TRUE(h.warnings.empty());
  EXPECT_EQ(Names(h), std::vector<std::string>{"NDATA:Temp"});

  // A device no tag names: its messages count for the sequence and nothing else.
  h = feed(DeviceTopic("DBIRTH", "Valve"), WithSeq({Named("Open", DataType::kBoolean, true)}, 2));
  EXPECT_TRUE(h.updates.empty());
  h = feed(DeviceTopic("DDATA", "Valve"), WithSeq({Named("Open", DataType::kBoolean, false)}, 3));
  EXPECT_TRUE(h.updates.empty());
  EXPECT_FALSE(h.rebirth);
  h = feed(DeviceTopic("DBIRTH"), WithSeq({Named("Speed", DataType::kInt32, std::int64_t{7}),
                                           Named("Load", DataType::kInt32, std::int64_t{1})},
                                          4));
  EXPECT_FALSE(h.rebirth);  // no gap: the Valve's messages were counted
  EXPECT_EQ(Names(h), (std::vector<std::string>{"DBIRTH:Speed", "DBIRTH:"}));
  EXPECT_EQ(table.Nodes()[0].devices, std::vector<std::string>{"Pump"});

  // Another node: neither kept nor asked for its birth.
  Topic other = NodeTopic("NBIRTH");
  other.node = "Edge2";
  EXPECT_TRUE(feed(other, WithSeq({Named("Temp", DataType::kDouble, 1.0)})).updates.empty());
  other.type = "NDATA";
  EXPECT_FALSE(feed(other, WithSeq({Named("Temp", DataType::kDouble, 1.0)})).rebirth);
  EXPECT_EQ(table.Entries(), 1u);
}

// The caps, small: nodes per table, devices per node, metrics per birth (also when the decoder
// stopped reading them), and the entries filed only to pace birth requests. Each warning names
// the gateway's device, the Sparkplug node or device and the cap, once.
TEST_F(NodeTableTest, NodesDevicesAndMetricsAreCappedWithOneWarningEach) {
  NodeTable table(seconds(5),
                  TableLimits{.maxNodes = 2, .maxMetrics = 3, .prefix = "sparkplug D1: "});
  const base::Time arrival = base::Time::FromUnix(1'700'000'000);
  base::Instant now{};
  auto topic = [](std::string type, std::string node, std::string device = "") {
    return Topic{.group = "G",
                 .type = std::move(type),
                 .node = std::move(node),
                 .device = std::move(device)};
  };
  auto metrics = [](int n) {
    std::vector<Metric> ms;
    for (int i = 0; i < n; i++)
      ms.push_back(Named("M" + std::to_string(i), DataType::kInt32, std::int64_t{i}));
    return ms;
  };
  std::vector<std::string> warnings;
  auto feed = [&](const Topic& t, const Payload& p) {
    Handled h = table.Handle(t, p, arrival, now);
    warnings.insert(warnings.end(), h.warnings.begin(), h.warnings.end());
    return h;
  };

  feed(topic("NBIRTH", "N0"), WithSeq(metrics(5)));
  // Five metrics on the wire, three decoded: the birth says five all the same.
  auto decoded = Decode(Encode(WithSeq(metrics(5))), 3);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->metrics.size(), 3u);
  EXPECT_EQ(decoded->skippedMetrics, 2u);
  feed(topic("NBIRTH", "N1"), *decoded);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "sparkplug D1: node G/N0 declared 5 metrics in its birth, more than the "
                          "3 a birth may hold; the rest are dropped (said once per node)",
                          "sparkplug D1: node G/N1 declared 5 metrics in its birth, more than the "
                          "3 a birth may hold; the rest are dropped (said once per node)"}));
  for (const NodeInfo& n : table.Nodes()) EXPECT_EQ(n.metrics, 3) << n.node;
  warnings.clear();
  // Said once per node, its devices' births and its births again included. Data by an alias the
  // table does not hold after a cut birth is taken for a metric the cut dropped: no rebirth.
  Handled again = feed(topic("NBIRTH", "N0"), WithSeq(metrics(5)));
  EXPECT_EQ(again.updates.back().error,
            "node G/N0 declared 5 metrics in its birth, more than the 3 a birth may hold; the "
            "rest are dropped");
  EXPECT_EQ(again.updates.back().declared, (std::vector<std::string>{"M0", "M1", "M2"}));
  Handled device = feed(topic("DBIRTH", "N0", "D9"), WithSeq(metrics(4)));
  EXPECT_EQ(device.updates.back().error,
            "device G/N0/D9 declared 4 metrics in its birth, more than the 3 a birth may hold; "
            "the rest are dropped");
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_FALSE(feed(topic("NDATA", "N0"), WithSeq({ByAlias(4, std::int64_t{1})})).rebirth);
  EXPECT_FALSE(feed(topic("DDATA", "N0", "D9"), WithSeq({ByAlias(3, std::int64_t{1})})).rebirth);
  feed(topic("NBIRTH", "N1"), WithSeq(metrics(3)));
  EXPECT_TRUE(feed(topic("NDATA", "N1"), WithSeq({ByAlias(4, std::int64_t{1})})).rebirth);
  EXPECT_TRUE(feed(topic("NBIRTH", "N1"), WithSeq(metrics(3))).updates.back().error.empty());

  for (int i = 2; i < 6; i++) feed(topic("NBIRTH", "N" + std::to_string(i)), WithSeq(metrics(1)));
  EXPECT_EQ(table.Nodes().size(), 2u);
  // A node already born may be born again.
  feed(topic("NBIRTH", "N0"), WithSeq(metrics(1)));
  EXPECT_EQ(table.Nodes().size(), 2u);
  for (int i = 0; i < 5; i++)
    feed(topic("DBIRTH", "N0", "D" + std::to_string(i)), WithSeq(metrics(1)));
  EXPECT_EQ(table.Nodes()[0].devices.size(), 2u);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "sparkplug D1: node G/N2 was not taken: the gateway follows at most 2 "
                          "nodes on a broker, and as many devices of a node (said once)"});

  // Data from a thousand nodes never born: only as many pacing entries as the cap.
  for (int i = 0; i < 1000; i++) feed(topic("NDATA", "U" + std::to_string(i)), WithSeq(metrics(1)));
  EXPECT_LE(table.Entries(), 4u);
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

// A node that answers each rebirth request with a birth and then sends what asks for another is
// still asked no more often than the pacing allows: its birth does not start the pacing over.
TEST_F(NodeTableTest, ABirthKeepsTheRebirthPacing) {
  Birth();
  const Payload unknown = WithSeq({ByAlias(9, 1.0)});
  EXPECT_TRUE(Feed(NodeTopic("NDATA"), unknown).rebirth);
  now_ += seconds(1);
  Birth();
  EXPECT_FALSE(Feed(NodeTopic("NDATA"), unknown).rebirth);
  now_ += seconds(3);
  Birth();
  EXPECT_FALSE(Feed(NodeTopic("NDATA"), unknown).rebirth);
  now_ += seconds(1);
  EXPECT_TRUE(Feed(NodeTopic("NDATA"), unknown).rebirth);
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
