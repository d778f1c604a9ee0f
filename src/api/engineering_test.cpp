// The engineering routes over real sockets: scans and discoveries against Debian's pymodbus and a
// silent listener, the job records, the connection tests (Modbus over the engine's buses, other
// protocols through their own drivers, against node-snap7 and a listener that records what a
// device hears), and the destination test against mosquitto with a stored password.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "api/api_fixture.hpp"
#include "api/jobs.hpp"
#include "project/project.hpp"
#include "support/emitted.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::chrono_literals;
using fixture::Answer;
using fixture::ApiFixture;
using tarveloquin::testing::kPython;
using tarveloquin::testing::PeerProcess;
using tarveloquin::testing::WaitUntil;

std::string PeerScript() {
  return (tarveloquin::testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py")
      .string();
}

// A TCP listener on 127.0.0.1 that takes connections into its backlog and never answers: a
// device that is silent.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 that takes one connection and records every byte it hears, never
// answering: what a device of another protocol would be sent.
class ListeningDevice {
 public:
  ListeningDevice() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    task_ = std::jthread([this](std::stop_token stop) { Record(stop); });
  }
  ~ListeningDevice() {
    task_.request_stop();
    task_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::string Heard() const {
    std::lock_guard lock(mu_);
    return heard_;
  }

 private:
  // Waits for `fd` to be readable, looking at the stop request between short waits.
  static bool Readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Record(const std::stop_token& stop) {
    if (!Readable(fd_, stop)) return;
    int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[512];
    while (Readable(conn, stop)) {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      heard_.append(buf, static_cast<std::size_t>(n));
    }
    close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string heard_;  // guarded by mu_
  std::jthread task_;
};

std::string Device(int port, int unit = 1, const std::string& name = "PLC") {
  return R"({"name":")" + name + R"(","protocol":"modbus-tcp","host":"127.0.0.1","port":)" +
         std::to_string(port) + R"(,"unitId":)" + std::to_string(unit) + "}";
}

// Waits until the job of GET `path` leaves "running" and "stopping"; answers the last reply.
Answer WaitForJob(ApiFixture& api, const std::string& path) {
  Answer a;
  EXPECT_TRUE(WaitUntil(
      [&] {
        a = api.Send("GET", path);
        std::string state = a.Json()["job"]["state"];
        return state != kJobRunning && state != kJobStopping;
      },
      30s))
      << a.body;
  return a;
}

class PymodbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = peer_.ReadLine();
    ASSERT_TRUE(port) << peer_.Stderr();
    port_ = std::stoi(*port);
  }
  PeerProcess peer_{{kPython, PeerScript(), "tcp"}};
  int port_ = 0;
  ApiFixture api_{{.engine = true, .systemClock = true}};
};

TEST_F(PymodbusTest, ScanFindsTheBlocksOfTheDevicesUnit) {
  // The scan's own unit id is replaced by the device's.
  Answer a = api_.Send(
      "POST", "/api/scan",
      R"({"Device":)" + Device(port_) +
          R"(,"scan":{"registerType":"holding","start":90,"end":109,"mode":"quick","unitId":9,)"
          R"("timeoutMs":1000}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"started\":true}\n");

  a = WaitForJob(api_, "/api/scan");
  EXPECT_EQ(a.Json()["job"]["state"], "done") << a.body;
  EXPECT_FALSE(a.Json()["job"].contains("message"));
  EXPECT_EQ(a.Json()["job"]["total"], 20);
  EXPECT_EQ(a.Json()["job"]["done"], 20);
  EXPECT_EQ(a.Json()["config"]["unitId"], 1);
  const base::Json blocks = a.Json()["blocks"];
  ASSERT_EQ(blocks.size(), 2u) << a.body;
  EXPECT_EQ(blocks[0]["start"], 90);
  EXPECT_EQ(blocks[0]["count"], 10);
  EXPECT_EQ(blocks[0]["status"], "ok");
  EXPECT_EQ(blocks[0]["values"][0], 1090);
  EXPECT_EQ(blocks[1]["start"], 100);
  EXPECT_EQ(blocks[1]["status"], "illegal-address");
  EXPECT_EQ(a.Json()["progress"]["valid"], 10);
  EXPECT_EQ(api_.Audit(), std::vector<std::string>{"local:scan:PLC holding 90-109 (quick)"});
}

TEST_F(PymodbusTest, StoppedScanKeepsItsBlocksAndARestartIsNotOverwritten) {
  // The device's default pacing (20 requests a second) makes the whole range take minutes.
  std::string body = R"({"device":)" + Device(port_) +
                     R"(,"scan":{"registerType":"input","start":0,"end":65535,"mode":"quick",)"
                     R"("batchSize":100,"timeoutMs":2000}})";
  ASSERT_EQ(api_.Send("POST", "/api/scan", body).status, 200);
  ASSERT_EQ(api_.Send("POST", "/api/scan", body).Error(),
            "a job of this kind is already running; stop it first");
  ASSERT_TRUE(WaitUntil(
      [&] { return api_.Send("GET", "/api/scan").Json()["progress"]["valid"].get<int>() >= 100; }));

  Answer stop = api_.Send("DELETE", "/api/scan");
  EXPECT_EQ(stop.Json(), (base::Json{{"state", "stopping"}}));
  // Started again at once, while the stopped task may still be finishing.
  std::string small = R"({"device":)" + Device(port_) +
                      R"(,"scan":{"registerType":"coil","start":0,"end":9,"mode":"quick",)"
                      R"("timeoutMs":2000}})";
  Answer again = api_.Send("POST", "/api/scan", small);
  ASSERT_EQ(again.status, 200) << again.body;
  Answer a = WaitForJob(api_, "/api/scan");
  EXPECT_EQ(a.Json()["job"]["state"], "done") << a.body;
  EXPECT_EQ(a.Json()["job"]["total"], 10);
  EXPECT_EQ(a.Json()["config"]["registerType"], "coil");
  ASSERT_EQ(a.Json()["blocks"].size(), 1u) << a.body;
  EXPECT_EQ(a.Json()["blocks"][0]["count"], 10);
  // Stopping what no longer runs changes nothing.
  EXPECT_EQ(api_.Send("DELETE", "/api/scan").Json(), (base::Json{{"state", "done"}}));
}

TEST_F(PymodbusTest, StoppedScanEndsStoppedWithTheBlocksLearned) {
  std::string body = R"({"device":)" + Device(port_) +
                     R"(,"scan":{"registerType":"input","start":0,"end":65535,"mode":"quick",)"
                     R"("batchSize":100,"timeoutMs":2000}})";
  ASSERT_EQ(api_.Send("POST", "/api/scan", body).status, 200);
  ASSERT_TRUE(WaitUntil(
      [&] { return api_.Send("GET", "/api/scan").Json()["progress"]["valid"].get<int>() >= 100; }));
  EXPECT_EQ(api_.Send("DELETE", "/api/scan").Json()["state"], "stopping");
  Answer a = WaitForJob(api_, "/api/scan");
  EXPECT_EQ(a.Json()["job"]["state"], "stopped") << a.body;
  EXPECT_FALSE(a.Json()["job"].contains("message")) << a.body;
  EXPECT_NE(a.Json()["job"]["finished"], "0001-01-01T00:00:00Z");
  ASSERT_GE(a.Json()["blocks"].size(), 1u) << a.body;
  EXPECT_EQ(a.Json()["blocks"][0]["start"], 0);
  EXPECT_EQ(a.Json()["blocks"][0]["status"], "ok");
  EXPECT_EQ(a.Json()["blocks"][0]["values"][5], 2005);
}

TEST_F(PymodbusTest, HostDiscoveryOverLoopbackAddresses) {
  Answer idle = api_.Send("GET", "/api/discover");
  EXPECT_EQ(idle.body,
            R"({"job":{"state":"","started":"0001-01-01T00:00:00Z",)"
            R"("finished":"0001-01-01T00:00:00Z","total":0,"done":0},"results":[],"units":[]})"
            "\n");

  Answer a =
      api_.Send("POST", "/api/discover",
                R"({"StartIp":"127.0.0.1","endIp":"127.0.0.4","port":)" + std::to_string(port_) +
                    R"(,"timeoutMs":2000,"concurrency":4,"unitId":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = WaitForJob(api_, "/api/discover");
  EXPECT_EQ(a.Json()["job"]["state"], "done") << a.body;
  EXPECT_EQ(a.Json()["job"]["total"], 4);
  EXPECT_EQ(a.Json()["job"]["done"], 4);
  // Only 127.0.0.1 listens; the others refuse, which still shows a host there.
  std::map<std::string, std::string> status;
  for (const auto& r : base::Json(a.Json()["results"])) status[r["ip"]] = r["status"];
  EXPECT_EQ(status["127.0.0.1"], "modbus") << a.body;
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    EXPECT_EQ(status[ip], "refused") << ip;
  }
  EXPECT_EQ(api_.Audit(), std::vector<std::string>{"local:discover:127.0.0.1 - 127.0.0.4 port " +
                                                   std::to_string(port_)});
}

