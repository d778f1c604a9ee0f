// Connection tests decide "the device answered" by the failure's kind: a silent device fails the
// test whether the run polls it or not, and a device that answers a request with an error of its
// own passes it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/api_fixture.hpp"
#include "project/project.hpp"
#include "protocols/dnp3/test_outstation.hpp"
#include "protocols/fins/test_replies.hpp"
#include "protocols/snmp/pysnmp_peer.hpp"
#include "support/peer.hpp"
#include "support/scripted_ied.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::chrono_literals;
using fixture::Answer;
using fixture::ApiFixture;
namespace dnp3peer = protocols::dnp3::testpeer;
namespace ied = tarveloquin::testing::ied;

// A TCP socket listening on a free port of 127.0.0.1, which is set in `port`; it accepts nothing,
// so a connection completes in its backlog and nothing is ever answered.
int MuteListener(int& port) {
  const int fd = testing::BoundLoopback(SOCK_STREAM, port);
  listen(fd, 8);
  return fd;
}

// A DNP3 outstation on TCP answering AI3 = 1234 to every READ, one connection after the other,
// until it is told to go silent: it then keeps its connections and answers nothing.
class MutableDnp3Outstation {
 public:
  MutableDnp3Outstation() : fd_(MuteListener(port_)) {
    task_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~MutableDnp3Outstation() {
    task_.request_stop();
    task_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  void Mute() { mute_.store(true); }

 private:
  static bool Ready(int fd, std::chrono::milliseconds wait) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (!Ready(fd_, 20ms)) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      auto read = [&](std::size_t n, std::chrono::milliseconds wait) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (got.size() < n && !stop.stop_requested() &&
               std::chrono::steady_clock::now() < until) {
          if (!Ready(conn, 20ms)) continue;
          char buf[256];
          const ssize_t k = recv(conn, buf, std::min(sizeof buf, n - got.size()), 0);
          if (k <= 0) return got;
          got.append(buf, static_cast<std::size_t>(k));
        }
        return got;
      };
      while (!stop.stop_requested()) {
        auto request = dnp3peer::ReadMasterFrame(read);
        if (!request || mute_.load()) continue;
        const std::string answer = dnp3peer::Ai3Response(*request);
        if (send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      }
      close(conn);
    }
  }

  int port_ = 0;  // set by fd_'s initialiser, so declared before it
  int fd_ = -1;
  std::atomic<bool> mute_{false};
  std::jthread task_;
};

// The IEC 104 station of tests/iec104_scapy (frames built and read by Debian's python3-scapy),
// answering reads; `port` is 0 when it did not start.
struct AnsweringScapyStation {
  AnsweringScapyStation()
      : process({tarveloquin::testing::kPython,
                 (tarveloquin::testing::SourceDir() / "tests/iec104_scapy/station.py").string(),
                 "--points", "10", "--answer-reads"}) {
    if (auto line = process.ReadLine(); line && line->starts_with("port ")) {
      port = std::stoi(line->substr(5));
    }
  }
  tarveloquin::testing::PeerProcess process;
  int port = 0;
};

project::Device AnsweredDevice(std::string id, std::string protocol, int port) {
  project::Device d;
  d.id = std::move(id);
  d.name = d.id;
  d.enabled = true;
  d.protocol = std::move(protocol);
  d.host = "127.0.0.1";
  d.port = port;
  d.limits.timeoutMs = 700;
  d.limits.retries = 0;
  return d;
}

project::Tag AnsweredTag(std::string id, const project::Device& d, std::string path,
                         std::string type) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = d.id;
  t.source.path = std::move(path);
  t.dataType = std::move(type);
  t.pollIntervalMs = 200;
  return t;
}

// Runs `d` with its one tag `t` and waits for a GOOD reading.
void RunAndWaitGood(ApiFixture& api, const project::Device& d, const project::Tag& t) {
  project::Project p = project::New("answers");
  p.devices.push_back(d);
  p.tags.push_back(t);
  ASSERT_TRUE(api.Engine().Start(p, 1));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        auto v = api.Engine().Tags().Get(t.tagId);
        return v && v->quality == tags::kGood;
      },
      15s))
      << d.protocol;
}

Answer ConnectionTest(ApiFixture& api, const project::Device& d) {
  return api.Send("POST", "/api/test/device", ToJson(d).dump());
}

