// The client against a scripted device over TCP and over a pseudo terminal shared by two units.
#include "protocols/roc/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "protocols/roc/driver.hpp"
#include "protocols/roc/test_device.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::roc {
namespace {

using namespace std::chrono_literals;
using testdevice::Answer;
using testdevice::ReadAnswerData;

// One step of the scripted device: what it sends for a request it read. No answer closes the
// connection; an empty one says nothing.
using DeviceStep = std::function<std::optional<Bytes>(const Message&)>;

// A device on TCP that takes its steps in order across connections and keeps what the client
// sent.
class ScriptedDevice {
 public:
  explicit ScriptedDevice(std::vector<DeviceStep> steps)
      : steps_(steps.begin(), steps.end()), peer_([this](testing::PeerSession& s) { Serve(s); }) {}

  std::uint16_t Port() const { return peer_.Port(); }
  int Accepted() const { return peer_.Accepted(); }
  std::vector<Message> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Opcodes() {
    std::string out;
    for (const Message& m : Seen()) out += (out.empty() ? "" : " ") + std::to_string(m.opcode);
    return out;
  }

 private:
  void Serve(testing::PeerSession& s) {
    for (;;) {
      auto req = testdevice::ReadRequest([&](std::size_t n) { return s.Read(n); });
      if (!req) return;
      DeviceStep step;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*req);
        if (steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      const auto answer = step(*req);
      if (!answer) return s.Close();
      if (!answer->empty()) s.Send(*answer);
    }
  }

  std::mutex mu_;
  std::deque<DeviceStep> steps_;  // guarded by mu_
  std::vector<Message> seen_;     // guarded by mu_
  testing::ScriptedPeer peer_;
};

DeviceStep Says(Bytes answer) {
  return [answer = std::move(answer)](const Message&) -> std::optional<Bytes> { return answer; };
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const TLP kFlow{46, 0, 0};

Client TcpClient(std::uint16_t port, Config extra = {}) {
  extra.mode = "tcp";
  extra.host = "127.0.0.1";
  extra.port = port;
  if (extra.timeout == base::Duration::zero()) extra.timeout = 2s;
  return Client(std::move(extra));
}

// Reads, refusals and writes on one TCP link: only unit 3 group 3's answer to the request
// counts, a device error keeps the link, values that do not fit are refused unsent, and without
// an operator no log-on is sent.
TEST(RocClient, ReadsAndWritesOverTcp) {
  ScriptedDevice device({
      // Another unit's answer, then an answer of another opcode, then the answer.
      Says(Join({Answer(4, 3, kOpRead, ReadAnswerData(kFlow, {0x01, 0x00})),
                 Answer(3, 3, kOpLogOn, {}),
                 Answer(3, 2, kOpRead, ReadAnswerData(kFlow, {0x02, 0x00})),
                 Answer(3, 3, kOpRead, ReadAnswerData(kFlow, {0xFF, 0xFF}))})),
      Says(Answer(3, 3, kOpError, {0x02})),
      Says(Answer(3, 3, kOpError, {0x63})),
      Says(Answer(3, 3, kOpError, {})),
      Says(Answer(3, 3, kOpRead, ReadAnswerData({46, 0, 1}, {0x00, 0x00}))),
      Says(Answer(3, 3, kOpWrite, {})),
      Says(Answer(3, 3, kOpError, {13})),
  });
  Client client = TcpClient(device.Port(), {.unit = 3, .group = 3});
  base::Context ctx;
  const Param u16{.tlp = kFlow, .type = "uint16"};
  auto got = client.ReadParams(ctx, std::span(&u16, 1));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->front().value, 65535);
  ASSERT_EQ(device.Seen().size(), 1u);
  const Message req = device.Seen()[0];
  EXPECT_EQ(req.dstUnit, 3);
  EXPECT_EQ(req.dstGroup, 3);
  EXPECT_EQ(req.srcUnit, 1);
  EXPECT_EQ(req.srcGroup, 0);
  EXPECT_EQ(base::HexSpaced(req.data), "01 2E 00 00");

  for (std::string want : {"roc: device rejected opcode 180: invalid parameter number",
                           "roc: device rejected opcode 180: error code 99",
                           "roc: device rejected opcode 180: error code 0",
                           "roc: response TLP 46,0,1 does not match requested 46,0,0"}) {
    auto refused = client.ReadParams(ctx, std::span(&u16, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), want);
    EXPECT_TRUE(client.Connected()) << want;
  }

  // Nothing that does not fit is sent.
  Param big{.tlp = {10, 1, 2}, .type = "int16", .num = 70000};
  auto st = client.WriteParams(ctx, std::span(&big, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "roc: 10,1,2: 70000 does not fit a int16 parameter");
  Param str{.tlp = {10, 1, 3}, .type = "string"};
  auto unsized = client.ReadParams(ctx, std::span(&str, 1));
  ASSERT_FALSE(unsized);
  EXPECT_EQ(unsized.error().Message(), "roc: string parameter 10,1,3 needs an explicit \"length\"");
  EXPECT_EQ(device.Seen().size(), 5u);

  Param small{.tlp = {10, 1, 2}, .type = "int16", .num = -5};
  ASSERT_TRUE(client.WriteParams(ctx, std::span(&small, 1)));
  EXPECT_EQ(base::HexSpaced(device.Seen().back().data), "01 0A 01 02 FB FF");
  st = client.WriteParams(ctx, std::span(&small, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "roc: device rejected opcode 181: write to read-only parameter");
  EXPECT_EQ(device.Opcodes(), "180 180 180 180 180 181 181");  // no log-on
  EXPECT_EQ(device.Accepted(), 1);

  EXPECT_EQ(client.ReadParams(ctx, {}).error().Message(), "roc: no parameters requested");
  EXPECT_EQ(client.WriteParams(ctx, {}).error().Message(), "roc: no parameters to write");
  const std::vector<Param> many(256, u16);
  EXPECT_EQ(client.ReadParams(ctx, many).error().Message(),
            "roc: 256 parameters exceeds the one-byte count field");
}

// A bad CRC closes the link; the next read dials again and logs on again. Silence ends at the
// time-out and closes the link too.
TEST(RocClient, WireFailuresDropTheLinkAndTheLogOn) {
  Bytes badCrc = Answer(1, 2, kOpRead, ReadAnswerData(kFlow, {0, 0, 0xC0, 0x3F}));
  badCrc.back() ^= 0xFF;
  ScriptedDevice device({
      Says(Answer(1, 2, kOpLogOn, {})),
      Says(badCrc),
      Says(Answer(1, 2, kOpLogOn, {})),
      Says(Answer(1, 2, kOpRead, ReadAnswerData(kFlow, {0, 0, 0xC0, 0x3F}))),
      Says(Answer(1, 2, kOpRead, ReadAnswerData(kFlow, {0, 0, 0xC0, 0x3F}))),
      Says({}),  // silence
      Says(Answer(1, 2, kOpError, {15})),
  });
  Client client = TcpClient(device.Port(), {.op = "ABC", .password = "1234", .timeout = 500ms});
  base::Context ctx;
  const Param f{.tlp = kFlow, .type = "float"};
  auto got = client.ReadParams(ctx, std::span(&f, 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("roc: CRC 0x", 0), 0u) << got.error().Message();
  EXPECT_FALSE(client.Connected());

  got = client.ReadParams(ctx, std::span(&f, 1));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->front().value, 1.5);
  got = client.ReadParams(ctx, std::span(&f, 1));  // logged on already
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(device.Accepted(), 2);
  EXPECT_EQ(base::HexSpaced(device.Seen()[0].data), "41 42 43 D2 04");

  got = client.ReadParams(ctx, std::span(&f, 1));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("roc: reading header: ", 0), 0u);
  EXPECT_FALSE(client.Connected());

  // A refused log-on keeps its cause.
  got = client.ReadParams(ctx, std::span(&f, 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "roc: login failed: roc: device rejected opcode 17: invalid security logon");
  EXPECT_EQ(device.Opcodes(), "17 180 17 180 180 180 17");
}

TEST(RocClient, ConnectFailures) {
  base::Context ctx;
  for (std::int64_t unit : {-1, 256, 300}) {
    Client c({.host = "127.0.0.1", .port = 1, .unit = unit});
    auto st = c.Connect(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), fmt::format("roc: unit address {} is not 1-255", unit));
  }
  Client zero({.host = "127.0.0.1", .port = 1});
  EXPECT_EQ(zero.Settings().unit, 1);  // 0 keeps 1
  EXPECT_EQ(zero.Settings().group, 2);
  auto st = zero.Connect(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("roc: connecting: ", 0), 0u) << st.error().Message();
  Client odd({.mode = "udp"});
  EXPECT_EQ(odd.Connect(ctx).error().Message(), "roc: unknown mode \"udp\" (use tcp, serial)");
  Client missing({.serialPort = "/dev/no-such-roc-port"});
  st = missing.Connect(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("roc: opening serial port: ", 0), 0u);
  EXPECT_EQ(missing.Settings().lines->Size(), 0u);
}

// Plays units 1 and 2 on the terminal: each request is answered by the unit it names, with the
// value 100 × unit + the count of that unit's requests so far.
void ServeUnits(const linkstream::TestPty& pty, int requests) {
  int count[3] = {0, 0, 0};
  for (int i = 0; i < requests; ++i) {
    auto req = testdevice::PtyRequest(pty);
    ASSERT_TRUE(req) << "request " << i << " did not arrive whole";
    ASSERT_TRUE(req->dstUnit == 1 || req->dstUnit == 2);
    const int v = req->dstUnit * 100 + count[req->dstUnit]++;
    ASSERT_TRUE(testdevice::PtySend(
        pty, Answer(req->dstUnit, 2, kOpRead,
                    ReadAnswerData(kFlow, {static_cast<std::uint8_t>(v),
                                           static_cast<std::uint8_t>(v >> 8)}))));
  }
}

TEST(RocClient, UnitsOnOneSerialLineNeverInterleave) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto lines = std::make_shared<linkstream::Lines>();
  constexpr int kReads = 24;
  std::thread units([&] { ServeUnits(pty, 2 * kReads); });
  std::vector<std::thread> clients;
  for (int unit : {1, 2}) {
    clients.emplace_back([&, unit] {
      Client client(
          {.serialPort = pty.Path(), .baud = 19200, .unit = unit, .timeout = 2s, .lines = lines});
      base::Context ctx;
      const Param p{.tlp = kFlow, .type = "int16"};
      for (int i = 0; i < kReads; ++i) {
        auto got = client.ReadParams(ctx, std::span(&p, 1));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->front().value, unit * 100 + i);
      }
    });
  }
  for (auto& t : clients) t.join();
  units.join();
  EXPECT_EQ(lines->Size(), 0u);  // both clients gone: the port is closed
}

