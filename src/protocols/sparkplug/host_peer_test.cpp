// The host against mosquitto and an edge node written from the protocol's own text on protobufjs
// and mqtt (tests/sparkplug_peer/proto_edge.js). It sends what the sparkplug-client package does
// not: data that leaves the datatypes out after the birth, and metrics no birth declared.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/json.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "protocols/sparkplug/host.hpp"
#include "protocols/sparkplug/proto_edge_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tarveloquin::testing::WaitUntil;

// What the host logged and handed on.
class Seen {
 public:
  diag::LogFn Log() {
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu_);
      logs_.push_back(std::string(level) + ": " + std::string(message));
    };
  }
  Host::UpdateFn Updates() {
    return [this](const Update& u) {
      std::lock_guard lock(mu_);
      updates_.push_back(u);
    };
  }
  std::size_t Logged(std::string_view part) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        logs_.begin(), logs_.end(), [&](const auto& l) { return l.find(part) != l.npos; }));
  }
  // Whether an update of the metric with that value was handed on; the host logs a message's
  // warnings before it hands on its updates.
  bool Got(std::string_view name, const Value& value) {
    std::lock_guard lock(mu_);
    return std::any_of(updates_.begin(), updates_.end(), [&](const Update& u) {
      return u.metric.name == name && u.metric.value == value;
    });
  }
  std::size_t Count(std::string_view name) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        updates_.begin(), updates_.end(), [&](const Update& u) { return u.metric.name == name; }));
  }
  // Whether an update of the metric came without a value, for the reason given.
  bool GotRefused(std::string_view name, std::string_view reason) {
    std::lock_guard lock(mu_);
    return std::any_of(updates_.begin(), updates_.end(), [&](const Update& u) {
      return u.metric.name == name && u.metric.value.IsNone() && u.metric.valueError == reason;
    });
  }
  bool GotPrefix(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return std::any_of(updates_.begin(), updates_.end(),
                       [&](const Update& u) { return u.metric.name.starts_with(prefix); });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;  // guarded by mu_
  std::vector<Update> updates_;    // guarded by mu_
};

base::Json M(std::string name, std::string type, base::Json value) {
  return {{"name", std::move(name)}, {"type", std::move(type)}, {"value", std::move(value)}};
}

// A broker, a host following group Plant, and the edge node Plant/Edge1 connected.
class ProtoEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
    if (!ProtoEdgeInstalled()) GTEST_SKIP() << "the npm peer is not installed (scripts/setup.sh)";
    broker_.emplace(dir_.Path());
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
    host_.emplace(Config{.port = broker_->Port(), .group = "Plant"}, seen_.Log());
    host_->OnUpdate(seen_.Updates());
    ASSERT_TRUE(host_->Connect());
    edge_.emplace(broker_->Port());
    ASSERT_FALSE(edge_->Next("ready").is_null()) << edge_->Stderr();
  }
  // Publishes the births and waits until the host holds them.
  void Born(const base::Json& node, const base::Json& device = nullptr) {
    edge_->Send({{"op", "birth"}, {"metrics", node}});
    if (!device.is_null()) edge_->Send({{"op", "birth"}, {"device", "Pump"}, {"metrics", device}});
    ASSERT_TRUE(WaitUntil([&] {
      return host_->Online("Plant", "Edge1", device.is_null() ? "" : "Pump").first &&
             host_->GetMetric("Plant", "Edge1", "", node.back()["name"].get<std::string>());
    })) << edge_->Stderr();
  }

  tarveloquin::testing::TempDir dir_;
  std::optional<mqtt::testing::Broker> broker_;
  Seen seen_;
  std::optional<Host> host_;
  std::optional<ProtoEdge> edge_;
};

// A node may leave a metric's datatype out once its birth gave it: the value field alone does
// not tell a negative integer from a large unsigned one, and the birth's type must decide.
TEST_F(ProtoEdgeTest, DataWithoutDatatypesIsReadByTheBirthsTypes) {
  struct Case {
    std::string device;
    std::string name;
    std::string type;
    base::Json sent;  // without a datatype
    Value want;
    Value written;
    int datatype;          // of the command
    std::string field;     // the command's value field
    std::string wireBits;  // its content, as a decimal
  };
  const std::vector<Case> cases = {
      {"", "I8", "Int8", -7, std::int64_t{-7}, std::int64_t{-3}, 1, "int_value", "4294967293"},
      {"", "I16", "Int16", -1234, std::int64_t{-1234}, std::int64_t{-300}, 2, "int_value",
       "4294966996"},
      {"", "I32", "Int32", -5, std::int64_t{-5}, std::int64_t{-2147483648}, 3, "int_value",
       "2147483648"},
      {"", "I64", "Int64", "-22", std::int64_t{-22}, std::int64_t{-3}, 4, "long_value",
       "18446744073709551613"},
      {"", "U32", "UInt32", 4294967291, std::uint64_t{4294967291}, std::uint64_t{7}, 7, "int_value",
       "7"},
      {"Pump", "D16", "Int16", -2, std::int64_t{-2}, std::int64_t{-1}, 2, "int_value",
       "4294967295"},
  };
  base::Json node = base::Json::array();
  base::Json device = base::Json::array();
  for (const Case& c : cases) {
    (c.device.empty() ? node : device).push_back(M(c.name, c.type, 1));
  }
  Born(node, device);

  // Twice: the first data must not change the types the second is read by.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    base::Json nodeData = base::Json::array();
    base::Json deviceData = base::Json::array();
    for (const Case& c : cases) {
      (c.device.empty() ? nodeData : deviceData).push_back(M(c.name, c.type, c.sent));
    }
    // A marker last, so that the whole message has been handled once it is seen.
    nodeData.push_back(M("U32", "UInt32", round));
    edge_->Send({{"op", "data"}, {"datatype", false}, {"metrics", nodeData}});
    edge_->Send({{"op", "data"}, {"device", "Pump"}, {"datatype", false}, {"metrics", deviceData}});
    ASSERT_TRUE(WaitUntil([&] {
      return seen_.Got("U32", std::uint64_t(round)) && seen_.Count("D16") >= 2u + round;
    }));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(seen_.Got(c.name, c.want));
      auto got = host_->GetMetric("Plant", "Edge1", c.device, c.name);
      ASSERT_TRUE(got) << got.error().Message();
      // U32 holds the marker.
      if (c.name != "U32") {
        EXPECT_EQ(got->metric.value, c.want) << Describe(got->metric.value);
      }
      EXPECT_EQ(String(got->metric.type), c.type);
    }
  }

  // Writes go out in the birth's types, negative values as their two's-complement bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st =
        host_->Command("Plant", "Edge1", c.device, {Metric{.name = c.name, .value = c.written}});
    ASSERT_TRUE(st) << st.error().Message();
    base::Json cmd = edge_->Next(c.device.empty() ? "ncmd" : "dcmd");
    ASSERT_FALSE(cmd.is_null()) << edge_->Stderr();
    ASSERT_EQ(cmd["metrics"].size(), 1u);
    const base::Json& m = cmd["metrics"][0];
    EXPECT_EQ(m["name"], c.name);
    EXPECT_EQ(m["datatype"], c.datatype);
    EXPECT_EQ(m["field"], c.field);
    EXPECT_EQ(m["value"], c.wireBits);
  }
}