// Devices the run polls that fall silent with their link up: the test of each, through the run's
// driver and the device's first tag, fails, as it does for the same device not in the run.
TEST(EngineeringAnswered, ASilentRunningDeviceFailsItsConnectionTest) {
  struct Case {
    std::string name;
    project::Device device;
    project::Tag tag;
    std::function<void()> silence;
    // Not in the run, its test fails too. An MMS device not in the run is tested by its
    // association alone, which a muted IED still answers.
    bool idleFails = true;
  };
  AnsweringScapyStation station;
  if (station.port == 0 && station.process.Stderr().find("No module named") != std::string::npos) {
    GTEST_SKIP() << "python3-scapy is not installed (scripts/setup.sh installs it)";
  }
  ASSERT_NE(station.port, 0) << station.process.Stderr();
  MutableDnp3Outstation outstation;
  tarveloquin::testing::TempDir dir;
  protocols::snmp::PysnmpAgent agent(dir);
  ASSERT_TRUE(agent.Started()) << agent.Stderr();

  // An IED that answers every read of a 16-bit integer until it is told to go silent, and then
  // keeps its link and answers nothing.
  std::atomic<bool> iedMute{false};
  tarveloquin::testing::ScriptedPeer ied([&](tarveloquin::testing::PeerSession& s) {
    if (!ied::Associate(s)) return;
    for (;;) {
      auto pdu = ied::ReadRequest(s);
      if (!pdu || pdu->empty() || (*pdu)[0] == 0x8B) return;
      if ((*pdu)[0] != 0xA0 || iedMute.load()) continue;
      const tarveloquin::testing::PeerBytes result{0x86, 0x01, 0x32};
      s.Send(ied::Data(ied::ConfirmedResponse(ied::InvokeOf(*pdu),
                                              ied::Element(0xA4, ied::Element(0xA1, result)))));
    }
  });
  protocols::fins::FinsMemory memory;
  tarveloquin::testing::ScriptedUdpPeer unit(
      [&](const tarveloquin::testing::PeerBytes& r) { return memory.Answer(r); });

  std::vector<Case> cases;
  {
    project::Device d = AnsweredDevice("rtu104", "iec104", station.port);
    cases.push_back({"iec104", d, AnsweredTag("level", d, "IOA 5", "int16"),
                     [&] { ASSERT_EQ(::kill(station.process.Pid(), SIGSTOP), 0); }});
  }
  {
    project::Device d = AnsweredDevice("rtu3", "dnp3", outstation.Port());
    d.unitId = 10;
    cases.push_back(
        {"dnp3", d, AnsweredTag("ai3", d, "AI3", "float64"), [&] { outstation.Mute(); }});
  }
  {
    project::Device d = AnsweredDevice("agent", "snmp", agent.Port());
    cases.push_back({"snmp", d, AnsweredTag("uptime", d, "1.3.6.1.2.1.1.3.0", "uint32"),
                     [&] { ASSERT_TRUE(agent.Play("silent")); }});
  }
  {
    project::Device d = AnsweredDevice("ied", "iec61850", ied.Port());
    cases.push_back({"iec61850", d,
                     AnsweredTag("hz", d, "IED1/MMXU1.Hz.mag.f[MX] INT16U", "float64"),
                     [&] { iedMute = true; }, false});
  }
  {
    project::Device d = AnsweredDevice("cpu", "omron-fins", unit.Port());
    cases.push_back({"omron-fins", d, AnsweredTag("level", d, "D100", "uint16"),
                     [&] { memory.SilentToAll(true); }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture api({.engine = true, .systemClock = true});
    RunAndWaitGood(api, c.device, c.tag);
    Answer a = ConnectionTest(api, c.device);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json()["ok"], true) << a.body;
    c.silence();
    // Every test while it is silent fails, whether it meets the run's read or goes between two.
    for (int i = 0; i < 3; ++i) {
      a = ConnectionTest(api, c.device);
      ASSERT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.Json()["ok"], false) << i << ": " << a.body;
    }
    // The same device, not in the run: a driver of its own meets the same silence.
    api.Engine().Stop();
    if (!c.idleFails) continue;
    a = ConnectionTest(api, c.device);
    EXPECT_EQ(a.Json()["ok"], false) << a.body;
  }
  ::kill(station.process.Pid(), SIGCONT);
}

// A device whose link opens but which answers nothing fails its test without a tag too.
TEST(EngineeringAnswered, ASilentDeviceWithoutATagFailsItsConnectionTest) {
  int port = 0;
  const int fd = MuteListener(port);
  ApiFixture api({.engine = true, .systemClock = true});
  for (const char* protocol : {"iec104", "dnp3", "iec61850"}) {
    Answer a = ConnectionTest(api, AnsweredDevice("quiet", protocol, port));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Json()["ok"], false) << protocol << ": " << a.body;
  }
  close(fd);
  // A FINS unit on UDP that takes every datagram and answers none.
  tarveloquin::testing::ScriptedUdpPeer unit([](const tarveloquin::testing::PeerBytes&) {
    return std::vector<tarveloquin::testing::PeerBytes>{};
  });
  Answer a = ConnectionTest(api, AnsweredDevice("quiet", "omron-fins", unit.Port()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["ok"], false) << a.body;
}

// A FINS unit that answers the controller status read with end code 0401 (a command its model
// does not take) answered: its test passes, as a tag it refuses does.
TEST(EngineeringAnswered, AFinsUnitRefusingTheStatusReadAnswered) {
  tarveloquin::testing::ScriptedUdpPeer unit([](const tarveloquin::testing::PeerBytes& request) {
    std::vector<tarveloquin::testing::PeerBytes> out;
    if (request.size() >= 12) {
      auto reply = protocols::fins::FinsResponseTo(request, 0x0401);
      out.emplace_back(reply.begin(), reply.end());
    }
    return out;
  });
  ApiFixture api({.engine = true, .systemClock = true});
  Answer a = ConnectionTest(api, AnsweredDevice("cpu", "omron-fins", unit.Port()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["ok"], true) << a.body;
  EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with("Device answered with fins: "))
      << a.body;
}

}  // namespace
}  // namespace tarveloquin::api