TEST_F(PymodbusTest, UnitDiscoveryListsEveryUnitInOrder) {
  Answer a = api_.Send("POST", "/api/discover/units",
                       R"({"device":)" + Device(port_) + R"(,"from":1,"to":3,"timeoutMs":1000})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = WaitForJob(api_, "/api/discover");
  EXPECT_EQ(a.Json()["job"]["state"], "done") << a.body;
  EXPECT_EQ(a.Json()["job"]["done"], 3);
  ASSERT_EQ(a.Json()["units"].size(), 3u) << a.body;
  EXPECT_EQ(a.Json()["units"][0]["unitId"], 1);
  EXPECT_EQ(a.Json()["units"][0]["status"], "responding");
  EXPECT_EQ(a.Json()["units"][2]["unitId"], 3);
  EXPECT_TRUE(api_.Audit().empty());
}

TEST_F(PymodbusTest, ConnectionTestAndTestReads) {
  Answer a = api_.Send("POST", "/api/test/device", Device(port_));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["ok"], true) << a.body;
  EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with("Device answered in ")) << a.body;

  std::string tag = R"({"tagId":"%s","source":{"registerType":"holding","address":%d,"quantity":1},
                       "dataType":"uint16","scale":2})";
  auto tagAt = [&](const std::string& id, int address) {
    std::string t = tag;
    t.replace(t.find("%s"), 2, id);
    t.replace(t.find("%d"), 2, std::to_string(address));
    return t;
  };
  a = api_.Send("POST", "/api/test/read",
                R"({"device":)" + Device(port_) + R"(,"tags":[)" + tagAt("a", 3) + "," +
                    tagAt("b", 150) + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["a"]["quality"], "GOOD") << a.body;
  EXPECT_EQ(a.Json()["a"]["engineering"], 2006.0);
  EXPECT_EQ(a.Json()["b"]["quality"], "BAD") << a.body;
}

// Devices of other protocols are tested and read through their own drivers, never with Modbus.

// The S7 server of node-snap7 (tests/s7_peer) on a free port.
class S7PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "s7_peer";
    if (!std::filesystem::exists(dir / "node_modules" / "node-snap7" / "build" / "Release" /
                                 "node_snap7.node")) {
      GTEST_SKIP() << "node-snap7 is not built (scripts/setup.sh builds it)";
    }
    port_ = tarveloquin::testing::FreePort();
    peer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"node", (dir / "peer.js").string(), std::to_string(port_)});
    ASSERT_EQ(peer_->ReadLine(), "ready") << peer_->Stderr();
  }
  void Set(std::string_view area, int index, int offset, std::string_view hex) {
    ASSERT_TRUE(peer_->WriteLine(fmt::format("set {} {} {} {}", area, index, offset, hex)));
    ASSERT_EQ(peer_->ReadLine(), "ok");
  }
  std::string S7Device(const std::string& id = "") const {
    return fmt::format(
        R"({{"id":"{}","name":"CPU","protocol":"siemens-s7","host":"127.0.0.1","port":{},)"
        R"("rack":0,"slot":2,"limits":{{"timeoutMs":3000}}}})",
        id, port_);
  }

  int port_ = 0;
  std::unique_ptr<PeerProcess> peer_;
  ApiFixture api_{{.engine = true, .systemClock = true}};
};

TEST_F(S7PeerTest, TestReadsTagsByTheirPathThroughTheS7Driver) {
  Set("DB", 1, 20, "04d2");
  Set("MK", 0, 10, "08");
  Answer a = api_.Send(
      "POST", "/api/test/read",
      R"({"device":)" + S7Device() +
          R"(,"tags":[{"tagId":"w","source":{"path":"DB1.DBW20"},"dataType":"uint16","scale":2},)"
          R"({"tagId":"bit","source":{"path":"M10.3"},"dataType":"bool"},)"
          R"({"tagId":"gone","source":{"path":"DB3.DBW0"},"dataType":"uint16"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  const base::Json j = a.Json();
  // Every key the route answers with, as for a Modbus tag.
  for (const char* key : {"raw", "decoded", "engineering", "quality", "timestamp", "responseMs"}) {
    EXPECT_TRUE(j["w"].contains(key)) << key;
  }
  EXPECT_EQ(j["w"]["quality"], "GOOD") << a.body;
  EXPECT_EQ(j["w"]["raw"], (base::Json{1234}));
  EXPECT_EQ(j["w"]["decoded"], 1234);
  EXPECT_EQ(j["w"]["engineering"], 2468.0);
  EXPECT_EQ(j["bit"]["quality"], "GOOD") << a.body;
  EXPECT_EQ(j["bit"]["decoded"], true);
  // DB3 does not exist on the server: the CPU's refusal, through the driver.
  EXPECT_EQ(j["gone"]["quality"], "BAD") << a.body;
  EXPECT_NE(j["gone"]["error"], "");
  // An address the driver cannot read refuses the build, as it refuses a run: every tag says
  // why, naming the tag.
  a = api_.Send(
      "POST", "/api/test/read",
      R"({"device":)" + S7Device() +
          R"(,"tags":[{"tagId":"typo","source":{"path":"DB1.XYZ"},"dataType":"uint16"}]})");
  EXPECT_EQ(a.Json()["typo"]["quality"], "CONFIG_ERROR") << a.body;
  EXPECT_TRUE(a.Json()["typo"]["error"].get<std::string>().starts_with(
      "device \"CPU\" tag \"typo\": DB1.XYZ: "))
      << a.body;
  EXPECT_TRUE(api_.Modbus().Buses().empty());
}

TEST_F(S7PeerTest, ConnectionTestConnectsAndReadsTheDevicesFirstTag) {
  // A device no project knows: the driver's connection alone.
  Answer a = api_.Send("POST", "/api/test/device", S7Device());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["ok"], true) << a.body;
  EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with("Connected in ")) << a.body;
  EXPECT_GT(a.Json()["responseMs"].get<double>(), 0);

  // A saved device with tags: its first tag is read.
  project::Project p = project::New("line");
  project::Device d;
  d.id = "cpu1";
  d.name = "CPU";
  d.protocol = "siemens-s7";
  d.enabled = true;
  d.host = "127.0.0.1";
  d.port = port_;
  d.slot = 2;
  p.devices.push_back(d);
  project::Tag t;
  t.tagId = "t1";
  t.name = "Level";
  t.enabled = true;
  t.source.deviceId = "cpu1";
  t.source.path = "DB3.DBW0";  // not on the server
  t.dataType = "uint16";
  p.tags.push_back(t);
  api_.SaveProject(p);
  a = api_.Send("POST", "/api/test/device", S7Device("cpu1"));
  EXPECT_EQ(a.Json()["ok"], true) << a.body;
  EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with("Device answered with "))
      << a.body;
  EXPECT_NE(a.Json()["message"].get<std::string>().find("tag \"Level\" is just not readable"),
            std::string::npos)
      << a.body;

  p.tags.front().source.path = "DB1.DBW0";
  api_.SaveProject(p);
  a = api_.Send("POST", "/api/test/device", S7Device("cpu1"));
  EXPECT_EQ(a.Json()["ok"], true) << a.body;
  EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with("Device answered in ")) << a.body;

  // Nothing listens any more: the driver's own failure.
  peer_.reset();
  a = api_.Send("POST", "/api/test/device", S7Device());
  EXPECT_EQ(a.Json()["ok"], false) << a.body;
  EXPECT_NE(a.Json()["message"], "") << a.body;
}

// node-bacnet as a BACnet/IP device (tests/bacnetclient_peer/device.js): analog-input 1 is 21.5.
TEST(Engineering, ABacnetDeviceIsTestedAndReadOverBacnet) {
  const auto dir = tarveloquin::testing::SourceDir() / "tests" / "bacnetclient_peer";
  if (!std::filesystem::exists(dir / "node_modules" / "node-bacnet")) {
    GTEST_SKIP() << "node-bacnet is not installed (scripts/setup.sh installs it)";
  }
  const int port = tarveloquin::testing::FreePort();
  PeerProcess peer({"node", (dir / "device.js").string(), std::to_string(port)});
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Stderr();
  ApiFixture api({.engine = true, .systemClock = true});
  const std::string device = fmt::format(
      R"({{"id":"ahu","name":"AHU","protocol":"bacnet-client","host":"127.0.0.1","port":{}}})",
      port);

  Answer a = api.Send("POST", "/api/test/read",
                      R"({"device":)" + device +
                          R"(,"tags":[{"tagId":"temp","source":{"path":"ai:1"},)"
                          R"("dataType":"float64","scale":10},)"
                          R"({"tagId":"none","source":{"path":"ai:2"},"dataType":"float64"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["temp"]["quality"], "GOOD") << a.body;
  EXPECT_EQ(a.Json()["temp"]["decoded"], 21.5);
  EXPECT_EQ(a.Json()["temp"]["engineering"], 215.0);
  EXPECT_EQ(a.Json()["none"]["quality"], "BAD") << a.body;

  project::Project p = project::New("hvac");
  project::Device d;
  d.id = "ahu";
  d.name = "AHU";
  d.protocol = "bacnet-client";
  d.enabled = true;
  d.host = "127.0.0.1";
  d.port = port;
  p.devices.push_back(d);
  project::Tag t;
  t.tagId = "temp";
  t.enabled = true;
  t.source.deviceId = "ahu";
  t.source.path = "ai:1";
  t.dataType = "float64";
  p.tags.push_back(t);
  api.SaveProject(p);
  a = api.Send("POST", "/api/test/device", device);
  EXPECT_EQ(a.Json()["ok"], true) << a.body;
  EXPECT_TRUE(a.Json()["message"].get<std::string>().starts_with("Device answered in ")) << a.body;
}

// A HART field device whose primary variable is NaN (tests/hartip_peer/field_device.py): a test
// read says what the run says, BAD for a reading that is no number, whether the tag scales it or
// not; never that the tag's configuration is at fault.
TEST(Engineering, ATestReadOfANaNSaysBadAsTheRunDoes) {
  const auto script = tarveloquin::testing::SourceDir() / "tests/hartip_peer/field_device.py";
  PeerProcess peer({"env", "HART_PV=nan", "/usr/bin/python3", script.string(), "7"});
  const std::string line = peer.ReadLine().value_or("");
  ASSERT_TRUE(line.starts_with("ready ")) << peer.Stderr();
  const int port = std::stoi(line.substr(6));
  ApiFixture api({.engine = true, .systemClock = true});
  const std::string device =
      fmt::format(R"({{"id":"pt","name":"PT101","protocol":"hartip","host":"127.0.0.1","port":{},)"
                  R"("limits":{{"timeoutMs":3000}}}})",
                  port);
  Answer a = api.Send("POST", "/api/test/read",
                      R"({"device":)" + device +
                          R"(,"tags":[{"tagId":"pv","source":{"path":"pv"},"dataType":"float32"},)"
                          R"({"tagId":"scaled","source":{"path":"pv"},"dataType":"float32",)"
                          R"("scale":10}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  for (const char* tag : {"pv", "scaled"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(a.Json()[tag]["quality"], "BAD") << a.body;
    EXPECT_EQ(a.Json()[tag]["error"], "the reading is not a finite number") << a.body;
    EXPECT_TRUE(a.Json()[tag]["engineering"].is_null()) << a.body;
  }

  // The run of the same tag.
  project::Project p = project::New("loop");
  p.devices.push_back(tarveloquin::testing::LocalDevice("hartip", port, 3000));
  p.tags.push_back(tarveloquin::testing::PolledTag("scaled", "pv", "float32"));
  p.tags.back().scale = 10;
  ASSERT_TRUE(api.Engine().Start(p, 1));
  std::optional<tags::Value> run;
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    run = api.Engine().Tags().Get("scaled");
    return run && (run->quality == tags::kBad || run->quality == tags::kGood ||
                   run->quality == tags::kConfigError);
  }));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->quality, tags::kBad);
  EXPECT_EQ(run->error, a.Json()["scaled"]["error"]);
}

// A Modbus request has a protocol identifier of 0 and a length that counts the rest of the frame.
bool LooksLikeModbusTcp(const std::string& bytes) {
  if (bytes.size() < 8) return false;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  return at(2) == 0 && at(3) == 0 &&
         static_cast<std::size_t>(at(4) << 8 | at(5)) == bytes.size() - 6;
}