// A node may send a value in a field other than the one its birth's type names, with the datatype
// it chose or without one: the value is made into the birth's type, never read as 0, false or "",
// and a value the type cannot hold comes without one, with one warning per birth.
TEST_F(ProtoEdgeTest, ValuesInAnotherFieldAreMadeIntoTheBirthsType) {
  struct Case {
    std::string name;
    std::string born;
    std::string sentAs;  // the type whose field carries the value
    base::Json sent;
    Value want;  // none: refused with `reason`
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"F", "Float", "Double", 2.5, 2.5F, ""},
      {"D", "Double", "Float", 2.5, 2.5, ""},
      {"I32", "Int32", "Int64", "7", std::int64_t{7}, ""},
      {"I64", "Int64", "Int32", 7, std::int64_t{7}, ""},
      {"S", "String", "UInt32", 42, "42", ""},
      {"B", "Boolean", "UInt8", 1, true, ""},
      {"U64", "UInt64", "Double", 1e19, std::uint64_t{10000000000000000000u}, ""},
      {"Half", "Int32", "Double", 2.5, Value(), "the value sent, 2.5, does not fit Int32"},
      {"Big", "Int8", "Int64", "300", Value(), "the value sent, 300, does not fit Int8"},
  };
  base::Json birth = base::Json::array();
  for (const Case& c : cases) {
    birth.push_back(M(c.name, c.born, c.born == "Boolean" ? base::Json(false) : base::Json(0)));
  }
  Born(birth);

  // Without datatypes, and with the datatype of the field chosen, which differs from the birth's.
  for (bool datatype : {false, true}) {
    SCOPED_TRACE(datatype);
    base::Json data = base::Json::array();
    for (const Case& c : cases) data.push_back(M(c.name, c.sentAs, c.sent));
    const std::uint64_t marker = datatype ? 2 : 1;
    data.push_back(M("U64", "UInt64", std::to_string(marker)));
    edge_->Send({{"op", "data"}, {"datatype", datatype}, {"metrics", data}});
    ASSERT_TRUE(WaitUntil([&] { return seen_.Got("U64", marker); })) << edge_->Stderr();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.reason.empty()) {
        EXPECT_TRUE(seen_.Got(c.name, c.want));
      } else {
        EXPECT_TRUE(seen_.GotRefused(c.name, c.reason));
      }
      auto got = host_->GetMetric("Plant", "Edge1", "", c.name);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(String(got->metric.type), c.born);
    }
  }
  EXPECT_EQ(seen_.Logged("warning: sparkplug: node Plant/Edge1 sent metric \"Half\" a value its "
                         "type cannot hold (the value sent, 2.5, does not fit Int32)"),
            1u);
  EXPECT_EQ(seen_.Logged("a value its type cannot hold"), 1u);
}

// Anyone who may publish under spBv1.0/ can send data under names made up without end: the host
// keeps only the metrics a birth declared, says so once per birth, and forgets what a new birth
// no longer declares.
TEST_F(ProtoEdgeTest, MetricsNoBirthDeclaredAreNotKept) {
  Born(base::Json::array({M("A", "Int32", 1)}), base::Json::array({M("S", "Int32", 1)}));
  auto flood = [&](const std::string& device, int from, const base::Json& last) {
    base::Json ms = base::Json::array();
    for (int i = from; i < from + 500; ++i) ms.push_back(M("X" + std::to_string(i), "Int32", i));
    ms.push_back(last);
    base::Json req = {{"op", "data"}, {"metrics", ms}};
    if (!device.empty()) req["device"] = device;
    edge_->Send(req);
  };
  const std::string nodeWarning =
      "warning: sparkplug: node Plant/Edge1 sent metric \"X0\", which its birth did not declare";
  flood("", 0, M("A", "Int32", 2));
  ASSERT_TRUE(WaitUntil([&] { return seen_.Got("A", std::int64_t{2}); }));
  flood("", 500, M("A", "Int32", 3));
  ASSERT_TRUE(WaitUntil([&] { return seen_.Got("A", std::int64_t{3}); }));
  EXPECT_EQ(seen_.Logged("which its birth did not declare"), 1u);
  EXPECT_EQ(seen_.Logged(nodeWarning), 1u);
  flood("Pump", 0, M("S", "Int32", 2));
  ASSERT_TRUE(WaitUntil([&] { return seen_.Got("S", std::int64_t{2}); }));
  EXPECT_EQ(seen_.Logged("device Plant/Edge1/Pump sent metric \"X0\""), 1u);

  EXPECT_FALSE(seen_.GotPrefix("X"));
  EXPECT_FALSE(host_->GetMetric("Plant", "Edge1", "", "X7"));
  ASSERT_EQ(host_->Nodes().size(), 1u);
  EXPECT_EQ(host_->Nodes()[0].metrics, 3);  // bdSeq, Node Control/Rebirth and A
  EXPECT_EQ(host_->GetMetrics("Plant", "Edge1", "Pump")->size(), 1u);

  // A new birth declares anew and is warned about once more; A, which it no longer names, goes.
  Born(base::Json::array({M("X1", "Int32", 0)}));
  flood("", 0, M("X1", "Int32", 5));
  ASSERT_TRUE(WaitUntil([&] { return seen_.Got("X1", std::int64_t{5}); }));
  EXPECT_EQ(seen_.Logged(nodeWarning), 2u);
  EXPECT_EQ(host_->Nodes()[0].metrics, 3);
  EXPECT_FALSE(host_->GetMetric("Plant", "Edge1", "", "A"));
  EXPECT_FALSE(host_->GetMetric("Plant", "Edge1", "", "X0"));
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
