#include "protocols/websocket/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/registry.hpp"
#include "base/json.hpp"

namespace tarveloquin::protocols::websocket {
namespace {

base::Json J(std::string_view text) { return base::Json::parse(text); }

TEST(WebSocketConfig, ParseFillsDefaultsAndMendsPathAndMaximum) {
  auto empty = Parse(J("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->listen, "127.0.0.1:8790");
  EXPECT_EQ(empty->path, "/ws");
  EXPECT_EQ(empty->auth, "none");
  EXPECT_EQ(empty->maxClients, 20);

  struct Case {
    const char* config;
    const char* path;
    std::int64_t maxClients;
  };
  const Case cases[] = {
      {R"({"path":"live"})", "/live", 20},
      {R"({"path":""})", "/", 20},
      {R"({"path":"/a/","maxClients":0})", "/a/", 20},
      {R"({"maxClients":-4})", "/ws", 20},
      {R"({"maxClients":1001})", "/ws", 1001},
  };
  for (const Case& c : cases) {
    auto read = Parse(J(c.config));
    ASSERT_TRUE(read) << c.config;
    EXPECT_EQ(read->path, c.path) << c.config;
    EXPECT_EQ(read->maxClients, c.maxClients) << c.config;
  }
}

TEST(WebSocketConfig, ValidationFindingsInOrder) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<std::tuple<std::string, std::string, std::string>> issues;  // level, field, text
  };
  const std::string noAuth = "the server accepts network clients without authentication";
  const std::string noTls =
      "the server accepts network clients without TLS; values and the token travel in clear text";
  const Case cases[] = {
      {"defaults", "{}", {}},
      {"loopback names", R"({"listen":"LocalHost:1"})", {}},
      {"loopback v6", R"({"listen":"[::1]:1"})", {}},
      {"no colon",
       R"({"listen":"8790"})",
       {{"error", "listen", "listen address must be host:port, e.g. 127.0.0.1:8790"}}},
      {"no port",
       R"({"listen":"127.0.0.1:"})",
       {{"error", "listen", "listen address must be host:port, e.g. 127.0.0.1:8790"}}},
      {"every interface, open",
       R"({"listen":":8790"})",
       {{"warning", "auth", noAuth}, {"warning", "tlsCertFile", noTls}}},
      {"network with token and TLS",
       R"({"listen":"0.0.0.0:8790","auth":"token","tlsCertFile":"c","tlsKeyFile":"k"})",
       {}},
      {"bad auth, half TLS, too many",
       R"({"auth":"basic","tlsKeyFile":"k","maxClients":1001})",
       {{"error", "auth", "authentication must be none or token"},
        {"error", "tlsCertFile", "TLS needs both the certificate file and the key file"},
        {"error", "maxClients", "maximum clients must be 1-1000"}}},
  };
  for (const Case& c : cases) {
    auto read = Parse(J(c.config));
    ASSERT_TRUE(read) << c.name;
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const adapter::Issue& i : Validate(*read)) {
      EXPECT_EQ(i.scope, "destination");
      got.emplace_back(i.level, i.field, i.message);
    }
    EXPECT_EQ(got, c.issues) << c.name;
  }
}

TEST(WebSocketConfig, UndecodableConfigurationIsOneIssue) {
  auto issues = adapter::ValidateDestination("websocket", J(R"({"maxClients":"many","auth":5})"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].field, "config");
  EXPECT_THAT(issues[0].message, ::testing::StartsWith("configuration is not valid JSON: "));
}

TEST(WebSocketConfig, DescriptorForm) {
  auto d = adapter::Lookup("websocket");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "destination");
  EXPECT_EQ(d->model, "server");
  EXPECT_TRUE(d->capabilities.subscribe && d->capabilities.publish);
  EXPECT_FALSE(d->capabilities.read || d->capabilities.write || d->capabilities.connect);
  std::vector<std::string> keys;
  for (const auto& f : d->configSchema) keys.push_back(f.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("listen", "path", "maxClients", "auth", "token",
                                           "allowedOrigins", "tlsCertFile", "tlsKeyFile"));
  EXPECT_EQ(adapter::SecretKeys(*d), std::vector<std::string>{"token"});
}

}  // namespace
}  // namespace tarveloquin::protocols::websocket
