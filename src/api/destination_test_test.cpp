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

#include "api/engine_api_fixture.hpp"
#include "project/project.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::chrono_literals;
using testing::EngineAnswer;
using testing::EngineApi;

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
void SaveProjectWith(EngineApi& api, const base::Json& destination) {
  project::Project p = project::New("Line 1");
  project::Destination d;
  ASSERT_TRUE(FromJson(destination, "destination", d));
  p.destinations.push_back(d);
  ASSERT_TRUE(api.Db().SaveProject(p));
  ASSERT_TRUE(api.Secrets().Set("d1/password", kStoredPassword));
}

TEST(DestinationTest, StoredPasswordReachesOnlyItsOwnBroker) {
  if (!std::filesystem::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto is missing";
  EngineApi api;
  PasswordBroker broker(api.Dir() / "broker");
  ASSERT_TRUE(broker.Ready()) << broker.Log();
  SaveProjectWith(api, MqttDestination(broker.Port()));

  // The saved endpoint: the stored password signs in.
  EngineAnswer a = api.Send("POST", "/api/test/destination", MqttDestination(broker.Port()).dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["ok"], true) << a.body << broker.Log();
  EXPECT_TRUE(a.json["message"].get<std::string>().starts_with(
      "Connected and published a test message to "))
      << a.body;
  // The test's traffic shows in the destination traffic monitor.
  EXPECT_FALSE(api.Engine().NorthTraffic().Snapshot().empty());

  // Another user name at the same broker is another endpoint: no stored password, refused.
  a = api.Send("POST", "/api/test/destination", MqttDestination(broker.Port(), "other").dump());
  EXPECT_EQ(a.json["ok"], false) << a.body;

  // Another broker URL under the same id receives no password at all.
  RecordingListener other;
  a = api.Send("POST", "/api/test/destination", MqttDestination(other.Port()).dump());
  EXPECT_EQ(a.json["ok"], false) << a.body;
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
  EngineApi api;
  PasswordBroker broker(api.Dir() / "broker");
  ASSERT_TRUE(broker.Ready()) << broker.Log();
  // The store holds a wrong password for d1: the one typed into the form wins.
  SaveProjectWith(api, MqttDestination(broker.Port()));
  ASSERT_TRUE(api.Secrets().Set("d1/password", "wrong"));
  base::Json d = MqttDestination(broker.Port());
  d["config"]["password"] = kStoredPassword;
  EngineAnswer a = api.Send("POST", "/api/test/destination", d.dump());
  EXPECT_EQ(a.json["ok"], true) << a.body << broker.Log();
}

TEST(DestinationTest, UnknownKindAnswersNotOk) {
  EngineApi api;
  EngineAnswer a = api.Send("POST", "/api/test/destination", R"({"type":"nope","config":{}})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, (base::Json{{"ok", false},
                                {"message", "unknown destination type \"nope\""},
                                {"durationMs", 0}}));
}

}  // namespace
}  // namespace tarveloquin::api
