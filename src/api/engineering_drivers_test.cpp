// Connection tests and test reads of devices whose protocol is not Modbus: a device the running
// design polls is tested through the run's own driver (its link, its exchange lock), and a test
// says ok only when the device answered.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.hpp"
#include "project/project.hpp"
#include "protocols/dnp3/test_outstation.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "protocols/snmp/pysnmp_peer.hpp"
#include "protocols/snmp/snmpd_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::chrono_literals;
namespace testpeer = protocols::dnp3::testpeer;

// Waits for `fd` to be readable for up to `wait`.
bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// A DNP3 outstation on TCP that serves one master at a time, as many do: it accepts the first
// connection and answers every READ on it with AI3 = 1234; further connections wait in the
// backlog unanswered. Counts the connections it was offered.
class OneMasterOutstation {
 public:
  OneMasterOutstation() : fd_(testing::BoundLoopback(SOCK_STREAM, port_)) {
    listen(fd_, 8);
    task_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~OneMasterOutstation() {
    task_.request_stop();
    task_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  int Answered() const { return answered_.load(); }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested() && !Readable(fd_, 20ms)) {
    }
    if (stop.stop_requested()) return;
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    auto read = [&](std::size_t n, std::chrono::milliseconds wait) {
      std::string got;
      const auto until = std::chrono::steady_clock::now() + wait;
      while (got.size() < n && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        if (!Readable(conn, 20ms)) continue;
        char buf[256];
        const ssize_t k = recv(conn, buf, std::min(sizeof buf, n - got.size()), 0);
        if (k <= 0) break;
        got.append(buf, static_cast<std::size_t>(k));
      }
      return got;
    };
    while (!stop.stop_requested()) {
      auto request = testpeer::ReadMasterFrame(read);
      if (!request) continue;
      const std::string answer = testpeer::Ai3Response(*request);
      if (send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      answered_.fetch_add(1);
    }
    close(conn);
  }

  int port_ = 0;  // set by fd_'s initialiser, so declared before it
  int fd_ = -1;
  std::atomic<int> answered_{0};
  std::jthread task_;
};

// An outstation on the controller side of a pseudo terminal, answering AI3 = 1234 to every READ.
class LineOutstation {
 public:
  explicit LineOutstation(const protocols::linkstream::TestPty& pty)
      : pty_(pty), task_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto request = testpeer::ReadMasterFrame(
                [&](std::size_t n, std::chrono::milliseconds wait) { return pty_.Read(n, wait); });
            if (request) pty_.Send(testpeer::Ai3Response(*request));
          }
        }) {}

 private:
  const protocols::linkstream::TestPty& pty_;
  std::jthread task_;
};

// An enabled tag of device `device` reading `path` as `type`.
project::Tag DeviceTag(std::string id, std::string name, const std::string& device,
                       std::string path, std::string type) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = true;
  t.source.deviceId = device;
  t.source.path = std::move(path);
  t.dataType = std::move(type);
  return t;
}

project::Project Dnp3Project(const project::Device& d) {
  project::Project p = project::New("substation");
  p.devices.push_back(d);
  project::Tag t = DeviceTag("ai3", "Level", d.id, "AI3", "float64");
  t.pollIntervalMs = 50;
  p.tags.push_back(t);
  return p;
}

project::Device Dnp3Device() {
  project::Device d;
  d.id = "rtu1";
  d.name = "RTU";
  d.protocol = "dnp3";
  d.enabled = true;
  d.unitId = 10;
  d.limits.timeoutMs = 1000;
  d.limits.retries = 0;
  return d;
}

const std::string kReadAi3 =
    R"(,"tags":[{"tagId":"ai3","source":{"path":"AI3"},"dataType":"float64"}]})";

// Runs `p` on the fixture's engine and waits for the tag "ai3" to read GOOD.
void RunUntilGood(ApiFixture& api, const project::Project& p) {
  ASSERT_TRUE(api.Engine().Start(p, 1));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        auto v = api.Engine().Tags().Get("ai3");
        return v && v->quality == tags::kGood;
      },
      10s));
}