TEST(Engineering, ADnp3OutstationHearsOnlyDnp3) {
  ListeningDevice outstation;
  ApiFixture api({.engine = true, .systemClock = true});
  const std::string device = fmt::format(
      R"({{"id":"rtu1","name":"RTU","protocol":"dnp3","host":"127.0.0.1","port":{},"unitId":10,)"
      R"("limits":{{"timeoutMs":300,"retries":0}}}})",
      outstation.Port());
  project::Project p = project::New("substation");
  project::Device d;
  d.id = "rtu1";
  d.name = "RTU";
  d.protocol = "dnp3";
  d.enabled = true;
  d.host = "127.0.0.1";
  d.port = outstation.Port();
  d.unitId = 10;
  p.devices.push_back(d);
  project::Tag t;
  t.tagId = "ai0";
  t.enabled = true;
  t.source.deviceId = "rtu1";
  t.source.path = "AI0";
  t.dataType = "float32";
  p.tags.push_back(t);
  api.SaveProject(p);

  Answer a = api.Send("POST", "/api/test/device", device);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["ok"], false) << a.body;
  EXPECT_TRUE(a.Json().contains("responseMs"));
  // The driver's own answer: the same as its read of the tag.
  Answer read = api.Send("POST", "/api/test/read",
                         R"({"device":)" + device +
                             R"(,"tags":[{"tagId":"ai0","source":{"path":"AI0"},)"
                             R"("dataType":"float32"}]})");
  EXPECT_NE(read.Json()["ai0"]["quality"], "GOOD") << read.body;
  EXPECT_EQ(a.Json()["message"], read.Json()["ai0"]["error"]) << a.body << read.body;

  // What the outstation heard is a DNP3 link frame (start octets 05 64), never a Modbus request.
  ASSERT_TRUE(WaitUntil([&] { return outstation.Heard().size() >= 10; }, 10s))
      << base::Json(outstation.Heard()).dump();
  const std::string heard = outstation.Heard();
  EXPECT_EQ(heard.substr(0, 2), std::string("\x05\x64"));
  EXPECT_FALSE(LooksLikeModbusTcp(heard));
  EXPECT_TRUE(api.Modbus().Buses().empty());
}

TEST(Engineering, SilentDeviceEndsTheScanInErrorAndFailsTheConnectionTest) {
  SilentListener silent;
  ApiFixture api({.engine = true, .systemClock = true});
  Answer a = api.Send(
      "POST", "/api/scan",
      R"({"device":)" + Device(silent.Port()) +
          R"(,"scan":{"registerType":"holding","start":0,"end":99,"timeoutMs":50,"retries":0}})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = WaitForJob(api, "/api/scan");
  EXPECT_EQ(a.Json()["job"]["state"], "error");
  EXPECT_EQ(a.Json()["job"]["message"],
            "scan stopped: the device did not answer 3 requests in a row");

  a = api.Send("POST", "/api/test/device",
               R"({"protocol":"modbus-tcp","host":"127.0.0.1","port":)" +
                   std::to_string(silent.Port()) + R"(,"limits":{"timeoutMs":100,"retries":0}})");
  EXPECT_EQ(a.Json()["ok"], false) << a.body;
  EXPECT_NE(a.Json()["message"], "") << a.body;
}

TEST(Engineering, HostAndUnitDiscoveryRefuseEachOtherButAScanMayRun) {
  SilentListener silent;
  ApiFixture api({.engine = true, .systemClock = true});
  std::string units =
      R"({"device":)" + Device(silent.Port()) + R"(,"from":1,"to":247,"timeoutMs":10000})";
  std::string hosts = R"({"startIp":"127.0.0.1","endIp":"127.0.0.1","port":)" +
                      std::to_string(silent.Port()) + R"(,"timeoutMs":10000})";
  const std::string busy = "a job of this kind is already running; stop it first";

  ASSERT_EQ(api.Send("POST", "/api/discover/units", units).status, 200);
  Answer a = api.Send("POST", "/api/discover", hosts);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Error(), busy);
  a = api.Send("POST", "/api/scan",
               R"({"device":)" + Device(silent.Port()) +
                   R"(,"scan":{"registerType":"coil","start":0,"end":9,"timeoutMs":50}})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(api.Send("DELETE", "/api/discover").Json()["state"], "stopping");
  EXPECT_EQ(WaitForJob(api, "/api/discover").Json()["job"]["state"], "stopped");

  ASSERT_EQ(api.Send("POST", "/api/discover", hosts).status, 200);
  a = api.Send("POST", "/api/discover/units", units);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Error(), busy);
  api.Send("DELETE", "/api/discover");
  a = WaitForJob(api, "/api/discover");
  EXPECT_EQ(a.Json()["job"]["state"], "stopped");
  EXPECT_FALSE(a.Json()["job"].contains("message"));
  // Every link taken was given back: by the refused start and by each task at its end.
  WaitForJob(api, "/api/scan");
  EXPECT_TRUE(api.Modbus().Buses().empty());
}

