#include "protocols/opcuasrv/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/registry.hpp"

namespace tarveloquin::protocols::opcuasrv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(ConfigTest, DefaultsFillWhatIsMissingOrEmpty) {
  auto cfg =
      Parse(base::Json::parse(R"({"serverName": "", "namespaceUri": "", "host": " 10.0.0.5 "})"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "10.0.0.5");
  EXPECT_EQ(cfg->port, 4840);
  EXPECT_EQ(cfg->serverName, "Veltrane");
  EXPECT_EQ(cfg->namespaceUri, "urn:tarveloquin:gateway:tags");
  EXPECT_EQ(cfg->security, "none");

  auto empty = Parse(base::Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->host, "127.0.0.1");
}

struct ValidateCase {
  const char* name;
  const char* config;
  std::vector<std::pair<std::string, std::string>> issues;  // field, message
};

TEST(ConfigTest, ValidationFindings) {
  const std::string open =
      "the server offers an unencrypted endpoint to the network; any client can read the tags";
  const std::string firewall =
      "traffic is encrypted, but every client certificate is accepted; restrict access with a "
      "firewall";
  const ValidateCase cases[] = {
      {"defaults", "{}", {}},
      {"blank host", R"({"host": "   "})", {{"host", "listen address is required"}}},
      {"port 0", R"({"port": 0})", {{"port", "port must be 1-65535"}}},
      {"port 65536", R"({"port": 65536})", {{"port", "port must be 1-65535"}}},
      {"none to the network", R"({"host": "0.0.0.0"})", {{"security", open}}},
      {"both to the network", R"({"host": "10.1.2.3", "security": "both"})", {{"security", open}}},
      {"none on localhost", R"({"host": "LocalHost"})", {}},
      {"encrypted to the network",
       R"({"host": "0.0.0.0", "security": "encrypted"})",
       {{"security", firewall}}},
      {"encrypted on loopback", R"({"host": "::1", "security": "encrypted"})", {}},
      {"unknown security",
       R"({"security": "Basic256"})",
       {{"security", "endpoint security must be none, encrypted or both"}}},
      {"certificate without key",
       R"({"certFile": "/x.pem"})",
       {{"certFile", "a custom certificate needs both the certificate file and the key file"}}},
      {"key without certificate",
       R"({"keyFile": "/x.pem"})",
       {{"certFile", "a custom certificate needs both the certificate file and the key file"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& issue : Validate(base::Json::parse(c.config))) {
      EXPECT_EQ(issue.scope, "destination") << c.name;
      got.emplace_back(issue.field, issue.message);
    }
    EXPECT_THAT(got, ElementsAreArray(c.issues)) << c.name;
  }
}

TEST(ConfigTest, AConfigurationThatDoesNotDecodeIsOneIssue) {
  auto issues = adapter::ValidateDestination("opcua", base::Json::parse(R"({"port": "x"})"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].field, "config");
  EXPECT_EQ(issues[0].level, "error");
  EXPECT_THAT(issues[0].message, ::testing::StartsWith("configuration is not valid JSON: "));
  EXPECT_FALSE(adapter::NewDestination("opcua", base::Json::parse("[1]"), {}));
}

TEST(ConfigTest, EndpointHosts) {
  auto machine = [] { return std::string("plc-gw"); };
  struct Case {
    const char* host;
    const char* advertised;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"127.0.0.1", "", {"127.0.0.1", "localhost"}},
      {"0.0.0.0", "gw.plant", {"0.0.0.0", "gw.plant", "plc-gw", "localhost"}},
      {"Gw.Plant", "gw.plant", {"Gw.Plant", "plc-gw", "localhost"}},
      {"10.0.0.1", "PLC-GW", {"10.0.0.1", "PLC-GW", "localhost"}},
      {"localhost", "", {"localhost"}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.host = c.host;
    cfg.advertisedHost = c.advertised;
    EXPECT_EQ(Hosts(cfg, machine), c.want) << c.host;
  }
  Config v6;
  v6.host = "::1";
  v6.port = 4841;
  EXPECT_EQ(ListenAddress(v6), "[::1]:4841");
}

TEST(ConfigTest, NodeNamesAndApplicationUri) {
  EXPECT_EQ(NodeName("  Line 1.Pump;A=B\tx "), "Line 1_Pump_A_B_x");
  EXPECT_EQ(NodeName("Motor\x01Speed"), "Motor_Speed");
  EXPECT_EQ(NodeName("Température"), "Température");
  EXPECT_EQ(ApplicationUri([] { return std::string("gw"); }), "urn:gw:tarveloquin:gateway");
  EXPECT_EQ(ApplicationUri([] { return std::string(); }), "urn:localhost:tarveloquin:gateway");
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuasrv
