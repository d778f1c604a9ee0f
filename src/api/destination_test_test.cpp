// The destination connection test: stored credentials reach only the endpoint they were stored
// for. Against Debian's mosquitto with a password file, and a listener of the test's own that
// records the MQTT CONNECT packet it is sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/api_fixture.hpp"
#include "api/destination_trust.hpp"
#include "project/project.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::chrono_literals;
using fixture::Answer;
using fixture::ApiFixture;

constexpr const char* kStoredPassword = "stored-pw-7781";

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// mosquitto that admits only the user "gw" with the stored password.
class PasswordBroker {
 public:
  explicit PasswordBroker(const std::filesystem::path& dir)
      : port_(tarveloquin::testing::FreePort()) {
    std::filesystem::create_directories(dir);
    auto passwd = (dir / "passwd").string();
    auto made = tarveloquin::testing::RunProcess(
        {"/usr/bin/mosquitto_passwd", "-b", "-c", passwd, "gw", kStoredPassword});
    EXPECT_EQ(made.status, 0) << made.err;
    std::ofstream conf(dir / "mosquitto.conf");
    conf << "user root\npersistence false\nallow_anonymous false\npassword_file " << passwd
         << "\nlog_dest stderr\nlistener " << port_ << " 127.0.0.1\n";
    conf.close();
    proc_ = std::make_unique<tarveloquin::testing::PeerProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir / "mosquitto.conf").string()},
        false);
    ready_ = proc_->Started() && tarveloquin::testing::WaitUntil([&] { return Accepts(port_); });
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Log() const { return proc_->Stderr(); }

 private:
  int port_;
  bool ready_ = false;
  std::unique_ptr<tarveloquin::testing::PeerProcess> proc_;
};

// Takes one connection, keeps the bytes of its first packet and closes it.
class RecordingListener {
 public:
  RecordingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      pollfd q{c, POLLIN, 0};
      while (poll(&q, 1, 2000) > 0) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.size() >= 2 && got.size() >= std::size_t{2} + static_cast<unsigned char>(got[1]))
          break;
      }
      close(c);
      std::lock_guard lock(mu_);
      received_ = got;
    });
  }
  ~RecordingListener() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

base::Json MqttDestination(int port, const std::string& username = "gw") {
  return base::Json{{"id", "d1"},
                    {"name", "Broker"},
                    {"type", "mqtt"},
                    {"enabled", true},
                    {"config",
                     {{"brokerUrl", "tcp://127.0.0.1:" + std::to_string(port)},
                      {"username", username},
                      {"clientId", "gw-test"}}}};
}

// A saved project holding the destination d1 for the broker, with its password stored.
void SaveProjectWith(ApiFixture& api, const base::Json& destination) {
  project::Project p = project::New("Line 1");
  project::Destination d;
  ASSERT_TRUE(FromJson(destination, "destination", d));
  p.destinations.push_back(d);
  ASSERT_TRUE(api.Db().SaveProject(p));
  ASSERT_TRUE(api.Secrets().Set("d1/password", kStoredPassword));
}

TEST(DestinationTest, StoredPasswordReachesOnlyItsOwnBroker) {
  if (!std::filesystem::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto is missing";
  ApiFixture api({.engine = true, .systemClock = true});
  PasswordBroker broker(api.Dir() / "broker");
  ASSERT_TRUE(broker.Ready()) << broker.Log();
  SaveProjectWith(api, MqttDestination(broker.Port()));

  // The saved endpoint: the stored password signs in.
  Answer a = api.Send("POST", "/api/test/destination", MqttDestination(broker.Port()).dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["ok"], true) << a.body << broker.Log();
  EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with(
      "Connected and published a test message to "))
      << a.body;
  // The test's traffic shows in the destination traffic monitor.
  EXPECT_FALSE(api.Engine().NorthTraffic().Snapshot().empty());

  // Another user name at the same broker is another endpoint: no stored password, refused.
  a = api.Send("POST", "/api/test/destination", MqttDestination(broker.Port(), "other").dump());
  EXPECT_EQ(a.Json()["ok"], false) << a.body;

  // Another broker URL under the same id receives no password at all.
  RecordingListener other;
  a = api.Send("POST", "/api/test/destination", MqttDestination(other.Port()).dump());
  EXPECT_EQ(a.Json()["ok"], false) << a.body;
  std::string connect = other.Received();
  ASSERT_GE(connect.size(), 10u) << "no CONNECT packet";
  EXPECT_EQ(static_cast<unsigned char>(connect[0]), 0x10);  // CONNECT
  EXPECT_EQ(connect.find(kStoredPassword), std::string::npos);
  // Connect flags after "MQTT" and the level: the password flag (0x40) is off.
  std::size_t name = connect.find("MQTT");
  ASSERT_NE(name, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(connect[name + 5]) & 0x40, 0);
}

