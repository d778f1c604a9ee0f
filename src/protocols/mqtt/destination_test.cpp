// The destination's publishing side against a real mosquitto.
#include "protocols/mqtt/destination.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "base/json.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

using tarveloquin::testing::TempDir;
using tarveloquin::testing::WaitUntil;
using testing::Broker;
using ::testing::HasSubstr;
using testing::Recorder;
using ::testing::StartsWith;
using testing::Subscriber;

#define SKIP_WITHOUT_BROKER() \
  if (!testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed"

std::string Url(std::string_view scheme, int port, std::string_view path = "") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::unique_ptr<Destination> Make(Config cfg, const adapter::Deps& deps) {
  auto d = Destination::Make(std::move(cfg), deps);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? std::move(*d) : nullptr;
}

bool Connected(Destination& d) {
  // Generous: a first attempt lost to a loaded machine is retried only 3 s after its 8 s.
  return WaitUntil([&] { return d.Status().state == "connected"; }, std::chrono::seconds(30));
}

adapter::Message JsonMessage(std::string topic, std::string_view json) {
  return {
      .topic = std::move(topic), .payload = std::string(json), .contentType = "application/json"};
}

TEST(MqttDestination, PublishesOverEachTransport) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const testing::Pki& pki = broker.Certificates();
  ASSERT_FALSE(pki.ca.empty());

  struct Case {
    std::string name;
    Config cfg;
    std::map<std::string, std::string> secrets;
  };
  std::vector<Case> cases = {
      {"tcp, QoS 0", {.brokerUrl = Url("mqtt", broker.Port()), .qos = 0}, {}},
      {"tcp, QoS 2", {.brokerUrl = Url("tcp", broker.Port()), .qos = 2}, {}},
      {"websocket", {.brokerUrl = Url("ws", broker.WsPort(), "/mqtt"), .qos = 1}, {}},
      {"websocket over tls",
       {.brokerUrl = Url("wss", broker.WssPort(), "/mqtt"), .caCert = pki.ca},
       {}},
      {"tls with its CA", {.brokerUrl = Url("mqtts", broker.TlsPort()), .caCert = pki.ca}, {}},
      {"tls, unchecked",
       {.brokerUrl = "ssl://localhost:" + std::to_string(broker.TlsPort()),
        .tlsInsecureSkipVerify = true},
       {}},
      {"tls with a client certificate",
       {.brokerUrl = Url("tls", broker.MutualTlsPort()),
        .caCert = pki.ca,
        .clientCert = pki.clientCert},
       {{"clientKey", pki.clientKey}}},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.cfg.clientId = "gw-" + std::to_string(++n);
    c.cfg.baseTopic = "/plant1/";
    Recorder rec;
    const std::string dataDir = (dir / ("data" + std::to_string(n))).string();
    auto d = Make(c.cfg, rec.Deps(dataDir, c.secrets));
    ASSERT_TRUE(d);
    d->ConfigureWrites({});
    d->Start(base::Context());
    ASSERT_TRUE(Connected(*d)) << ::testing::PrintToString(rec.Logs());
    // The line is logged right after the state changes.
    EXPECT_TRUE(WaitUntil([&] { return rec.Count("info MQTT broker1: connected to ") == 1; }));
    // The TLS files of the attempt are gone once the connection is made.
    if (std::filesystem::exists(dataDir + "/mqtt-tls")) {
      EXPECT_TRUE(std::filesystem::is_empty(dataDir + "/mqtt-tls"));
      EXPECT_EQ(std::filesystem::status(dataDir + "/mqtt-tls").permissions(),
                std::filesystem::perms::owner_all);
    }

    Subscriber sub(broker.Port(), "plant1/#");
    ASSERT_TRUE(sub.Ready());
    ASSERT_TRUE(d->Send(base::Context(), JsonMessage("tarveloquin/Line/Temp", R"({"v":21.5})")));
    auto got = sub.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got,
              "plant1/tarveloquin/Line/Temp|" + std::to_string(c.cfg.qos) + "|0|{\"v\":21.5}");

    auto traffic = rec.Traffic();
    ASSERT_EQ(traffic.size(), 1u);
    EXPECT_EQ(traffic[0].protocol, "mqtt");
    EXPECT_EQ(traffic[0].destination, "broker1");
    EXPECT_EQ(traffic[0].action, "publish");
    EXPECT_EQ(traffic[0].target, "plant1/tarveloquin/Line/Temp");
    EXPECT_EQ(traffic[0].qos, c.cfg.qos);
    EXPECT_EQ(traffic[0].bytes, 10);
    EXPECT_EQ(traffic[0].status, "ok");
    d->Close();
    d->Close();
  }
}