// The outstation takes one master: tests of it while the run polls it go over the run's
// connection, between its requests, and read what the run reads.
TEST(EngineeringRunning, AOneMasterOutstationIsTestedOverTheRunsConnection) {
  OneMasterOutstation outstation;
  ApiFixture api({.engine = true, .systemClock = true});
  project::Device d = Dnp3Device();
  d.host = "127.0.0.1";
  d.port = outstation.Port();
  RunUntilGood(api, Dnp3Project(d));
  const std::string device = ToJson(d).dump();

  for (int i = 0; i < 5; ++i) {
    Answer a = api.Send("POST", "/api/test/read", R"({"device":)" + device + kReadAi3);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json()["ai3"]["quality"], "GOOD") << a.body;
    EXPECT_EQ(a.Json()["ai3"]["decoded"], 1234.0) << a.body;
    EXPECT_GT(a.Json()["ai3"]["responseMs"].get<double>(), 0) << a.body;
  }
  Answer a = api.Send("POST", "/api/test/device", device);
  EXPECT_EQ(a.Json()["ok"], true) << a.body;
  EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with("Device answered in ")) << a.body;
  auto v = api.Engine().Tags().Get("ai3");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->quality, tags::kGood) << v->error;

  // A form that names another peer is not the running device: it gets a driver of its own.
  project::Device other = d;
  other.unitId = 11;
  a = api.Send("POST", "/api/test/read", R"({"device":)" + ToJson(other).dump() + kReadAi3);
  EXPECT_NE(a.Json()["ai3"]["quality"], "GOOD") << a.body;
}

// Test reads of an outstation on a serial line the run polls go through the run's line: the port
// is not opened a second time, and the run's readings never drop out.
TEST(EngineeringRunning, TestReadsLeaveTheRunsSerialLineAlone) {
  protocols::linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  LineOutstation outstation(pty);
  ApiFixture api({.engine = true, .systemClock = true});
  project::Device d = Dnp3Device();
  d.serialPort = pty.Path();
  d.baud = 9600;
  RunUntilGood(api, Dnp3Project(d));

  std::atomic<int> dropped{0};
  auto watch = api.Engine().Tags().Subscribe([&](const tags::Value& v) {
    if (v.tagId == "ai3" && v.quality != tags::kGood) dropped.fetch_add(1);
  });
  for (int i = 0; i < 20; ++i) {
    Answer a = api.Send("POST", "/api/test/read", R"({"device":)" + ToJson(d).dump() + kReadAi3);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json()["ai3"]["quality"], "GOOD") << i << " " << a.body;
  }
  // A new outstation address on the same line (a device not in the run): reached through the
  // run's line, with the run's settings.
  project::Device added = d;
  added.id = "rtu2";
  added.unitId = 12;
  Answer a = api.Send("POST", "/api/test/read", R"({"device":)" + ToJson(added).dump() + kReadAi3);
  EXPECT_EQ(a.Json()["ai3"]["quality"], "GOOD") << a.body;
  EXPECT_EQ(dropped.load(), 0);
}

// A UDP socket on 127.0.0.1 that takes datagrams and never answers; closed, its port refuses.
class SilentUdp {
 public:
  SilentUdp() : fd_(testing::BoundLoopback(SOCK_DGRAM, port_)) {}
  ~SilentUdp() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;  // set by fd_'s initialiser, so declared before it
  int fd_ = -1;
};