TEST(DestinationTest, TypedPasswordIsUsedForAnyEndpoint) {
  if (!std::filesystem::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto is missing";
  ApiFixture api({.engine = true, .systemClock = true});
  PasswordBroker broker(api.Dir() / "broker");
  ASSERT_TRUE(broker.Ready()) << broker.Log();
  // The store holds a wrong password for d1: the one typed into the form wins.
  SaveProjectWith(api, MqttDestination(broker.Port()));
  ASSERT_TRUE(api.Secrets().Set("d1/password", "wrong"));
  base::Json d = MqttDestination(broker.Port());
  d["config"]["password"] = kStoredPassword;
  Answer a = api.Send("POST", "/api/test/destination", d.dump());
  EXPECT_EQ(a.Json()["ok"], true) << a.body << broker.Log();
}

// Takes one HTTP request, keeps its head and answers 200.
class RequestHeadRecorder {
 public:
  RequestHeadRecorder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      pollfd q{c, POLLIN, 0};
      while (got.find("\r\n\r\n") == std::string::npos && poll(&q, 1, 5000) > 0) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, reply.data(), reply.size());
      close(c);
      std::lock_guard lock(mu_);
      head_ = got.substr(0, got.find("\r\n\r\n"));
    });
  }
  ~RequestHeadRecorder() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

project::Destination DestinationOf(const char* type, const char* config) {
  project::Destination d;
  d.id = "d1";
  d.type = type;
  d.config = base::Json::parse(config);
  return d;
}

