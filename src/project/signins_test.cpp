#include "project/signins.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tarveloquin::project {
namespace {

Destination Dest(std::string id, std::string name, std::string type, std::string config,
                 bool enabled = true) {
  Destination d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.type = std::move(type);
  d.enabled = enabled;
  d.config = base::Json::parse(config);
  return d;
}

Device MqttIn(std::string id, std::string name, std::string user, bool tls, std::string host,
              std::int64_t port, bool enabled = true) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.protocol = "mqtt-in";
  d.enabled = enabled;
  d.username = std::move(user);
  d.tls = tls;
  d.host = std::move(host);
  d.port = port;
  return d;
}

std::vector<SignIn> Of(const Destination& d) {
  Project p;
  p.destinations.push_back(d);
  return SignIns(p);
}

TEST(SignIns, DestinationsNeedTheCredentialOfTheirKind) {
  struct Case {
    const char* name;
    Destination dest;
    std::vector<SignIn> want;
  } cases[] = {
      {"http basic",
       Dest("d1", "Web", "http", R"({"auth":"basic","url":"https://x/y","username":" op "})"),
       {{"d1", "password", "password", "Web", "https://x/y", "op"}}},
      {"http basic without a user name",
       Dest("d1", "Web", "http", R"({"auth":"basic","url":"https://x/y"})"),
       {{"d1", "password", "password", "Web", "https://x/y", ""}}},
      {"http bearer",
       Dest("d1", "Web", "http", R"({"auth":"bearer","url":"https://x","username":"u"})"),
       {{"d1", "token", "bearer token", "Web", "https://x", ""}}},
      {"http api key",
       Dest("d1", "Web", "http", R"({"auth":"api-key","url":"https://x"})"),
       {{"d1", "apiKey", "API key", "Web", "https://x", ""}}},
      {"http without auth", Dest("d1", "Web", "http", R"({"url":"https://x","username":"u"})"), {}},
      {"http with another auth", Dest("d1", "Web", "http", R"({"auth":"Basic"})"), {}},
      {"mqtt with a user name",
       Dest("d2", "Broker", "mqtt", R"({"brokerUrl":"tcp://b:1883","username":"plant"})"),
       {{"d2", "password", "password", "Broker", "tcp://b:1883", "plant"}}},
      {"mqtt without a user name",
       Dest("d2", "Broker", "mqtt", R"({"brokerUrl":"tcp://b:1883","username":"  "})"),
       {}},
      {"websocket with a token",
       Dest("d3", "WS", "websocket", R"({"auth":"token","listen":":8081"})"),
       {{"d3", "token", "access token", "WS", "ws://:8081", ""}}},
      {"websocket without a token", Dest("d3", "WS", "websocket", R"({"listen":":8081"})"), {}},
      {"sql postgres on the default port",
       Dest("d4", "History", "sql",
            R"({"dialect":"postgres","host":"db1","port":0,"database":"plant","username":"hist"})"),
       {{"d4", "password", "password", "History", "PostgreSQL db1:5432/plant", "hist"}}},
      {"sql mysql on localhost",
       Dest("d4", "History", "sql", R"({"dialect":"mysql","database":"plant","username":"hist"})"),
       {{"d4", "password", "password", "History", "MySQL localhost:3306/plant", "hist"}}},
      {"sql server on its own port",
       Dest("d4", "History", "sql",
            R"({"dialect":"sqlserver","host":"h","port":1500,"database":"p","username":"u"})"),
       {{"d4", "password", "password", "History", "SQL Server h:1500/p", "u"}}},
      {"sql of another dialect",
       Dest("d4", "History", "sql",
            R"({"dialect":"oracle","host":"h","database":"p","username":"u"})"),
       {{"d4", "password", "password", "History", "oracle h:0/p", "u"}}},
      {"sql sqlite", Dest("d4", "History", "sql", R"({"dialect":"sqlite","username":"u"})"), {}},
      {"sql without a dialect", Dest("d4", "History", "sql", R"({"username":"u"})"), {}},
      {"sql without a user name", Dest("d4", "History", "sql", R"({"dialect":"postgres"})"), {}},
      {"another kind", Dest("d5", "OPC", "opcua", R"({"auth":"basic","username":"u"})"), {}},
      {"disabled", Dest("d1", "Web", "http", R"({"auth":"basic","url":"https://x"})", false), {}},
      {"configuration that is not an object", Dest("d1", "Web", "http", R"("auth=basic")"), {}},
      {"no configuration", Dest("d2", "Broker", "mqtt", "null"), {}},
      {"values of the wrong type count as empty",
       Dest("d4", "History", "sql",
            R"({"dialect":"postgres","host":7,"port":"5433","database":"p","username":"u"})"),
       {{"d4", "password", "password", "History", "PostgreSQL localhost:5432/p", "u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Of(c.dest), c.want);
  }
}

TEST(SignIns, MqttInDevicesNeedAPasswordForTheirUser) {
  Project p;
  p.devices = {
      MqttIn("v1", "Line 1", " sub ", true, "broker", 0),
      MqttIn("v2", "Line 2", "sub", false, "broker", 0),
      MqttIn("v3", "Line 3", "sub", true, "broker", 9883),
      MqttIn("v4", "Line 4", "  ", false, "broker", 1883),          // no user: nothing
      MqttIn("v5", "Line 5", "sub", false, "broker", 1883, false),  // disabled
  };
  Device other = MqttIn("v6", "Line 6", "sub", false, "broker", 1883);
  other.protocol = "opcua-client";
  p.devices.push_back(other);
  EXPECT_EQ(SignIns(p),
            (std::vector<SignIn>{
                {"v1", "password", "password", "Line 1", "mqtts://broker:8883", "sub"},
                {"v2", "password", "password", "Line 2", "mqtt://broker:1883", "sub"},
                {"v3", "password", "password", "Line 3", "mqtts://broker:9883", "sub"},
                // An OPC UA client signs in with its own endpoint.
                {"v6", "password", "password", "Line 6", "opc.tcp://broker:1883", "sub"},
            }));
}

TEST(SignIns, LocalApiNeedsATokenOnlyWhenItAsksForOne) {
  Project p;
  EXPECT_TRUE(SignIns(p).empty());
  p.localApi = LocalAPI{.http = {.listen = " 0.0.0.0:9000 ", .requireToken = true}};
  EXPECT_EQ(SignIns(p), (std::vector<SignIn>{{"local-api", "token", "access token", "Local API",
                                              "http://0.0.0.0:9000", ""}}));
  p.localApi->http.listen = "";
  EXPECT_EQ(SignIns(p).at(0).server, "http://127.0.0.1:8090");
  p.localApi->http.requireToken = false;
  EXPECT_TRUE(SignIns(p).empty());
}

TEST(SignIns, SortedByNameInByteOrderKeepingTheOrderWithinAName) {
  Project p;
  p.destinations = {
      Dest("b", "B", "http", R"({"auth":"bearer"})"),
      Dest("a", "A", "mqtt", R"({"username":"u"})"),
      Dest("lower", "a", "http", R"({"auth":"bearer"})"),
      Dest("same1", "Same", "http", R"({"auth":"api-key"})"),
  };
  p.devices = {MqttIn("same2", "Same", "u", false, "h", 0),
               MqttIn("ae", "\xc3\x84rger", "u", false, "h", 0)};
  p.localApi = LocalAPI{.http = {.requireToken = true}};
  std::vector<std::string> order;
  for (const auto& s : SignIns(p)) order.push_back(s.ownerId);
  EXPECT_EQ(order,
            (std::vector<std::string>{"a", "b", "local-api", "same1", "same2", "lower", "ae"}));
}

}  // namespace
}  // namespace tarveloquin::project