// Jobs waiting on a silent device end with the server: their tasks are cancelled and joined
// before the engine and its bus manager go.
TEST(Engineering, RunningJobsEndWithTheServer) {
  SilentListener silent;
  auto api =
      std::make_unique<ApiFixture>(fixture::FixtureOptions{.engine = true, .systemClock = true});
  ASSERT_EQ(api->Send("POST", "/api/discover/units",
                      R"({"device":)" + Device(silent.Port()) +
                          R"(,"from":1,"to":247,"timeoutMs":10000})")
                .status,
            200);
  ASSERT_EQ(api->Send("POST", "/api/scan",
                      R"({"device":)" + Device(silent.Port()) +
                          R"(,"scan":{"registerType":"holding","start":0,"end":9,)"
                          R"("timeoutMs":60000,"retries":5}})")
                .status,
            200);
  auto started = std::chrono::steady_clock::now();
  api.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
}

TEST(Engineering, RequestsRefusedBeforeAnyLinkIsTaken) {
  ApiFixture api({.engine = true, .systemClock = true});
  struct Case {
    std::string path, body, error;
  };
  const std::string dev = Device(1);
  const std::vector<Case> cases = {
      {"/api/scan", R"({"device":)" + dev + R"(,"scan":{"registerType":"coils","end":9}})",
       "unknown register type"},
      {"/api/scan", R"({"device":)" + dev + R"(,"scan":{"registerType":"coil","end":70000}})",
       "address range must be within 0-65535"},
      {"/api/scan", R"({"device":)" + dev + R"(,"scan":{"registerType":"coil","start":5,"end":4}})",
       "address range must be within 0-65535"},
      {"/api/discover/units", R"({"device":)" + dev + R"(,"from":0,"to":5})",
       "slave range must be within 1-247"},
      {"/api/discover/units", R"({"device":)" + dev + R"(,"from":5,"to":248})",
       "slave range must be within 1-247"},
      {"/api/discover/units", R"({"device":)" + dev + R"(,"from":5,"to":4})",
       "slave range must be within 1-247"},
      {"/api/discover", R"({"startIp":"10.0.0.2","endIp":"10.0.0.1","port":502})",
       "end IP must not be lower than start IP"},
      {"/api/discover", R"({"startIp":"10.0.0.1","endIp":"10.0.0.1","port":0})",
       "port must be 1-65535"},
      {"/api/scan", "[1]", "request body is not valid JSON: cannot read array into an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = api.Send("POST", c.path, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Error(), c.error);
  }
  EXPECT_TRUE(api.Modbus().Buses().empty());
  EXPECT_TRUE(api.Audit().empty());
}

TEST(Engineering, TestReadTakesAtMost500Tags) {
  ApiFixture api({.engine = true, .systemClock = true});
  auto body = [](int n) {
    std::string tags;
    for (int i = 0; i < n; i++) {
      tags += (i ? "," : "") + std::string(R"({"tagId":"t)") + std::to_string(i) +
              R"(","source":{"registerType":"holding"},"dataType":"uint16"})";
    }
    // A serial port that does not exist: every read fails at once.
    return R"({"device":{"protocol":"modbus-rtu","serialPort":"/nonexistent/tty"},"tags":[)" +
           tags + "]}";
  };
  Answer a = api.Send("POST", "/api/test/read", body(501));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Error(), "test at most 500 tags at once");
  a = api.Send("POST", "/api/test/read", body(500));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Json().size(), 500u);
}