// A stored credential is lent to a form only for the same endpoint checked at least as strictly.
TEST(DestinationTrustTest, StoredSecretsGoOnlyWhereTheyAreCheckedAsStrictly) {
  struct Case {
    std::string name;
    project::Destination stored;
    project::Destination form;
    bool lend;
  };
  constexpr const char* kUrl = R"({"url":"https://api.example.com/in","auth":"bearer"})";
  constexpr const char* kBroker =
      R"({"brokerUrl":"ssl://broker:8883","username":"gw","caCert":"CA-1"})";
  const std::vector<Case> cases = {
      {"same form", DestinationOf("http", kUrl), DestinationOf("http", kUrl), true},
      {"other kind", DestinationOf("http", kUrl), DestinationOf("mqtt", kUrl), false},
      {"other url", DestinationOf("http", kUrl),
       DestinationOf("http", R"({"url":"https://evil.example.com/in","auth":"bearer"})"), false},
      {"verification switched off", DestinationOf("http", kUrl),
       DestinationOf("http", R"({"url":"https://api.example.com/in","auth":"bearer",)"
                             R"("tlsInsecureSkipVerify":true})"),
       false},
      {"verification off in both",
       DestinationOf("http",
                     R"({"url":"https://api.example.com/in","tlsInsecureSkipVerify":true})"),
       DestinationOf("http",
                     R"({"url":"https://api.example.com/in","tlsInsecureSkipVerify":true})"),
       true},
      {"verification switched on",
       DestinationOf("http",
                     R"({"url":"https://api.example.com/in","tlsInsecureSkipVerify":true})"),
       DestinationOf("http",
                     R"({"url":"https://api.example.com/in","tlsInsecureSkipVerify":false})"),
       true},
      {"same CA", DestinationOf("mqtt", kBroker), DestinationOf("mqtt", kBroker), true},
      {"other CA", DestinationOf("mqtt", kBroker),
       DestinationOf("mqtt",
                     R"({"brokerUrl":"ssl://broker:8883","username":"gw","caCert":"CA-2"})"),
       false},
      {"CA left out", DestinationOf("mqtt", kBroker),
       DestinationOf("mqtt", R"({"brokerUrl":"ssl://broker:8883","username":"gw"})"), false},
      {"CA added", DestinationOf("mqtt", R"({"brokerUrl":"ssl://broker:8883","username":"gw"})"),
       DestinationOf("mqtt", kBroker), false},
      {"SQL tls lowered", DestinationOf("sql", R"({"host":"db","tls":"verify"})"),
       DestinationOf("sql", R"({"host":"db","tls":"require"})"), false},
      {"SQL tls left out (disable)", DestinationOf("sql", R"({"host":"db","tls":"require"})"),
       DestinationOf("sql", R"({"host":"db"})"), false},
      {"SQL tls unknown", DestinationOf("sql", R"({"host":"db","tls":"require"})"),
       DestinationOf("sql", R"({"host":"db","tls":"prefer"})"), false},
      {"SQL tls raised", DestinationOf("sql", R"({"host":"db","tls":"disable"})"),
       DestinationOf("sql", R"({"host":"db","tls":"verify"})"), true},
      {"SQL tls the same", DestinationOf("sql", R"({"host":"db","tls":"require"})"),
       DestinationOf("sql", R"({"host":"db","tls":"require"})"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayLendStoredSecrets(c.stored, c.form), c.lend) << c.name;
  }
}

// The bearer token stored for an HTTPS endpoint is not sent by a test that switches off the
// certificate check; the same test with the saved settings sends it.
TEST(DestinationTest, StoredTokenIsNotLentToAFormThatChecksLess) {
  struct Case {
    std::string name;
    bool skipVerify;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"saved settings", false, true},
      {"tlsInsecureSkipVerify newly set", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture api({.engine = true, .systemClock = true});
    RequestHeadRecorder peer;
    auto destination = [&](bool skipVerify) {
      return base::Json{{"id", "d1"},
                        {"name", "Endpoint"},
                        {"type", "http"},
                        {"enabled", true},
                        {"config",
                         {{"url", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/in"},
                          {"auth", "bearer"},
                          {"tlsInsecureSkipVerify", skipVerify}}}};
    };
    project::Project p = project::New("Line 1");
    project::Destination saved;
    ASSERT_TRUE(FromJson(destination(false), "destination", saved));
    p.destinations.push_back(saved);
    ASSERT_TRUE(api.Db().SaveProject(p));
    ASSERT_TRUE(api.Secrets().Set("d1/token", "stored-token-5531"));

    Answer a = api.Send("POST", "/api/test/destination", destination(c.skipVerify).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string head = peer.Head();
    ASSERT_TRUE(head.starts_with("POST /in ")) << head;
    EXPECT_EQ(head.find("stored-token-5531") != std::string::npos, c.sent) << head;
  }
}

// A test that names files on this machine (certificates, keys, a database file) is for
// administrators; an operator may still test forms without them.
TEST(DestinationTest, FilePathsInATestNeedAnAdministrator) {
  ApiFixture api({.api = {.remote = true}, .engine = true, .systemClock = true});
  struct Case {
    std::string role;
    const char* destination;
    int status;
  };
  constexpr const char* kWebSocketFiles =
      R"({"type":"websocket","config":{"listen":"127.0.0.1:0","path":"/ws",)"
      R"("tlsCertFile":"/etc/shadow","tlsKeyFile":"/etc/shadow"}})";
  const std::vector<Case> cases = {
      {"operator", kWebSocketFiles, 403},
      {"operator",
       R"({"type":"opcua-server","config":{"certFile":"/etc/passwd","keyFile":"/etc/passwd"}})",
       403},
      {"operator", R"({"type":"sql","config":{"dialect":"sqlite","file":"/tmp/x.db"}})", 403},
      {"operator", R"({"type":"websocket","config":{"listen":"127.0.0.1:0","path":"/ws"}})", 200},
      {"operator",
       R"({"type":"websocket","config":{"listen":"127.0.0.1:0","tlsCertFile":"","tlsKeyFile":""}})",
       200},
      {"admin", kWebSocketFiles, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.destination);
    Answer a = api.SendAs(c.role, "POST", "/api/test/destination", c.destination);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_EQ(a.Error(), "your role does not allow this action");
    }
  }
}

TEST(DestinationTest, UnknownKindAnswersNotOk) {
  ApiFixture api({.engine = true, .systemClock = true});
  Answer a = api.Send("POST", "/api/test/destination", R"({"type":"nope","config":{}})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Json(), (base::Json{{"ok", false},
                                  {"message", "unknown destination type \"nope\""},
                                  {"durationMs", 0}}));
}

}  // namespace
}  // namespace tarveloquin::api
