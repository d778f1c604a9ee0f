// Host discovery against pymodbus and small scripted servers on 127.0.0.x; unit discovery against
// pymodbus on a socat line and against a device in memory.
#include "protocols/modbus/discovery.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "protocols/modbus/fake_device.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::kPython;
using tarveloquin::testing::PeerProcess;

TEST(Discovery, ValidatesTheRangeBeforeAnyProbe) {
  struct Case {
    std::string start, end;
    int port;
    std::int64_t hosts;  // 0: refused with `message`
    std::string message;
  };
  const std::vector<Case> cases = {
      {"192.168.1.1", "192.168.1.254", 502, 254, ""},
      {"10.0.0.0", "10.0.16.0", 502, 0, "range has 4097 hosts; the limit is 4096"},
      {"10.0.0.0", "10.0.15.255", 502, 4096, ""},
      {"10.1.2.3", "10.1.2.3", 1, 1, ""},
      {"::ffff:10.1.2.3", "10.1.2.3", 65535, 1, ""},
      {"plc.local", "10.1.2.3", 502, 0, "start and end must be IPv4 addresses"},
      {"10.1.2.3", "::1", 502, 0, "start and end must be IPv4 addresses"},
      {"10.1.2.4", "10.1.2.3", 502, 0, "end IP must not be lower than start IP"},
      {"10.1.2.3", "10.1.2.3", 0, 0, "port must be 1-65535"},
      {"10.1.2.3", "10.1.2.3", 70000, 0, "port must be 1-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + c.end + " " + std::to_string(c.port));
    DiscoverConfig cfg{.startIp = c.start, .endIp = c.end, .port = c.port};
    auto hosts = ValidateDiscover(cfg);
    if (c.hosts > 0) {
      ASSERT_TRUE(hosts) << hosts.error().msg;
      EXPECT_EQ(*hosts, c.hosts);
      continue;
    }
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error().kind, ErrorKind::kInvalid);
    EXPECT_EQ(hosts.error().msg, c.message);
    int calls = 0;
    auto st = Discover({}, cfg, [&](const DiscoverResult&) { ++calls; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(calls, 0);
  }
}

TEST(Discovery, FindsPymodbusAmongLoopbackAddresses) {
  PeerProcess peer({kPython, testing::PeerScript(), "tcp"});
  auto port = peer.ReadLine();
  ASSERT_TRUE(port) << peer.Stderr();
  std::mutex mu;
  std::vector<DiscoverResult> results;
  // Only 127.0.0.1 listens: the others refuse the connection.
  DiscoverConfig cfg{.startIp = "127.0.0.1",
                     .endIp = "127.0.0.3",
                     .port = std::stoi(*port),
                     .timeoutMs = 2000,
                     .concurrency = 200,
                     .unitId = 1};
  auto st = Discover({}, cfg, [&](const DiscoverResult& r) {
    std::lock_guard lock(mu);
    results.push_back(r);
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(results.size(), 3u);
  std::sort(results.begin(), results.end(),
            [](const auto& a, const auto& b) { return a.ip < b.ip; });
  const DiscoverResult& found = results[0];
  EXPECT_EQ(found.ip, "127.0.0.1");
  EXPECT_EQ(found.status, "modbus");
  EXPECT_TRUE(found.hostReachable && found.portOpen && found.modbus);
  EXPECT_EQ(found.unitId, 1);
  EXPECT_GT(found.responseMs, 0);
  EXPECT_EQ(found.detail, "Valid Modbus response");
  ASSERT_TRUE(found.identity);
  EXPECT_EQ(found.identity->vendor, "Peer Vendor");
  EXPECT_EQ(found.identity->productCode, "PV-1");
  EXPECT_EQ(found.identity->revision, "3.0");
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(results[i].ip, "127.0.0." + std::to_string(i + 1));
    EXPECT_EQ(results[i].status, "refused");
    EXPECT_TRUE(results[i].hostReachable);
    EXPECT_FALSE(results[i].portOpen);
    EXPECT_EQ(results[i].unitId, -1);
    EXPECT_EQ(results[i].detail, "Host reachable, but the port is closed");
    EXPECT_EQ(ToJson(results[i]).dump(),
              R"({"ip":")" + results[i].ip + R"(","port":)" + *port +
                  R"(,"protocol":"modbus-tcp","status":"refused","hostReachable":true,)"
                  R"("portOpen":false,"modbus":false,"unitId":-1,"responseMs":0.0,)"
                  R"("detail":"Host reachable, but the port is closed"})");
  }
}

TEST(Discovery, CancelledBeforeTheFirstHostProbesNothing) {
  base::CancelSource cancel;
  cancel.Cancel();
  int calls = 0;
  auto st = Discover(cancel.Get(), {.startIp = "127.0.0.1", .endIp = "127.0.0.9", .port = 502},
                     [&](const DiscoverResult&) { ++calls; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  EXPECT_EQ(calls, 0);
}

// One received request of a scripted server.
struct Seen {
  std::uint16_t transaction;
  std::uint8_t unit;
  Bytes pdu;
};

// A one-connection Modbus TCP server: `answer` gives the bytes to send back for each request
// (none: stay silent). Every request is recorded.
class ScriptedServer {
 public:
  using Answer = std::function<Bytes(const Seen&, const std::vector<Seen>& earlier)>;
  explicit ScriptedServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    for (;;) {
      std::uint8_t h[7];
      if (::recv(c, h, 7, MSG_WAITALL) != 7) break;
      const int length = h[4] << 8 | h[5];
      Bytes pdu(static_cast<std::size_t>(std::max(length - 1, 0)));
      if (!pdu.empty() &&
          ::recv(c, pdu.data(), pdu.size(), MSG_WAITALL) != static_cast<ssize_t>(pdu.size())) {
        break;
      }
      Seen s{static_cast<std::uint16_t>(h[0] << 8 | h[1]), h[6], pdu};
      std::vector<Seen> earlier;
      {
        std::lock_guard lock(mu_);
        earlier = seen_;
        seen_.push_back(s);
      }
      Bytes out = answer_(s, earlier);
      if (!out.empty()) ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

const Bytes kRegister0 = {0x03, 0x02, 0x00, 0x07};
const Bytes kIdentity = {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 'A', 'c', 'm'};

Bytes Reply(const Seen& s, const Bytes& pdu) { return EncodeMBAP(s.transaction, s.unit, pdu); }
bool IsIdentity(const Seen& s) { return !s.pdu.empty() && s.pdu[0] == 0x2B; }

TEST(Discovery, ProbeHostTellsWhoAnswered) {
  struct Case {
    std::string name;
    std::uint8_t unit;
    ScriptedServer::Answer answer;
    std::string status;
    int unitId;
    int exception;
    std::string detail;
    bool identity;
    std::vector<std::uint8_t> unitsAsked;  // of the requests, in order
  };
  const std::vector<Case> cases = {
      {"unit 1 answers",
       1,
       [](const Seen& s, auto&) { return Reply(s, IsIdentity(s) ? kIdentity : kRegister0); },
       "modbus",
       1,
       0,
       "Valid Modbus response",
       true,
       {1, 1}},
      {"only 255 answers",
       1,
       [](const Seen& s, auto&) {
         return s.unit == 255 ? Reply(s, IsIdentity(s) ? kIdentity : kRegister0) : Bytes{};
       },
       "modbus",
       255,
       0,
       "Valid Modbus response",
       true,
       {1, 255, 255}},
      {"asked for 255 only once",
       255,
       [](const Seen&, auto&) { return Bytes{}; },
       "open-no-modbus",
       -1,
       0,
       "TCP port is open, but no valid Modbus response was received",
       false,
       {255}},
      {"exception to the read, none to the identification",
       1,
       [](const Seen& s, auto&) {
         return IsIdentity(s) ? Reply(s, {0xAB, 0x01}) : Reply(s, {0x83, 0x02});
       },
       "modbus",
       1,
       2,
       "Valid Modbus response (exception 02 Illegal Data Address)",
       false,
       {1, 1}},
      {"answers with another unit id",
       1,
       [](const Seen& s, auto&) { return EncodeMBAP(s.transaction, 9, kRegister0); },
       "modbus",
       1,
       0,
       "Valid Modbus response",
       false,
       {1, 1}},
      {"wrong transaction id",
       1,
       [](const Seen& s, auto&) {
         return EncodeMBAP(static_cast<std::uint16_t>(s.transaction + 7), s.unit, kRegister0);
       },
       "open-no-modbus",
       -1,
       0,
       "TCP port is open, but no valid Modbus response was received",
       false,
       {1, 255}},
      {"wrong protocol id",
       1,
       [](const Seen& s, auto&) {
         Bytes b = Reply(s, kRegister0);
         b[3] = 1;
         return b;
       },
       "open-no-modbus",
       -1,
       0,
       "TCP port is open, but no valid Modbus response was received",
       false,
       {1, 255}},
      // A late answer to the first read arrives in front of the answer to the second: it is
      // passed over, and the second read still counts.
      {"late answer passed over",
       1,
       [](const Seen& s, const std::vector<Seen>& earlier) {
         if (s.unit == 1) return Bytes{};
         if (IsIdentity(s)) return Bytes{};
         Bytes both = Reply(earlier.at(0), kRegister0);
         Bytes mine = Reply(s, kRegister0);
         both.insert(both.end(), mine.begin(), mine.end());
         return both;
       },
       "modbus",
       255,
       0,
       "Valid Modbus response",
       false,
       {1, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    DiscoverResult r = ProbeHost({}, "127.0.0.1", server.Port(), c.unit, 400ms);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.unitId, c.unitId);
    EXPECT_EQ(r.exception, c.exception);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_TRUE(r.hostReachable && r.portOpen);
    EXPECT_EQ(r.modbus, c.status == "modbus");
    EXPECT_EQ(r.identity.has_value(), c.identity);
    if (c.identity) {
      EXPECT_EQ(r.identity->vendor, "Acm");
    }
    std::vector<std::uint8_t> asked;
    for (const Seen& s : server.Requests()) asked.push_back(s.unit);
    EXPECT_EQ(asked, c.unitsAsked);
    if (!server.Requests().empty()) {
      EXPECT_EQ(server.Requests()[0].transaction, 1);
      EXPECT_EQ(server.Requests()[0].pdu, (Bytes{0x03, 0x00, 0x00, 0x00, 0x01}));
    }
  }
}

TEST(Discovery, UnitsOnASerialLine) {
  tarveloquin::testing::TempDir dir;
  tarveloquin::testing::PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Ready());
  PeerProcess peer({kPython, testing::PeerScript(), "rtu", pty.B(), "--units", "1,3,4"});
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Stderr();
  Manager manager;
  auto bus = manager.Acquire({.protocol = "modbus-rtu", .serialPort = pty.A(), .baud = 9600});
  ASSERT_TRUE(bus);
  std::vector<UnitResult> results;
  auto st =
      DiscoverUnits({}, **bus, 1, 5, 1000ms, [&](const UnitResult& r) { results.push_back(r); });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(results.size(), 5u);
  const std::vector<std::string> statuses = {"responding", "timeout", "responding", "responding",
                                             "timeout"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].unitId, static_cast<int>(i) + 1);
    EXPECT_EQ(results[i].status, statuses[i]);
    EXPECT_EQ(results[i].detail, statuses[i] == "timeout" ? "No response" : "Responded to FC03");
  }
  EXPECT_GT(results[0].responseMs, 0);
  manager.Release(*bus);
}

TEST(Discovery, UnitAnswersAndTheErrorThatEndsTheRun) {
  base::FakeClock clock;
  testing::FakeDevice device;
  device.SetHook([](const testing::Request& r) -> std::optional<Result<std::uint8_t>> {
    switch (r.unit) {
      case 2:
        return Result<std::uint8_t>(0x0B);
      case 3:
        return Result<std::uint8_t>(0x02);
      case 4:
        return Result<std::uint8_t>(std::unexpected(Error{ErrorKind::kTimeout, 0, "late"}));
      case 5:
        return Result<std::uint8_t>(
            std::unexpected(Error{ErrorKind::kCrc, 0, "CRC mismatch in response"}));
      default:
        return std::nullopt;
    }
  });
  device.holding[0] = 1;
  Manager manager(clock, device.Links());
  auto bus = manager.Acquire({.protocol = "modbus-rtu", .serialPort = "/dev/fake"});
  ASSERT_TRUE(bus);
  std::vector<UnitResult> results;
  auto st =
      DiscoverUnits({}, **bus, 1, 10, 100ms, [&](const UnitResult& r) { results.push_back(r); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "CRC mismatch in response");
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].status, "responding");
  EXPECT_EQ(results[1].status, "gateway-no-target");
  EXPECT_EQ(results[1].exception, 0x0B);
  EXPECT_EQ(results[1].detail,
            "Gateway answered: no device behind this ID (0B Gateway Target Failed to Respond)");
  EXPECT_EQ(results[2].status, "exception");
  EXPECT_EQ(results[2].detail, "Device present, answered with exception 02 Illegal Data Address");
  EXPECT_EQ(results[3].status, "timeout");
  EXPECT_EQ(results[4].status, "error");
  EXPECT_EQ(results[4].exception, 0);
  EXPECT_EQ(results[4].detail, "CRC mismatch in response");
  EXPECT_EQ(device.Requests().size(), 5u);
  EXPECT_EQ(ToJson(results[1]).dump(),
            "{\"unitId\":2,\"status\":\"gateway-no-target\",\"exception\":11,"
            "\"responseMs\":0.0,\"detail\":\"Gateway answered: no device behind this ID (0B "
            "Gateway Target Failed to Respond)\"}");

  for (auto [first, last] : {std::pair{0, 5}, {1, 248}, {5, 4}}) {
    auto refused = DiscoverUnits({}, **bus, first, last, 100ms, [](const UnitResult&) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "slave range must be within 1-247");
  }
  manager.Release(*bus);
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus
