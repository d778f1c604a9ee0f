#include "protocols/mqtt/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/registry.hpp"
#include "base/json.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

base::Json J(std::string_view text) { return *base::ParseJson(text); }

TEST(MqttConfig, NormalizeUrl) {
  struct Case {
    std::string in;
    std::string url;  // empty: an error is expected
    bool tls;
    std::string error;
  };
  const Case cases[] = {
      {"mqtt://broker", "tcp://broker:1883", false, ""},
      {"  tcp://10.0.0.5:1884  ", "tcp://10.0.0.5:1884", false, ""},
      {"MQTTS://broker", "ssl://broker:8883", true, ""},
      {"ssl://broker:9000", "ssl://broker:9000", true, ""},
      {"tls://broker", "ssl://broker:8883", true, ""},
      {"ws://broker/mqtt", "ws://broker:1883/mqtt", false, ""},
      {"wss://broker/mqtt", "wss://broker:8883/mqtt", true, ""},
      {"mqtt://[::1]", "tcp://[::1]:1883", false, ""},
      {"ws://h:80/p?x=1", "ws://h:80/p?x=1", false, ""},
      {"host:1883", "", false, "broker URL must look like mqtt://host:1883 or mqtts://host:8883"},
      {"mqtt://", "", false, "broker URL must look like mqtt://host:1883 or mqtts://host:8883"},
      {"mqtt://h:x1", "", false, "broker URL must look like mqtt://host:1883 or mqtts://host:8883"},
      {"", "", false, "broker URL must look like mqtt://host:1883 or mqtts://host:8883"},
      {"http://broker", "", false, "unsupported scheme \"http\": use mqtt:// or mqtts://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeUrl(c.in);
    if (c.url.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->tls, c.tls);
  }
}

TEST(MqttConfig, ParseFillsDefaultsAndMendsThePrefix) {
  auto d = Parse(base::Json());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->clientId, "tarveloquin-gateway");
  EXPECT_EQ(d->qos, 1);
  EXPECT_EQ(d->keepAliveSec, 30);
  EXPECT_TRUE(d->CommandsOn());
  EXPECT_EQ(d->commandPrefix, "tarveloquin/write");

  auto c = Parse(J(R"({"commandPrefix":"//","commands":false,"qos":"2","retain":true})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->commandPrefix, "tarveloquin/write");
  EXPECT_FALSE(c->CommandsOn());
  EXPECT_EQ(c->qos, 2);
  EXPECT_TRUE(c->retain);

  EXPECT_FALSE(Parse(J(R"({"qos":"high"})")));
  EXPECT_FALSE(Parse(J(R"({"keepAliveSec":"x"})")));
  EXPECT_FALSE(Parse(J("[1]")));
}

TEST(MqttConfig, ValidateReportsEachRuleInOrder) {
  struct Case {
    std::string config;
    std::vector<std::string> found;  // "level field: message"
  };
  const Case cases[] = {
      {R"({"brokerUrl":"mqtt://b"})", {}},
      {R"({"brokerUrl":"mqtt://b","qos":"x"})",
       {"error config: configuration is not valid JSON: "}},
      {R"({"brokerUrl":"http://b","qos":3,"commandPrefix":"a/+/b","caCert":"nope",
           "tlsInsecureSkipVerify":true})",
       {"error brokerUrl: unsupported scheme \"http\": use mqtt:// or mqtts://",
        "error qos: QoS must be 0, 1 or 2",
        "error commandPrefix: the command topic prefix cannot contain wildcards",
        "error caCert: CA certificate is not valid PEM",
        "warning tlsInsecureSkipVerify: certificate validation is switched off; do not use this "
        "in production"}},
      {R"({"brokerUrl":"mqtt://b","qos":-1,"commandPrefix":"x/#"})",
       {"error qos: QoS must be 0, 1 or 2",
        "error commandPrefix: the command topic prefix cannot contain wildcards"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto issues = Validate(J(c.config));
    ASSERT_EQ(issues.size(), c.found.size());
    for (std::size_t i = 0; i < issues.size(); ++i) {
      EXPECT_EQ(issues[i].scope, "destination");
      std::string line = issues[i].level + " " + issues[i].field + ": " + issues[i].message;
      EXPECT_THAT(line, ::testing::StartsWith(c.found[i]));
    }
  }
}

TEST(MqttConfig, LoopbackHintRedactionAndTopics) {
  const std::string hint =
      ". The broker address is this gateway device itself; if the broker runs on another "
      "machine, set its IP address or host name in the MQTT out node";
  EXPECT_EQ(LoopbackHint("mqtt://localhost:1883"), hint);
  EXPECT_EQ(LoopbackHint("mqtt://127.0.0.9"), hint);
  EXPECT_EQ(LoopbackHint("mqtt://[::1]:1883"), hint);
  EXPECT_EQ(LoopbackHint("mqtt://LOCALHOST"), hint);
  EXPECT_EQ(LoopbackHint("mqtt://broker.plant"), "");
  EXPECT_EQ(LoopbackHint("localhost:1883"), "");

  EXPECT_EQ(RedactUrl("mqtt://user:secret@broker:1883/x?token=abc#f"), "mqtt://broker:1883/x");
  EXPECT_EQ(RedactUrl("user:secret@broker?k=v"), "broker");
  UserInfo u = TakeUserInfo("tcp://user:se:cret@broker:1883/p?q=1");
  EXPECT_EQ(u.url, "tcp://broker:1883/p?q=1");
  EXPECT_EQ(u.user, "user");
  EXPECT_EQ(u.password, "se:cret");
  EXPECT_EQ(TakeUserInfo("tcp://broker:1883").url, "tcp://broker:1883");
  // Characters that a URL's user-info can only hold escaped.
  u = TakeUserInfo("tcp://op%40plant:p%40ss%2Fw%3Ard%2@broker:1883");
  EXPECT_EQ(u.url, "tcp://broker:1883");
  EXPECT_EQ(u.user, "op@plant");
  EXPECT_EQ(u.password, "p@ss/w:rd%2");

  EXPECT_EQ(FullTopic("/plant1/", "tarveloquin/Line/Temp"), "plant1/tarveloquin/Line/Temp");
  EXPECT_EQ(FullTopic("", "/a/b/"), "a/b");
  EXPECT_EQ(FullTopic("base", "/"), "base/");
}

TEST(MqttConfig, RegisteredDescriptorAndValidator) {
  auto d = adapter::Lookup("mqtt");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "destination");
  EXPECT_EQ(d->model, "message");
  EXPECT_EQ(d->title, "MQTT");
  EXPECT_TRUE(d->capabilities.connect && d->capabilities.write && d->capabilities.subscribe &&
              d->capabilities.publish);
  EXPECT_FALSE(d->capabilities.read || d->capabilities.discover);
  std::vector<std::string> keys;
  for (const auto& f : d->configSchema) keys.push_back(f.key);
  EXPECT_THAT(
      keys, ::testing::ElementsAre("brokerUrl", "clientId", "username", "password", "keepAliveSec",
                                   "baseTopic", "qos", "retain", "commands", "commandPrefix",
                                   "caCert", "clientCert", "clientKey", "tlsInsecureSkipVerify"));
  EXPECT_THAT(adapter::SecretKeys(*d), ::testing::ElementsAre("password", "clientKey"));
  EXPECT_EQ(base::WriteJson(adapter::ToJson(d->configSchema[6])),
            R"({"key":"qos","label":"QoS","type":"select","default":1,"options":["0","1","2"],)"
            R"("group":"Publishing"})");
  auto issues = adapter::ValidateDestination("mqtt", J(R"({"brokerUrl":"ftp://x"})"));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].field, "brokerUrl");
  EXPECT_FALSE(adapter::NewDestination("mqtt", J(R"({"brokerUrl":"ftp://x"})"), {}));
}

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