TEST(MqttDestination, RetainFlagAndTextPayloads) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Recorder rec;
  auto d = Make({.brokerUrl = Url("mqtt", broker.Port()), .retain = true}, rec.Deps(""));
  ASSERT_TRUE(d);
  d->Start(base::Context());
  ASSERT_TRUE(Connected(*d));
  ASSERT_TRUE(
      d->Send(base::Context(), {.topic = "/a/b/", .payload = "on", .contentType = "text/plain"}));
  // A subscriber that comes later gets the retained message.
  Subscriber sub(broker.Port(), "a/#");
  ASSERT_TRUE(sub.Ready());
  EXPECT_EQ(sub.Next().value_or(""), "a/b|1|1|on");
}

TEST(MqttDestination, RefusesTlsMaterialThatDoesNotRead) {
  TempDir dir;
  const testing::Pki pki = [&] {
    Broker b(dir.Path());  // only for its certificates
    return b.Certificates();
  }();
  ASSERT_FALSE(pki.ca.empty());
  Recorder rec;
  struct Case {
    Config cfg;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {{.brokerUrl = "mqtts://b", .caCert = "junk"}, "", "CA certificate is not valid PEM"},
      {{.brokerUrl = "mqtts://b", .clientCert = pki.clientCert},
       "",
       "a client certificate needs its private key"},
      {{.brokerUrl = "mqtts://b", .clientCert = pki.clientCert},
       pki.otherKey,
       "client certificate and private key do not match: "},
      {{.brokerUrl = "b:1883"}, "", "broker URL must look like"},
  };
  for (const Case& c : cases) {
    auto d = Destination::Make(c.cfg, rec.Deps(dir.Path().string(), {{"clientKey", c.key}}));
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().Message(), StartsWith(c.error));
  }
  // A plain scheme ignores TLS material altogether.
  EXPECT_TRUE(Destination::Make({.brokerUrl = "mqtt://b", .caCert = "junk"}, rec.Deps("")));
}

// The broker's certificate is checked against the CA and against the name the address gives:
// without its CA, under a name the certificate does not hold, or on a port without TLS, the
// first attempt's error says why, as the status and one warning.
TEST(MqttDestination, ATlsConnectionThatFailsSaysWhy) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  struct Case {
    std::string name;
    Config cfg;
    ::testing::Matcher<std::string> why;
  };
  const std::vector<Case> cases = {
      {"no CA",
       {.brokerUrl = Url("mqtts", broker.TlsPort())},
       HasSubstr("self-signed certificate")},
      // "127.1" reaches 127.0.0.1, a name the certificate does not hold.
      {"another name",
       {.brokerUrl = "mqtts://127.1:" + std::to_string(broker.TlsPort()),
        .caCert = broker.Certificates().ca},
       HasSubstr("mismatch")},
      {"a port that does not speak TLS",
       {.brokerUrl = Url("mqtts", broker.Port()), .caCert = broker.Certificates().ca},
       // The broker closes or resets the connection, depending on when it reads the handshake.
       ::testing::AnyOf(HasSubstr("unexpected eof"), HasSubstr("reset"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto d = Make(c.cfg, rec.Deps(dir.Path().string()));
    ASSERT_TRUE(d);
    d->Start(base::Context());
    ASSERT_TRUE(WaitUntil([&] { return d->Status().state == "error"; }));
    EXPECT_THAT(d->Status().lastError, c.why);
    EXPECT_TRUE(
        WaitUntil([&] { return rec.Count("warning MQTT broker1: cannot reach the broker") == 1; }));
    EXPECT_EQ(rec.Count("connected to"), 0);
    d->Close();
  }
}

// Restarted again and again, each time down long enough for the back-off to grow past the
// reconnect interval: once the broker is back, the destination is connected within about that
// interval (1 s and the connect), not after the wait its back-off had reached.
TEST(MqttDestination, ReconnectsWithinTheIntervalOnceTheBrokerIsBack) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Recorder rec;
  auto d = Make({.brokerUrl = Url("mqtt", broker.Port())}, rec.Deps(""));
  ASSERT_TRUE(d);
  d->Start(base::Context());
  ASSERT_TRUE(Connected(*d));
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return d->Status().state != "connected"; }));
    // The outage itself: attempts at 1, 2 and 4 s leave a wait of 8 s before the next.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(Connected(*d));
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(2500));
  }
  d->Close();
}

