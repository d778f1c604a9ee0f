// The codec against the sparkplug-payload package (tests/sparkplug_peer): what it encodes decodes
// here to the same fields, and what we encode it reads back the same.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/sparkplug/codec.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

std::filesystem::path SparkplugPeerDir() {
  return testing::SourceDir() / "tests" / "sparkplug_peer";
}

bool SparkplugPeerInstalled() {
  return std::filesystem::exists(SparkplugPeerDir() / "node_modules" / "sparkplug-payload");
}

// Runs the peer over a list of requests and returns its list of answers.
base::Json AskSparkplugPeer(const base::Json& requests) {
  testing::ProcessOptions opts;
  opts.input = requests.dump();
  auto res = testing::RunProcess({"node", (SparkplugPeerDir() / "peer.js").string()}, opts);
  EXPECT_EQ(res.status, 0) << res.err;
  auto answers = base::Json::parse(res.out);
  for (const auto& a : answers) EXPECT_FALSE(a.contains("error")) << a.dump();
  return answers;
}

std::string HexOf(const Bytes& b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

constexpr std::int64_t kPeerMillis = 1'765'000'000'123;
constexpr std::int64_t kBeforeEpochMillis = -86'400'001;

// One metric of every scalar type, as the peer is asked to write it and as it must read here.
struct ScalarCase {
  const char* type;
  base::Json peerValue;
  Value want;
};

std::vector<ScalarCase> ScalarCases() {
  return {
      {"Int8", -128, std::int64_t{-128}},
      {"Int16", -32768, std::int64_t{-32768}},
      {"Int32", -2147483648LL, std::int64_t{-2147483648LL}},
      {"Int64", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"UInt8", 255, std::uint64_t{255}},
      {"UInt16", 65535, std::uint64_t{65535}},
      {"UInt32", 4294967295LL, std::uint64_t{4294967295ULL}},
      {"UInt64", "18446744073709551615", ~std::uint64_t{0}},
      {"Float", 1.5, 1.5F},
      {"Double", -2.2250738585072014e-308, -2.2250738585072014e-308},
      {"Boolean", true, true},
      {"String", "grüße", "grüße"},
      {"DateTime", std::to_string(kBeforeEpochMillis), TimeFromUnixMillis(kBeforeEpochMillis)},
      {"Text", "", ""},
      {"UUID", "5f1b5b2e-8d9a-4c1e-9a53-0c1c3b8f7a10", "5f1b5b2e-8d9a-4c1e-9a53-0c1c3b8f7a10"},
      {"Bytes", "00ff10", Bytes{0x00, 0xFF, 0x10}},
      {"File", "", Bytes{}},
  };
}

TEST(SparkplugPeer, WhatThePeerEncodesDecodesHere) {
  if (!SparkplugPeerInstalled()) {
    GTEST_SKIP() << "sparkplug-payload is not installed (scripts/setup.sh installs it)";
  }
  const auto cases = ScalarCases();
  base::Json metrics = base::Json::array();
  int alias = 0;
  for (const auto& c : cases) {
    metrics.push_back({{"name", std::string("m/") + c.type},
                       {"alias", std::to_string(++alias)},
                       {"timestamp", std::to_string(kPeerMillis + alias)},
                       {"type", c.type},
                       {"value", c.peerValue}});
  }
  metrics.push_back({{"name", "nothing"}, {"type", "Int32"}, {"value", nullptr}});
  // What the codec skips: a data set, a template, metadata and a nested property set.
  metrics.push_back({{"name", "table"},
                     {"type", "DataSet"},
                     {"value",
                      {{"numOfColumns", 2},
                       {"columns", {"a", "b"}},
                       {"types", {"Int32", "String"}},
                       {"rows", {{1, "x"}, {2, "y"}}}}}});
  metrics.push_back({{"name", "udt"},
                     {"type", "Template"},
                     {"value",
                      {{"version", "1"},
                       {"templateRef", "Motor"},
                       {"isDefinition", false},
                       {"metrics", {{{"name", "rpm"}, {"type", "Int32"}, {"value", 5}}}},
                       {"parameters", {{{"name", "p"}, {"type", "Int32"}, {"value", 3}}}}}}});
  metrics.push_back(
      {{"name", "withMeta"},
       {"type", "Int32"},
       {"value", 9},
       {"metadata", {{"contentType", "text/plain"}, {"size", 3}}},
       {"properties",
        {{"nested",
          {{"type", "PropertySet"}, {"value", {{"x", {{"type", "Int32"}, {"value", 1}}}}}}}}}});
  metrics.push_back({{"alias", "99"},
                     {"type", "Double"},
                     {"value", 0.5},
                     {"isHistorical", true},
                     {"isTransient", true},
                     {"properties",
                      {{"engUnit", {{"type", "String"}, {"value", "°C"}}},
                       {"max", {{"type", "Int64"}, {"value", "-5"}}},
                       {"scale", {{"type", "Float"}, {"value", 0.25}}},
                       {"on", {{"type", "Boolean"}, {"value", false}}},
                       {"missing", {{"type", "UInt16"}, {"value", nullptr}}}}}});
  const base::Json requests = {
      {{"op", "encode"},
       {"payload",
        {{"timestamp", std::to_string(kPeerMillis)},
         {"seq", "0"},
         {"uuid", "peer-uuid"},
         {"body", "cafe"},
         {"metrics", metrics}}}},
      {{"op", "encode"}, {"payload", {{"timestamp", std::to_string(kPeerMillis)}}}},
  };
  const auto answers = AskSparkplugPeer(requests);
  ASSERT_EQ(answers.size(), 2u);

  auto p = Decode(testing::BytesFromHex(answers[0]["hex"].get<std::string>()));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_TRUE(p->hasTimestamp);
  EXPECT_EQ(UnixMillis(p->timestamp), kPeerMillis);
  EXPECT_TRUE(p->hasSeq);
  EXPECT_EQ(p->seq, 0u);
  EXPECT_EQ(p->uuid, "peer-uuid");
  EXPECT_EQ(p->body, (Bytes{0xCA, 0xFE}));
  ASSERT_EQ(p->metrics.size(), cases.size() + 5);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Metric& m = p->metrics[i];
    SCOPED_TRACE(cases[i].type);
    EXPECT_EQ(String(m.type), cases[i].type);
    EXPECT_EQ(m.name, std::string("m/") + cases[i].type);
    EXPECT_TRUE(m.hasAlias);
    EXPECT_EQ(m.alias, i + 1);
    EXPECT_TRUE(m.hasTimestamp);
    EXPECT_EQ(UnixMillis(m.timestamp), kPeerMillis + static_cast<std::int64_t>(i) + 1);
    EXPECT_FALSE(m.isNull);
    EXPECT_EQ(m.value, cases[i].want)
        << Describe(m.value) << " against " << Describe(cases[i].want);
  }
  const Metric& null = p->metrics[cases.size()];
  EXPECT_EQ(null.name, "nothing");
  EXPECT_TRUE(null.isNull);
  EXPECT_TRUE(null.value.IsNone());
  const Metric& table = p->metrics[cases.size() + 1];
  EXPECT_EQ(table.name, "table");
  EXPECT_EQ(table.type, DataType::kDataSet);
  EXPECT_TRUE(table.isNull);
  const Metric& udt = p->metrics[cases.size() + 2];
  EXPECT_EQ(udt.name, "udt");
  EXPECT_EQ(udt.type, DataType::kTemplate);
  EXPECT_TRUE(udt.isNull);
  const Metric& withMeta = p->metrics[cases.size() + 3];
  EXPECT_EQ(withMeta.value, Value(std::int64_t{9}));
  EXPECT_EQ(withMeta.properties,
            (std::vector<Property>{{.key = "nested", .type = DataType::kPropertySet}}));
  const Metric& byAlias = p->metrics[cases.size() + 4];
  EXPECT_TRUE(byAlias.name.empty());
  EXPECT_EQ(byAlias.alias, 99u);
  EXPECT_TRUE(byAlias.isHistorical && byAlias.isTransient);
  EXPECT_EQ(byAlias.value, Value(0.5));
  EXPECT_EQ(byAlias.properties,
            (std::vector<Property>{
                {.key = "engUnit", .type = DataType::kString, .value = "°C"},
                {.key = "max", .type = DataType::kInt64, .value = std::int64_t{-5}},
                {.key = "scale", .type = DataType::kFloat, .value = 0.25F},
                {.key = "on", .type = DataType::kBoolean, .value = false},
                {.key = "missing", .type = DataType::kUInt16},
            }));

  auto bare = Decode(testing::BytesFromHex(answers[1]["hex"].get<std::string>()));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->hasSeq);
  EXPECT_TRUE(bare->metrics.empty());
}