// Devices that are not there, or do not take the test's credentials, never pass a connection
// test: every protocol without connections makes a request and waits for its answer.
TEST(EngineeringRunning, ConnectionTestsOfAbsentUdpDevicesFail) {
  SilentUdp silent;
  SilentUdp closed;
  closed.Close();
  tarveloquin::testing::TempDir dir;
  protocols::snmp::SnmpdPeer agent(dir);
  ApiFixture api({.engine = true, .systemClock = true});
  const std::string agentPort = agent.Address().substr(agent.Address().rfind(':') + 1);
  const std::string fast = R"("limits":{"timeoutMs":300,"retries":0})";
  struct Case {
    std::string name;
    std::string device;
  };
  const std::vector<Case> cases = {
      {"bacnet silent", fmt::format(R"({{"protocol":"bacnet-client","host":"127.0.0.1",)"
                                    R"("port":{},"unitId":5,{}}})",
                                    silent.Port(), fast)},
      {"bacnet closed port", fmt::format(R"({{"protocol":"bacnet-client","host":"127.0.0.1",)"
                                         R"("port":{},"unitId":5,{}}})",
                                         closed.Port(), fast)},
      {"snmp silent", fmt::format(R"({{"protocol":"snmp","host":"127.0.0.1","port":{},{}}})",
                                  silent.Port(), fast)},
      {"snmp closed port", fmt::format(R"({{"protocol":"snmp","host":"127.0.0.1","port":{},{}}})",
                                       closed.Port(), fast)},
      {"snmp v3 unknown user",
       fmt::format(R"({{"id":"agent","protocol":"snmp","host":"127.0.0.1","port":{},"version":"3",)"
                   R"("username":"nobody","securityLevel":"authNoPriv","authProtocol":"MD5",)"
                   R"("authPassword":"maplesyrup",{}}})",
                   agentPort, fast)},
      {"snmp v3 wrong pass phrase",
       fmt::format(R"({{"id":"agent","protocol":"snmp","host":"127.0.0.1","port":{},"version":"3",)"
                   R"("username":"md5user","securityLevel":"authNoPriv","authProtocol":"MD5",)"
                   R"("authPassword":"not the phrase",{}}})",
                   agentPort, fast)},
  };
  for (const Case& c : cases) {
    if (c.name.starts_with("snmp v3") && !agent.Started()) continue;
    Answer a = api.Send("POST", "/api/test/device", c.device);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.Json()["ok"], false) << c.name << ": " << a.body;
    EXPECT_NE(a.Json()["message"], "") << c.name;
  }

  // A FINS device without a tag is asked for its controller status: a silent one fails the test
  // with that request's time-out rather than going unchecked.
  Answer a = api.Send("POST", "/api/test/device",
                      fmt::format(R"({{"protocol":"omron-fins","host":"127.0.0.1","port":{},{}}})",
                                  silent.Port(), fast));
  EXPECT_EQ(a.Json()["ok"], false) << a.body;
  EXPECT_NE(a.Json()["message"].get<std::string>().find("timeout"), std::string::npos) << a.body;
}

// The running design's SNMP agent on 127.0.0.1 at `port`, with the id "agent".
project::Device AgentDevice(int port) {
  project::Device d;
  d.id = "agent";
  d.name = "Agent";
  d.enabled = true;
  d.protocol = "snmp";
  d.host = "127.0.0.1";
  d.port = port;
  return d;
}

// A device the running design polls with a tag: a form of it whose user or pass phrase the agent
// refuses fails its connection test too; the agent's refusal says nothing works.
TEST(EngineeringRunning, RefusedCredentialsFailTheTestOfATaggedDevice) {
  tarveloquin::testing::TempDir dir;
  protocols::snmp::SnmpdPeer agent(dir);
  if (!agent.Started()) GTEST_SKIP() << "snmpd is not installed";
  ApiFixture api({.engine = true, .systemClock = true});
  const std::string port = agent.Address().substr(agent.Address().rfind(':') + 1);
  project::Project p = project::New("agents");
  project::Device d = AgentDevice(std::stoi(port));
  d.version = "2c";
  d.community = "public";
  p.devices.push_back(d);
  p.tags.push_back(DeviceTag("uptime", "Uptime", d.id, "1.3.6.1.2.1.1.3.0", "uint32"));
  ASSERT_TRUE(api.Engine().Start(p, 1));
  for (const std::string& user : {std::string(R"("nobody","authPassword":"maplesyrup")"),
                                  std::string(R"("md5user","authPassword":"not the phrase")")}) {
    const std::string form = fmt::format(
        R"({{"id":"agent","protocol":"snmp","host":"127.0.0.1","port":{},"version":"3",)"
        R"("securityLevel":"authNoPriv","authProtocol":"MD5","username":{},)"
        R"("limits":{{"timeoutMs":500,"retries":0}}}})",
        port, user);
    Answer a = api.Send("POST", "/api/test/device", form);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json()["ok"], false) << user << ": " << a.body;
  }
}