// Down at the start, up, restarted: the status follows, sends fail at once while the connection is
// down, and the log has one warning per outage and one line per connection.
TEST(MqttDestination, FollowsTheBrokerDownAndUpAgain) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  broker.Stop();

  Recorder rec;
  auto d = Make({.brokerUrl = Url("mqtt", broker.Port())}, rec.Deps(""));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status().state, "disconnected");
  d->Start(base::Context());
  EXPECT_THAT(d->Status().state, ::testing::AnyOf("connecting", "error"));
  ASSERT_TRUE(WaitUntil([&] { return d->Status().state == "error"; }));
  EXPECT_FALSE(d->Status().lastError.empty());
  const auto started = std::chrono::steady_clock::now();
  auto sent = d->Send(base::Context(), JsonMessage("t", "1"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "the broker connection is not open");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return rec.Count("cannot reach the broker") == 1; }));
  EXPECT_THAT(rec.Logs()[0], HasSubstr("warning MQTT broker1: cannot reach the broker " +
                                       Url("mqtt", broker.Port()) + ": "));
  EXPECT_THAT(rec.Logs()[0], HasSubstr(". The broker address is this gateway device itself"));

  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(Connected(*d));
  EXPECT_TRUE(d->Send(base::Context(), JsonMessage("t", "2")));

  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return d->Status().state != "connected"; }));
  EXPECT_FALSE(d->Send(base::Context(), JsonMessage("t", "3")));

  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(Connected(*d));
  EXPECT_TRUE(d->Send(base::Context(), JsonMessage("t", "4")));
  EXPECT_TRUE(WaitUntil([&] { return rec.Count("cannot reach the broker") == 2; }));
  EXPECT_TRUE(WaitUntil([&] {
    return rec.Count("info MQTT broker1: connected to " + Url("mqtt", broker.Port())) == 2;
  }));
  d->Close();
}

// Two gateways configured with one client identifier: each connection takes the session from the
// other. Each side backs off as after a failed attempt (1 s, 2 s, 4 s ...) rather than taking the
// session back at once, and says what happened instead of "cannot reach the broker".
TEST(MqttDestination, TwoClientsWithOneIdentifierBackOffAndSaySo) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"tcp", Url("tcp", broker.Port())},
      {"websocket", Url("ws", broker.WsPort(), "/mqtt")},
  };
  auto connects = [&](std::string_view id) {
    const std::string log = broker.Log();
    const std::string needle = " as " + std::string(id) + " (";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "twin-" + c.name;
    Recorder recA;
    Recorder recB;
    auto a = Make({.brokerUrl = c.url, .clientId = id}, recA.Deps(""));
    auto b = Make({.brokerUrl = c.url, .clientId = id}, recB.Deps(""));
    ASSERT_TRUE(a && b);
    a->Start(base::Context());
    ASSERT_TRUE(Connected(*a));
    b->Start(base::Context());
    // Within 5 s the back-off allows about three connections each; taking the session back at
    // once made dozens a second.
    EXPECT_FALSE(WaitUntil([&] { return connects(id) > 10; }, std::chrono::seconds(5)))
        << connects(id) << " connections";
    // Each side says so, B too once A has taken the session back.
    for (Recorder* rec : {&recA, &recB}) {
      EXPECT_TRUE(WaitUntil([&] {
        return rec->Count("most likely another client with the same client identifier \"" + id +
                          "\" took the session") >= 1;
      })) << ::testing::PrintToString(rec->Logs());
      EXPECT_EQ(rec->Count("cannot reach the broker"), 0) << ::testing::PrintToString(rec->Logs());
    }
    EXPECT_THAT(recA.Logs(),
                ::testing::Contains(StartsWith("warning MQTT broker1: lost the connection to " +
                                               c.url + ": the broker closed the connection ")));
    a->Close();
    b->Close();
  }
}