TEST(SparkplugPeer, WhatWeEncodeThePeerDecodes) {
  if (!SparkplugPeerInstalled()) {
    GTEST_SKIP() << "sparkplug-payload is not installed (scripts/setup.sh installs it)";
  }
  const auto cases = ScalarCases();
  const base::Time at = TimeFromUnixMillis(kPeerMillis);
  Payload p{.timestamp = at,
            .hasTimestamp = true,
            .seq = 42,
            .hasSeq = true,
            .uuid = "ours",
            .body = Bytes{1, 2}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    p.metrics.push_back(Metric{.name = std::string("m/") + cases[i].type,
                               .alias = i + 1,
                               .hasAlias = true,
                               .timestamp = TimeFromUnixMillis(kBeforeEpochMillis),
                               .hasTimestamp = true,
                               .type = static_cast<DataType>(i + 1 <= 15 ? i + 1 : i + 2),
                               .value = cases[i].want});
  }
  p.metrics.push_back(Metric{.name = "nothing", .type = DataType::kInt32, .isNull = true});
  p.metrics.push_back(
      Metric{.alias = 99,
             .hasAlias = true,
             .type = DataType::kInt16,
             .isHistorical = true,
             .value = -7,
             .properties = {{.key = "engUnit", .type = DataType::kString, .value = "°C"},
                            {.key = "max", .type = DataType::kInt64, .value = std::int64_t{-5}},
                            {.key = "missing", .type = DataType::kDouble}}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(String(p.metrics[i].type), cases[i].type);
  }

  const auto answers =
      AskSparkplugPeer(base::Json::array({{{"op", "decode"}, {"hex", HexOf(Encode(p))}}}));
  ASSERT_EQ(answers.size(), 1u);
  const base::Json& theirs = answers[0]["payload"];
  const base::Json& fields = answers[0]["fields"];
  EXPECT_EQ(theirs["timestamp"], std::to_string(kPeerMillis));
  EXPECT_EQ(theirs["seq"], "42");
  EXPECT_EQ(theirs["uuid"], "ours");
  EXPECT_EQ(theirs["body"], "0102");
  ASSERT_EQ(theirs["metrics"].size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ScalarCase& c = cases[i];
    SCOPED_TRACE(c.type);
    const base::Json& m = theirs["metrics"][i];
    EXPECT_EQ(m["name"], std::string("m/") + c.type);
    EXPECT_EQ(m["type"], c.type);
    EXPECT_EQ(m["alias"], std::to_string(i + 1));
    // Their reader keeps the timestamp as the unsigned 64-bit field it is.
    EXPECT_EQ(m["timestamp"], std::to_string(static_cast<std::uint64_t>(kBeforeEpochMillis)));
    const std::string type = c.type;
    if (type == "UInt32") {
      // We write a UInt32 in int_value as the schema says; their reader looks in long_value only,
      // so it is compared as the field it was written in.
      EXPECT_EQ(fields["metrics"][i]["intValue"], 4294967295LL);
      EXPECT_FALSE(fields["metrics"][i].contains("longValue"));
    } else if (type == "DateTime") {
      EXPECT_EQ(m["value"], std::to_string(static_cast<std::uint64_t>(kBeforeEpochMillis)));
    } else {
      EXPECT_EQ(m["value"], c.peerValue);
    }
  }
  const base::Json& null = theirs["metrics"][cases.size()];
  EXPECT_EQ(null["name"], "nothing");
  EXPECT_TRUE(null["value"].is_null());
  const base::Json& byAlias = theirs["metrics"][cases.size() + 1];
  EXPECT_FALSE(byAlias.contains("name"));
  EXPECT_EQ(byAlias["alias"], "99");
  EXPECT_EQ(byAlias["isHistorical"], true);
  EXPECT_EQ(byAlias["value"], -7);
  // (Their records are ordered documents: compare field by field.)
  const base::Json& props = byAlias["properties"];
  EXPECT_EQ(props["engUnit"]["type"], "String");
  EXPECT_EQ(props["engUnit"]["value"], "°C");
  EXPECT_EQ(props["max"]["type"], "Int64");
  EXPECT_EQ(props["max"]["value"], "-5");
  EXPECT_EQ(props["missing"]["type"], "Double");
  EXPECT_TRUE(props["missing"]["value"].is_null());
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