// Unit 1 times out; its late answer arrives while unit 2 waits, and unit 2 passes over it.
TEST(RocClient, LateAnswerOfAnotherUnitIsPassedOver) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto lines = std::make_shared<linkstream::Lines>();
  Client one({.serialPort = pty.Path(), .unit = 1, .timeout = 300ms, .lines = lines});
  Client two({.serialPort = pty.Path(), .unit = 2, .timeout = 2s, .lines = lines});
  std::thread device([&] {
    auto first = testdevice::PtyRequest(pty);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dstUnit, 1);  // not answered in time
    auto second = testdevice::PtyRequest(pty);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dstUnit, 2);
    testdevice::PtySend(pty, Answer(1, 2, kOpRead, ReadAnswerData(kFlow, {111, 0})));
    testdevice::PtySend(pty, Answer(2, 2, kOpRead, ReadAnswerData(kFlow, {222, 0})));
  });
  base::Context ctx;
  const Param p{.tlp = kFlow, .type = "uint16"};
  auto late = one.ReadParams(ctx, std::span(&p, 1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::IsTimeout(late.error())) << late.error().Message();
  auto got = two.ReadParams(ctx, std::span(&p, 1));
  device.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->front().value, 222);
}

// On a serial line: what an earlier exchange left on the line is flushed before the request, and
// a bad CRC gives the line back, so the next read opens it and logs on again.
TEST(RocClient, SerialLineFlushesAndLogsOnAgain) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::string opcodes;
  std::thread device([&] {
    Bytes badCrc = Answer(1, 2, kOpRead, ReadAnswerData(kFlow, {4, 0}));
    badCrc.back() ^= 0xFF;
    const std::vector<Bytes> answers = {
        Answer(1, 2, kOpRead, ReadAnswerData(kFlow, {5, 0})), Answer(1, 2, kOpLogOn, {}), badCrc,
        Answer(1, 2, kOpLogOn, {}), Answer(1, 2, kOpRead, ReadAnswerData(kFlow, {6, 0}))};
    for (const Bytes& a : answers) {
      // After the bad CRC the unit waits twice its time-out for a late answer before it asks
      // again.
      auto req = testdevice::PtyRequest(pty, std::chrono::seconds(8));
      if (!req) return;
      opcodes += (opcodes.empty() ? "" : " ") + std::to_string(req->opcode);
      testdevice::PtySend(pty, a);
    }
  });
  // A failed assertion still waits for the device, which gives up at its next silent wait.
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } joined{device};
  base::Context ctx;
  const Param p{.tlp = kFlow, .type = "int16"};
  {
    Client plain({.serialPort = pty.Path(), .timeout = 2s});
    ASSERT_TRUE(plain.Connect(ctx));
    // Left over from before: an answer of this unit to this very request, flushed unread.
    const Bytes stale = Answer(1, 2, kOpRead, ReadAnswerData(kFlow, {0xE7, 0x03}));
    ASSERT_TRUE(testdevice::PtySend(pty, stale));
    while (pty.Pending() < stale.size()) std::this_thread::yield();
    auto got = plain.ReadParams(ctx, std::span(&p, 1));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->front().value, 5);
  }
  Client client({.serialPort = pty.Path(), .op = "ABC", .timeout = 2s});
  auto got = client.ReadParams(ctx, std::span(&p, 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("roc: CRC 0x", 0), 0u) << got.error().Message();
  EXPECT_FALSE(client.Connected());
  got = client.ReadParams(ctx, std::span(&p, 1));
  device.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->front().value, 6);
  EXPECT_EQ(opcodes, "180 17 180 17 180");
}

// Another unit that keeps answering on the line cannot hold a request past its time-out.
TEST(RocClient, ChatterOfAnotherUnitEndsAtTheTimeout) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client({.serialPort = pty.Path(), .timeout = 300ms});
  std::atomic<bool> stop{false};
  std::thread other([&] {
    if (!testdevice::PtyRequest(pty)) return;
    const Bytes chatter = Answer(3, 2, kOpRead, ReadAnswerData(kFlow, {1, 0}));
    const auto until = std::chrono::steady_clock::now() + 3s;  // ends a client that never gives up
    while (!stop && std::chrono::steady_clock::now() < until) {
      testdevice::PtySend(pty, chatter);
      std::this_thread::sleep_for(20ms);
    }
  });
  const Param p{.tlp = kFlow, .type = "int16"};
  const auto start = std::chrono::steady_clock::now();
  auto got = client.ReadParams(base::Context(), std::span(&p, 1));
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  other.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace tarveloquin::protocols::roc