TEST(MqttDestination, TestConnectsPublishesAndReportsFailures) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.Port(), "#");
  ASSERT_TRUE(sub.Ready());

  Recorder rec;
  auto d = Make({.brokerUrl = Url("mqtt", broker.Port()), .baseTopic = "plant1"}, rec.Deps(""));
  ASSERT_TRUE(d);
  adapter::TestResult r = d->Test(base::Context());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Connected and published a test message to plant1/tarveloquin/test");
  EXPECT_GT(r.durationMs, 0);
  auto got = sub.Next();
  ASSERT_TRUE(got);
  ASSERT_THAT(*got, StartsWith("plant1/tarveloquin/test|1|0|"));
  auto body = base::ParseJson(got->substr(got->rfind('|') + 1));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump().substr(0, 42), R"({"source":"tarveloquin-gateway","test":tru)");
  EXPECT_TRUE(base::ParseRfc3339((*body)["timestamp"].get<std::string>()));
  EXPECT_EQ(rec.Traffic().size(), 1u);
  d->Close();

  // Nothing listens on the port any more.
  broker.Stop();
  Recorder rec2;
  auto down =
      Make({.brokerUrl = "mqtt://user:pw@127.0.0.1:" + std::to_string(broker.Port()) + "/?key=1"},
           rec2.Deps(""));
  ASSERT_TRUE(down);
  r = down->Test(base::Context());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.message.empty());
  EXPECT_THAT(r.message, ::testing::Not(HasSubstr("pw")));
  EXPECT_EQ(down->Status().state, "disconnected");
}

// A peer that takes the TCP connection and never answers: the test gives up after 8 s.
TEST(MqttDestination, TestTimesOutOnASilentPeer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "mqtt://u:secret@127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Recorder rec;
  auto d = Make({.brokerUrl = url}, rec.Deps(""));
  ASSERT_TRUE(d);
  adapter::TestResult r = d->Test(base::Context());
  ::close(fd);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "timed out connecting to mqtt://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  EXPECT_GE(r.durationMs, 7900);
  // The library checks its own connect time-out only about once a second: the test must not
  // wait for it beyond its 8 s.
  EXPECT_LT(r.durationMs, 8900);
}

// The keep-alive the broker is given: at least 5 s, at most what MQTT's two bytes carry, and
// never overflowing on the way (the keep-alive is not checked by the validator).
TEST(MqttDestination, KeepAliveReachesTheBroker) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const struct {
    std::int64_t configured;
    int sent;
  } cases[] = {{0, 5},
               {2, 5},
               {-1, 5},
               {30, 30},
               {7200, 7200},
               {70000, 65535},
               {std::numeric_limits<std::int64_t>::max(), 65535}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const std::string id = "ka-" + std::to_string(++n);
    Recorder rec;
    auto d = Make(
        {.brokerUrl = Url("mqtt", broker.Port()), .clientId = id, .keepAliveSec = c.configured},
        rec.Deps(""));
    ASSERT_TRUE(d);
    adapter::TestResult r = d->Test(base::Context());
    EXPECT_TRUE(r.ok) << r.message;
    // mosquitto logs the keep-alive a client asked for when it takes the connection.
    const std::string want = " as " + id + " (p2, c1, k" + std::to_string(c.sent) + ")";
    EXPECT_TRUE(WaitUntil([&] { return broker.Log().find(want) != std::string::npos; },
                          std::chrono::seconds(15)))
        << want;
    d->Close();
  }
}

TEST(MqttDestination, AnInvalidTopicFailsOnlyThatMessage) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Recorder rec;
  auto d = Make({.brokerUrl = Url("mqtt", broker.Port()), .baseTopic = "plant1"}, rec.Deps(""));
  ASSERT_TRUE(d);
  d->Start(base::Context());
  ASSERT_TRUE(Connected(*d));
  auto bad = d->Send(base::Context(), JsonMessage("line/#", "1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid publish topic \"plant1/line/#\"");
  EXPECT_FALSE(d->Send(base::Context(), JsonMessage("a/+/b", "1")));
  EXPECT_TRUE(d->Send(base::Context(), JsonMessage("line/ok", "1")));
  auto traffic = rec.Traffic();
  ASSERT_EQ(traffic.size(), 3u);
  EXPECT_EQ(traffic[0].status, "error");
  EXPECT_EQ(traffic[0].note, "invalid publish topic \"plant1/line/#\"");
  EXPECT_EQ(traffic[2].status, "ok");
}

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