// Debian's pysnmp as an agent that never answers a Get naming sysLocation.0, the first tag of the
// running design's device: the connection test passes, saying that the agent answers and which
// variable it does not, rather than a time-out of its own.
TEST(EngineeringRunning, AVariableTheAgentNeverAnswersNamesItselfInTheConnectionTest) {
  tarveloquin::testing::TempDir dir;
  protocols::snmp::PysnmpAgent agent(dir);
  ASSERT_TRUE(agent.Started()) << agent.Stderr();
  ASSERT_TRUE(agent.Play("hang 1.3.6.1.2.1.1.6.0"));
  ApiFixture api({.engine = true, .systemClock = true});
  project::Project p = project::New("agents");
  project::Device d = AgentDevice(agent.Port());
  d.limits.timeoutMs = 1000;
  d.limits.retries = 1;
  p.devices.push_back(d);
  p.tags.push_back(DeviceTag("location", "Location", d.id, "1.3.6.1.2.1.1.6.0", "ascii"));
  p.tags.push_back(DeviceTag("uptime", "Uptime", d.id, "1.3.6.1.2.1.1.3.0", "uint32"));
  ASSERT_TRUE(api.Engine().Start(p, 1));
  // The run's first round reads back to back until it has found the variable (a Get of both,
  // then each alone): a test meanwhile waits for the run's reads, so it may be asked again.
  Answer a;
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        a = api.Send("POST", "/api/test/device",
                     fmt::format(R"({{"id":"agent","protocol":"snmp","host":"127.0.0.1",)"
                                 R"("port":{},"limits":{{"timeoutMs":1000,"retries":1}}}})",
                                 agent.Port()));
        return a.status == 200 && a.Json()["ok"] == true;
      },
      20s))
      << a.body;
  const std::string message = a.Json()["message"];
  EXPECT_TRUE(message.starts_with(
      fmt::format("Device answered with snmp: no reply from 127.0.0.1:{} within ", agent.Port())))
      << message;
  EXPECT_TRUE(
      message.ends_with("; the agent answers other requests (a Get of sysUpTime.0), but "
                        "not a Get of .1.3.6.1.2.1.1.6.0. Communication works; tag "
                        "\"Location\" is just not readable."))
      << message;
}

// Debian's snmpd: the connection test is a Get of sysUpTime.0, in version 3 after discovery and
// authenticated as the device's user.
TEST(EngineeringRunning, AnSnmpAgentAnswersTheConnectionTest) {
  tarveloquin::testing::TempDir dir;
  protocols::snmp::SnmpdPeer agent(dir);
  if (!agent.Started()) GTEST_SKIP() << "snmpd is not installed";
  ApiFixture api({.engine = true, .systemClock = true});
  const std::string port = agent.Address().substr(agent.Address().rfind(':') + 1);
  for (const std::string& device : {
           fmt::format(R"({{"protocol":"snmp","host":"127.0.0.1","port":{}}})", port),
           fmt::format(
               R"({{"id":"agent","protocol":"snmp","host":"127.0.0.1","port":{},"version":"3",)"
               R"("username":"md5user","securityLevel":"authNoPriv",)"
               R"("authProtocol":"MD5","authPassword":"maplesyrup"}})",
               port),
           // A form not saved yet has no id: the pass phrase typed into it is the one used.
           fmt::format(R"({{"protocol":"snmp","host":"127.0.0.1","port":{},"version":"3",)"
                       R"("username":"md5user","securityLevel":"authNoPriv",)"
                       R"("authProtocol":"MD5","authPassword":"maplesyrup"}})",
                       port),
       }) {
    Answer a;
    // snmpd may take a moment to listen.
    ASSERT_TRUE(tarveloquin::testing::WaitUntil(
        [&] {
          a = api.Send("POST", "/api/test/device", device);
          return a.Json()["ok"] == true;
        },
        10s))
        << a.body;
    EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with(
        "Device answered Get of sysUpTime.0 in "))
        << a.body;
    EXPECT_GT(a.Json()["responseMs"].get<double>(), 0);
  }
}

}  // namespace
}  // namespace tarveloquin::api
