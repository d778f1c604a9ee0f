#include "protocols/sparkplug/topic.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::sparkplug {
namespace {

TEST(SparkplugTopic, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<Topic> want;
  };
  const Case kCases[] = {
      {"spBv1.0/Plant/NDATA/Edge1", Topic{.group = "Plant", .type = "NDATA", .node = "Edge1"}},
      {"spBv1.0/Plant/DDATA/Edge1/Pump",
       Topic{.group = "Plant", .type = "DDATA", .node = "Edge1", .device = "Pump"}},
      {"spBv1.0/Plant/DDATA/Edge1", std::nullopt},       // a device message without a device
      {"spBv1.0/Plant/NDATA/Edge1/Pump", std::nullopt},  // a node message with a device
      {"spBv1.0/Plant/NDATA/Edge1/", Topic{.group = "Plant", .type = "NDATA", .node = "Edge1"}},
      {"spBv1.0/Plant/DDATA/Edge1/", std::nullopt},
      {"spBv1.0/STATE/scada", Topic{.type = "STATE", .hostId = "scada"}},
      {"spBv1.0/STATE/", Topic{.type = "STATE"}},
      {"spBv1.0/STATE/scada/more", std::nullopt},
      {"spBv1.0/STATE", std::nullopt},
      {"spBv1.0/Plant/DDATA/Edge1/Pump/x", std::nullopt},  // six levels
      {"spbv1.0/Plant/NDATA/Edge1", std::nullopt},
      {"spBv1.1/Plant/NDATA/Edge1", std::nullopt},
      {"spBv1.0/Plant/NPING/Edge1", std::nullopt},
      {"spBv1.0/Plant/ndata/Edge1", std::nullopt},
      {"spBv1.0//NCMD/", Topic{.type = "NCMD"}},  // group and node are not tested
      {"spBv1.0/Plant/DCMD//Pump", Topic{.group = "Plant", .type = "DCMD", .device = "Pump"}},
      {"", std::nullopt},
      {"spBv1.0", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseTopic(c.text), c.want) << c.text;
  }
  EXPECT_TRUE(ParseTopic("spBv1.0/Plant/DBIRTH/Edge1/Pump")->IsDevice());
  EXPECT_FALSE(ParseTopic("spBv1.0/Plant/NBIRTH/Edge1")->IsDevice());
}

TEST(SparkplugTopic, BuildAndParseAgain) {
  std::vector<Topic> topics;
  for (std::string type : {"NBIRTH", "NDEATH", "NDATA", "NCMD"}) {
    topics.push_back(Topic{.group = "Plant 1", .type = type, .node = "Edge1"});
  }
  for (std::string type : {"DBIRTH", "DDEATH", "DDATA", "DCMD"}) {
    topics.push_back(Topic{.group = "Plant 1", .type = type, .node = "Edge1", .device = "Pump"});
  }
  topics.push_back(Topic{.type = "STATE", .hostId = "scada"});
  for (const Topic& t : topics) {
    EXPECT_EQ(ParseTopic(t.String()), t) << t.String();
  }
  EXPECT_EQ(topics[3].String(), "spBv1.0/Plant 1/NCMD/Edge1");
  EXPECT_EQ(topics[7].String(), "spBv1.0/Plant 1/DCMD/Edge1/Pump");
  EXPECT_EQ(topics[8].String(), "spBv1.0/STATE/scada");
}

TEST(SparkplugDataType, Names) {
  EXPECT_EQ(String(DataType::kUnknown), "Unknown");
  EXPECT_EQ(String(DataType::kBoolean), "Boolean");
  EXPECT_EQ(String(DataType::kUuid), "UUID");
  EXPECT_EQ(String(DataType::kPropertySetList), "PropertySetList");
  EXPECT_EQ(String(static_cast<DataType>(22)), "DataType(22)");
  EXPECT_EQ(String(static_cast<DataType>(40)), "DataType(40)");
  EXPECT_EQ(String(static_cast<DataType>(4294967295u)), "DataType(4294967295)");
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