// A body that names no device or no tags is no test: the member it lacks is named.
TEST(Engineering, TestReadNamesTheMissingMember) {
  ApiFixture api({.engine = true, .systemClock = true});
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "device is required"},
      {R"({"tag":[{"tagId":"t"}]})", "device is required"},
      {R"({"device":{"protocol":"modbus-tcp","host":"127.0.0.1"}})", "tags is required"},
      {R"({"device":{"protocol":"modbus-tcp","host":"127.0.0.1"},"tag":[]})", "tags is required"},
  };
  for (const auto& [body, error] : cases) {
    Answer a = api.Send("POST", "/api/test/read", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.Error(), error) << body;
  }
  Answer none = api.Send("POST", "/api/test/read",
                         R"({"device":{"protocol":"modbus-tcp","host":"127.0.0.1"},"tags":[]})");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(none.Json().is_object() && none.Json().empty()) << none.body;
}

TEST(Engineering, InterpretDecodesGivenWords) {
  ApiFixture api({.engine = true, .systemClock = true});
  Answer a = api.Send("POST", "/api/test/interpret",
                      R"({"TAG":{"dataType":"float32","byteOrder":"ABCD","scale":2},)"
                      R"("raw":[16457,4059]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["quality"], "GOOD");
  EXPECT_NEAR(a.Json()["engineering"].get<double>(), 6.2831854820251465, 1e-6);
  EXPECT_EQ(a.Json()["raw"], (base::Json{16457, 4059}));
}

TEST(Engineering, EveryRouteButInterpretNeedsAnOperator) {
  Options remote;
  remote.remote = true;
  ApiFixture api({.api = remote, .engine = true, .systemClock = true});
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> operatorRoutes = {
      {"GET", "/api/serial-ports"},
      {"GET", "/api/discover"},
      {"POST", "/api/discover"},
      {"POST", "/api/discover/units"},
      {"DELETE", "/api/discover"},
      {"GET", "/api/scan"},
      {"POST", "/api/scan"},
      {"DELETE", "/api/scan"},
      {"POST", "/api/test/device"},
      {"POST", "/api/test/read"},
      {"POST", "/api/test/destination"},
  };
  for (const Case& c : operatorRoutes) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = api.SendAs("viewer", c.method, c.path, "{}");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.Error(), "your role does not allow this action");
  }
  EXPECT_EQ(api.SendAs("viewer", "POST", "/api/test/interpret", "{}").status, 200);
  EXPECT_EQ(api.SendAs("operator", "GET", "/api/scan").status, 200);
}

TEST(Engineering, SerialPortsAnswerAList) {
  ApiFixture api({.engine = true, .systemClock = true});
  Answer a = api.Send("GET", "/api/serial-ports");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.Json()["ports"].is_array()) << a.body;
}

// Jobs on their own: a task of an earlier start never changes a later job.
TEST(JobRecords, AnEarlierGenerationChangesNothing) {
  base::FakeClock clock;
  Jobs jobs(clock);
  auto first = jobs.Start(jobs.scan, 10, [&] { jobs.scanBlocks.push_back({.start = 1}); });
  ASSERT_TRUE(first);
  EXPECT_EQ(jobs.Stop(jobs.scan), (base::Json{{"state", "stopping"}}));
  EXPECT_TRUE(first->ctx.Done());
  auto second = jobs.Start(jobs.scan, 20, [&] { jobs.scanBlocks.clear(); });
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->ctx.Done());

  jobs.IfCurrent(jobs.scan, first->generation, [&] { jobs.scanBlocks.push_back({.start = 2}); });
  jobs.Finish(jobs.scan, first->generation, "scan stopped");
  EXPECT_EQ(jobs.scan.state, "running");
  EXPECT_EQ(jobs.scan.total, 20);
  EXPECT_TRUE(jobs.scanBlocks.empty());
  EXPECT_FALSE(second->ctx.Done());

  jobs.Finish(jobs.scan, second->generation, "scan stopped: the device did not answer");
  EXPECT_EQ(jobs.scan.state, "error");
  EXPECT_EQ(jobs.scan.message, "scan stopped: the device did not answer");
  EXPECT_TRUE(second->ctx.Done());
  // A job that ended in error starts again.
  EXPECT_TRUE(jobs.Start(jobs.scan, 1, {}));
  EXPECT_FALSE(jobs.Start(jobs.scan, 1, {}));
}

}  // namespace
}  // namespace tarveloquin::api
