// The bus against real peers: pymodbus's TCP server, its RTU and ASCII servers on one side of a
// socat pseudo-terminal pair, and small in-process TCP servers for what a well-behaved server
// never does (late answers, garbage).
#include "support/peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "protocols/modbus/bus.hpp"
#include "protocols/modbus/fake_device.hpp"
#include "protocols/modbus/reactor.hpp"
#include "protocols/modbus/source.hpp"
#include "protocols/modbus/test_raw_server.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;
using testing::ReadRequest;
using testing::Send;

std::vector<std::uint16_t> Range(std::uint16_t from, int n, int step = 1) {
  std::vector<std::uint16_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>(from + i * step));
  return out;
}

// What every framing must do against the peer's unit 1.
void ExerciseUnit(Manager& manager, const LinkConfig& cfg) {
  std::vector<TrafficEvent> events;
  manager.SetTraffic([&events](const TrafficEvent& ev) { events.push_back(ev); });
  auto bus = manager.Acquire(cfg);
  ASSERT_TRUE(bus) << bus.error().msg;
  const base::Context ctx;
  const RequestOptions opts{.timeout = 3s, .retries = 1};

  ReadReply r = (*bus)->Read(ctx, 1, 3, 10, 5, opts);
  ASSERT_TRUE(r.Ok()) << r.error->msg;
  EXPECT_EQ(r.values, Range(1010, 5));
  EXPECT_GT(r.rtt, 0ns);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].status, "sent");
  EXPECT_EQ(events[0].link, cfg.Label());
  EXPECT_EQ(events[1].status, "ok");
  EXPECT_EQ(events[1].address, 10);
  EXPECT_EQ(events[1].quantity, 5);

  r = (*bus)->Read(ctx, 1, 4, 98, 2, opts);
  ASSERT_TRUE(r.Ok()) << r.error->msg;
  EXPECT_EQ(r.values, Range(2098, 2));
  r = (*bus)->Read(ctx, 1, 1, 0, 10, opts);
  ASSERT_TRUE(r.Ok()) << r.error->msg;
  EXPECT_EQ(r.values, (std::vector<std::uint16_t>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  r = (*bus)->Read(ctx, 1, 2, 1, 4, opts);
  ASSERT_TRUE(r.Ok()) << r.error->msg;
  EXPECT_EQ(r.values, (std::vector<std::uint16_t>{0, 1, 0, 1}));

  const std::uint16_t one[] = {4242};
  const std::uint16_t three[] = {7, 8, 9};
  ASSERT_TRUE((*bus)->WriteRegisters(ctx, 1, 20, one, opts).Ok());
  ASSERT_TRUE((*bus)->WriteRegisters(ctx, 1, 30, three, opts).Ok());
  ASSERT_TRUE((*bus)->WriteCoil(ctx, 1, 1, true, opts).Ok());
  r = (*bus)->Read(ctx, 1, 3, 20, 1, opts);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.values, (std::vector<std::uint16_t>{4242}));
  r = (*bus)->Read(ctx, 1, 3, 30, 3, opts);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.values, (std::vector<std::uint16_t>{7, 8, 9}));
  r = (*bus)->Read(ctx, 1, 1, 1, 1, opts);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.values, (std::vector<std::uint16_t>{1}));

  // Outside the peer's table: exception 02, answered once and not retried.
  const auto before = (*bus)->Stats();
  events.clear();
  r = (*bus)->Read(ctx, 1, 3, 200, 2, {.timeout = 3s, .retries = 3});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind, ErrorKind::kException);
  EXPECT_EQ(r.error->exception, 2);
  EXPECT_EQ(r.error->msg, "modbus exception 02 Illegal Data Address");
  const auto after = (*bus)->Stats();
  EXPECT_EQ(after.requests, before.requests + 1);
  EXPECT_EQ(after.exceptions, before.exceptions + 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].status, "exception");
  EXPECT_EQ(events[1].exception, 2);

  auto id = (*bus)->Identify(ctx, 1, {.timeout = 3s});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, "Peer Vendor");
  EXPECT_EQ(id->productCode, "PV-1");
  EXPECT_EQ(id->revision, "3.0");

  EXPECT_EQ((*bus)->State().first, BusState::kConnected);
  EXPECT_EQ((*bus)->Stats().errors, 0u);
  manager.SetTraffic(nullptr);
  manager.Release(*bus);
}

TEST(ModbusPeer, TcpAgainstPymodbus) {
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "tcp"});
  auto port = peer.ReadLine();
  ASSERT_TRUE(port) << peer.Stderr();
  Manager manager;
  ExerciseUnit(manager, {.protocol = "modbus-tcp", .host = "127.0.0.1", .port = std::stoi(*port)});
}

TEST(ModbusPeer, RtuAgainstPymodbusOverAPtyPair) {
  tarveloquin::testing::TempDir dir;
  tarveloquin::testing::PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Ready());
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "rtu", pty.B()});
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Stderr();
  Manager manager;
  ExerciseUnit(manager, {.protocol = "modbus-rtu", .serialPort = pty.A(), .baud = 9600});
}

TEST(ModbusPeer, AsciiAgainstPymodbusOverAPtyPair) {
  tarveloquin::testing::TempDir dir;
  tarveloquin::testing::PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Ready());
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "ascii", pty.B()});
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Stderr();
  Manager manager;
  ExerciseUnit(manager,
               {.protocol = "modbus-ascii", .serialPort = pty.A(), .baud = 9600, .parity = "N"});
}

TEST(ModbusPeer, UsersOfOneLinkNeverInterleave) {
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "tcp"});
  auto port = peer.ReadLine();
  ASSERT_TRUE(port) << peer.Stderr();
  Manager manager;
  const LinkConfig cfg{.protocol = "modbus-tcp", .host = "127.0.0.1", .port = std::stoi(*port)};
  auto worker = [&](int first) {
    auto bus = manager.Acquire(cfg);
    if (!bus) return std::string("acquire: ") + bus.error().msg;
    std::string failure;
    for (int i = 0; i < 40 && failure.empty(); ++i) {
      const int address = (first + i) % 90;
      ReadReply r = (*bus)->Read({}, 1, 3, address, 3, {.timeout = 3s});
      if (!r.Ok()) {
        failure = r.error->msg;
      } else if (r.values != Range(static_cast<std::uint16_t>(1000 + address), 3)) {
        failure = "wrong values at " + std::to_string(address);
      }
    }
    manager.Release(*bus);
    return failure;
  };
  std::vector<std::future<std::string>> users;
  for (int u = 0; u < 4; ++u) users.push_back(std::async(std::launch::async, worker, u * 20));
  for (auto& u : users) EXPECT_EQ(u.get(), "");
  EXPECT_TRUE(manager.Buses().empty());
}

TEST(ModbusPeer, RtuUnitThatNeverAnswersTimesOut) {
  tarveloquin::testing::TempDir dir;
  tarveloquin::testing::PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Ready());
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "rtu", pty.B()});
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Stderr();
  Manager manager;
  auto bus = manager.Acquire({.protocol = "modbus-rtu", .serialPort = pty.A()});
  ASSERT_TRUE(bus);
  ReadReply r = (*bus)->Read({}, 7, 3, 0, 1, {.timeout = 150ms, .retries = 1});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind, ErrorKind::kTimeout);
  EXPECT_EQ(r.error->msg, "no response within 150 ms");
  EXPECT_EQ((*bus)->Stats().timeouts, 2u);
  // The line stays open and the next request to a unit that answers goes through.
  r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = 3s});
  ASSERT_TRUE(r.Ok()) << r.error->msg;
  EXPECT_EQ(r.values, Range(1000, 1));
  EXPECT_EQ((*bus)->Stats().reconnects, 0u);
}

TEST(ModbusPeer, SerialOpenFailures) {
  tarveloquin::testing::TempDir dir;
  Manager manager;
  auto bus = manager.Acquire({.protocol = "modbus-rtu", .serialPort = (dir / "ttyX").string()});
  ASSERT_TRUE(bus);
  Reply r = (*bus)->Do({}, 1, *BuildRead(3, 0, 1), {});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind, ErrorKind::kPort);
  EXPECT_EQ(r.error->msg, "cannot open serial port " + (dir / "ttyX").string() + ": " +
                              (dir / "ttyX").string() + ": No such file or directory");
  EXPECT_EQ((*bus)->State().first, BusState::kError);

  auto odd =
      manager.Acquire({.protocol = "modbus-ascii", .serialPort = "/dev/ttyS0", .parity = "mark"});
  ASSERT_TRUE(odd);
  r = (*odd)->Do({}, 1, *BuildRead(3, 0, 1), {});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind, ErrorKind::kInvalid);
  EXPECT_EQ(r.error->msg, "unknown parity \"mark\" (use none, even or odd)");
}

// The late answer to `first`, then the answer to `second` (42), in one write.
void SendLateThenAnswer(int fd, const Bytes& first, const Bytes& second) {
  Bytes both = EncodeMBAP(static_cast<std::uint16_t>(first[0] << 8 | first[1]), 1,
                          Bytes{0x03, 0x02, 0xDE, 0xAD});
  Bytes ok = EncodeMBAP(static_cast<std::uint16_t>(second[0] << 8 | second[1]), 1,
                        Bytes{0x03, 0x02, 0x00, 0x2A});
  both.insert(both.end(), ok.begin(), ok.end());
  Send(fd, both);
}

TEST(ModbusPeer, LateAnswerIsDroppedByTransactionId) {
  std::promise<void> firstTimedOut;
  RawServer server([&](int c) {
    Bytes first = ReadRequest(c);  // not answered in time
    firstTimedOut.get_future().wait();
    Bytes second = ReadRequest(c);
    if (first.empty() || second.empty()) return;
    SendLateThenAnswer(c, first, second);
    ReadRequest(c);  // until the client goes away
  });
  Manager manager;
  auto bus =
      manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
  ASSERT_TRUE(bus);
  ReadReply r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = 100ms});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind, ErrorKind::kTimeout);
  EXPECT_EQ(r.error->msg, "no response within 100 ms");
  EXPECT_EQ(r.rtt, 0ns);
  firstTimedOut.set_value();
  r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = 5s});
  ASSERT_TRUE(r.Ok()) << r.error->msg;
  EXPECT_EQ(r.values, (std::vector<std::uint16_t>{42}));
  EXPECT_EQ((*bus)->Stats().reconnects, 0u);  // the connection was kept
  manager.Release(*bus);
}

// A reactor for reads in flight, and what a read begun on it gives.
class ReactorFixture {
 public:
  ReactorFixture() : reactor_(diag::LogFn{}) { EXPECT_TRUE(reactor_.Start(base::Context())); }
  Reactor& Get() { return reactor_; }

  // Begins a read of one holding register at 0 and waits for its reply.
  std::optional<Reply> Read(Bus& bus, const RequestOptions& opts) {
    std::promise<Reply> done;
    Begun begun = bus.Begin(reactor_, 1, *BuildRead(3, 0, 1), opts,
                            [&done](Reply reply) { done.set_value(std::move(reply)); });
    if (!begun.pending) return begun.reply;
    auto future = done.get_future();
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  Reactor reactor_;
};

// A read in flight on the reactor behaves as a waiting one: a late answer is dropped by its
// transaction id while the retry's answer is taken, an answer in pieces is joined, one cut short
// times out and closes the link; and it starts only on an open link.
TEST(ModbusPeer, ReadsOnTheReactorRetryDropLateAnswersAndJoinPieces) {
  ReactorFixture reactor;
  {
    SCOPED_TRACE("late answer, then the retry's");
    RawServer server([&](int c) {
      Bytes warmUp = ReadRequest(c);
      Send(c, EncodeMBAP(static_cast<std::uint16_t>(warmUp[0] << 8 | warmUp[1]), 1,
                         Bytes{0x03, 0x02, 0x00, 0x01}));
      Bytes first = ReadRequest(c);  // answered only after the retry came
      Bytes second = ReadRequest(c);
      if (first.empty() || second.empty()) return;
      SendLateThenAnswer(c, first, second);
      ReadRequest(c);  // until the client goes away
    });
    Manager manager;
    auto bus =
        manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
    ASSERT_TRUE(bus);
    // Closed: nothing starts, the caller waits in Do instead.
    Begun closed = (*bus)->Begin(reactor.Get(), 1, *BuildRead(3, 0, 1), {}, [](Reply) {});
    EXPECT_FALSE(closed.pending);
    EXPECT_FALSE(closed.reply);
    ASSERT_TRUE((*bus)->Read({}, 1, 3, 0, 1, {.timeout = 5s}).Ok());  // opens the link
    auto reply = reactor.Read(**bus, {.timeout = 100ms, .retries = 1});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->Ok()) << (reply->error ? reply->error->msg : "again");
    ReadReply r = ReadOf(3, 1, std::move(*reply));
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{42}));
    const BusStats stats = (*bus)->Stats();
    EXPECT_EQ(stats.requests, 3u);
    EXPECT_EQ(stats.timeouts, 1u);
    EXPECT_EQ(stats.reconnects, 0u);
    manager.Release(*bus);
  }
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the 11-byte answer sent, one write each
    bool ok;
  };
  for (const Case& c : {Case{"byte by byte", 11, true}, Case{"body cut short", 9, false}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> finished;
    RawServer server([&](int fd) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (int i = 0; i < 2; ++i) {
        Bytes req = ReadRequest(fd);
        if (req.empty()) return;
        const Bytes answer = EncodeMBAP(static_cast<std::uint16_t>(req[0] << 8 | req[1]), 1,
                                        Bytes{0x03, 0x02, 0x00, 0x2A});
        for (std::size_t k = 0; k < (i == 0 ? answer.size() : c.sent); ++k) {
          Send(fd, Bytes{answer[k]});
          std::this_thread::sleep_for(1ms);
        }
      }
      finished.get_future().wait();
    });
    Manager manager;
    auto bus =
        manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
    ASSERT_TRUE(bus);
    ASSERT_TRUE((*bus)->Read({}, 1, 3, 0, 1, {.timeout = 5s}).Ok());
    auto reply = reactor.Read(**bus, {.timeout = c.ok ? 5s : 300ms});
    ASSERT_TRUE(reply);
    if (c.ok) {
      ASSERT_TRUE(reply->Ok()) << reply->error->msg;
      EXPECT_EQ((*bus)->State().first, BusState::kConnected);
    } else {
      ASSERT_TRUE(reply->error);
      EXPECT_EQ(reply->error->kind, ErrorKind::kTimeout);
      EXPECT_EQ(reply->error->msg, "no response within 300 ms");
      EXPECT_EQ((*bus)->State().first, BusState::kDisconnected);
    }
    finished.set_value();
    manager.Release(*bus);
  }
}

// Begun from a round's task, a read on a closed link opens it there and then goes in flight: only
// the connect waits on that task, the answer comes on the reactor.
TEST(ModbusPeer, ReadBegunOnAClosedLinkConnectsFirst) {
  ReactorFixture reactor;
  RawServer server([&](int c) {
    Bytes req = ReadRequest(c);
    if (req.empty()) return;
    Send(c, EncodeMBAP(static_cast<std::uint16_t>(req[0] << 8 | req[1]), 1,
                       Bytes{0x03, 0x02, 0x00, 0x2A}));
    ReadRequest(c);  // until the client goes away
  });
  Manager manager;
  auto bus =
      manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
  ASSERT_TRUE(bus);
  const base::Context ctx;
  std::promise<Reply> done;
  Begun begun = (*bus)->Begin(
      reactor.Get(), 1, *BuildRead(3, 0, 1), {.timeout = 5s},
      [&done](Reply reply) { done.set_value(std::move(reply)); }, &ctx);
  ASSERT_TRUE(begun.pending);
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  Reply reply = future.get();
  ASSERT_TRUE(reply.Ok()) << (reply.error ? reply.error->msg : "again");
  EXPECT_EQ(ReadOf(3, 1, std::move(reply)).values, (std::vector<std::uint16_t>{42}));
  EXPECT_EQ((*bus)->State().first, BusState::kConnected);
  manager.Release(*bus);
}

// A write made by waiting (Do) while a read is in flight on the reactor goes out only after the
// read's answer, and before any read begun after that answer; and a reactor that stops leaves no
// read holding the bus.
TEST(ModbusPeer, RequestsThatWaitNeverInterleaveWithOneInFlight) {
  std::atomic<bool> interleaved{false};
  std::promise<void> stopped;
  std::promise<void> writeWaits;
  std::promise<void> roundWentOn;
  RawServer server([&](int c) {
    for (int i = 0; i < 2; ++i) {
      Bytes req = ReadRequest(c);
      if (req.empty()) return;
      if (i == 1) {
        // The read in flight: anything else arriving before its answer is an interleaving.
        // Answered once the write waits behind it (bounded, so a failed case still ends).
        writeWaits.get_future().wait_for(30s);
        std::uint8_t b = 0;
        if (::recv(c, &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0) interleaved = true;
      }
      Send(c, EncodeMBAP(static_cast<std::uint16_t>(req[0] << 8 | req[1]), 1,
                         Bytes{0x03, 0x02, 0x00, 0x07}));
    }
    // The write's request (one register: function 6), answered with its echo once the round
    // has tried its next read, so the write is still under way when it does.
    Bytes write = ReadRequest(c);
    if (write.empty()) return;
    roundWentOn.get_future().wait_for(30s);
    Send(c, EncodeMBAP(static_cast<std::uint16_t>(write[0] << 8 | write[1]), 1,
                       Bytes(write.begin() + 7, write.end())));
    // A read left unanswered; the reactor stops under it.
    Bytes unanswered = ReadRequest(c);
    // Bounded, so a test that failed before the stop still ends.
    stopped.get_future().wait_for(30s);
    Bytes last = ReadRequest(c);
    if (last.empty()) return;
    Send(c, EncodeMBAP(static_cast<std::uint16_t>(last[0] << 8 | last[1]), 1,
                       Bytes{0x03, 0x02, 0x00, 0x09}));
    ReadRequest(c);
  });
  Manager manager;
  auto bus =
      manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
  ASSERT_TRUE(bus);
  ASSERT_TRUE((*bus)->Read({}, 1, 3, 0, 1, {.timeout = 5s}).Ok());
  {
    ReactorFixture reactor;
    std::promise<Reply> done;
    std::optional<bool> nextWentAhead;
    Begun begun =
        (*bus)->Begin(reactor.Get(), 1, *BuildRead(3, 0, 1), {.timeout = 5s}, [&](Reply reply) {
          // As a round goes on from an answer: its next read waits behind the write.
          Begun next =
              (*bus)->Begin(reactor.Get(), 1, *BuildRead(3, 0, 1), {.timeout = 5s}, [](Reply) {});
          nextWentAhead = next.pending;
          roundWentOn.set_value();
          done.set_value(std::move(reply));
        });
    ASSERT_TRUE(begun.pending);
    const std::array<std::uint16_t, 1> value{5};
    auto writing = std::async(std::launch::async, [&] {
      return (*bus)->WriteRegisters({}, 1, 10, value, {.timeout = 5s});
    });
    EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return (*bus)->Waiting() == 1; }, 30s));
    writeWaits.set_value();
    WriteReply w = writing.get();
    EXPECT_TRUE(w.Ok()) << w.error->msg;
    EXPECT_TRUE(done.get_future().get().Ok());
    EXPECT_FALSE(interleaved);
    EXPECT_EQ(nextWentAhead, std::optional<bool>(false));

    Begun left = (*bus)->Begin(reactor.Get(), 1, *BuildRead(3, 0, 1), {.timeout = 5s},
                               [](Reply) { ADD_FAILURE() << "answered after the stop"; });
    ASSERT_TRUE(left.pending);
    reactor.Get().Stop();
    (*bus)->Forget(reactor.Get());
  }
  stopped.set_value();
  // The stop released the bus: a read by waiting goes out and drops the late answer, if any.
  ReadReply r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = 5s});
  ASSERT_TRUE(r.Ok()) << r.error->msg;
  EXPECT_EQ(r.values, (std::vector<std::uint16_t>{9}));
  manager.Release(*bus);
}

// A device over TCP whose read of a silent server times out five times within one round.
project::Device TcpPeerDevice(std::string id, int port, int unit) {
  project::Device d = testing::TcpDevice(std::move(id), port, unit);
  d.limits.timeoutMs = 150;
  d.limits.retries = 5;
  d.limits.reconnectIntervalMs = 100;
  d.limits.maxBackoffMs = 200;
  return d;
}

// A read on the reactor whose time-outs close the link (five in a row) goes on by waiting, with
// the attempts it has left: a block gets 1 + retries attempts, not a new set after the reconnect.
// Its time-outs are reported with the read's function.
TEST(ModbusPeer, ReadOnTheReactorKeepsItsAttemptsAcrossAReconnect) {
  std::atomic<bool> answered{false};
  RawServer server(
      [&](int c) {
        // The first request of all is answered (the link is then open for the reactor); the
        // rest are left unanswered.
        for (Bytes req = ReadRequest(c); !req.empty(); req = ReadRequest(c)) {
          if (answered.exchange(true)) continue;
          Send(c, EncodeMBAP(static_cast<std::uint16_t>(req[0] << 8 | req[1]), 1,
                             Bytes{0x03, 0x02, 0x00, 0x01}));
        }
      },
      3);
  project::Project project;
  // A second device over TCP, so the source reads through its reactor; nothing listens there.
  project.devices = {TcpPeerDevice("slow", server.Port(), 1),
                     TcpPeerDevice("gone", tarveloquin::testing::FreePort(), 2)};
  project::Tag tag;
  tag.tagId = "slow-h0";
  tag.name = tag.tagId;
  tag.enabled = true;
  tag.source = {.deviceId = "slow", .registerType = "holding", .address = 0, .quantity = 1};
  tag.dataType = "uint16";
  tag.pollIntervalMs = 100;
  project::Tag other = tag;
  other.tagId = other.name = "gone-h0";
  other.source.deviceId = "gone";
  project.tags = {tag, other};

  std::mutex mu;
  int sent = 0;
  std::optional<int> sentAtTimeout;
  std::vector<int> timeoutFunctions;
  Manager manager;
  manager.SetTraffic([&](const TrafficEvent& ev) {
    if (ev.unit != 1) return;
    std::lock_guard lock(mu);
    if (ev.tx) ++sent;
    if (ev.status == "timeout") timeoutFunctions.push_back(ev.function);
  });
  auto source = NewSource(manager, project, [](std::string_view, std::string_view) {});
  std::optional<int> sentAtGood;
  source->Start({}, [&](tags::Value v) {
    if (v.tagId != "slow-h0") return;
    std::lock_guard lock(mu);
    if (v.quality == tags::kGood && !sentAtGood) sentAtGood = sent;
    if (v.quality == tags::kTimeout && !sentAtTimeout) sentAtTimeout = sent;
  });
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return sentAtTimeout.has_value();
  }));
  source->Close();
  manager.SetTraffic(nullptr);
  std::lock_guard lock(mu);
  ASSERT_TRUE(sentAtGood);
  // After the answered read, the six attempts of the next round's read.
  EXPECT_EQ(*sentAtTimeout - *sentAtGood, 6);
  ASSERT_FALSE(timeoutFunctions.empty());
  EXPECT_EQ(timeoutFunctions.front(), 3);
}

// Answers every read request with the value 1 until the client goes away.
void AnswerEveryRead(int c) {
  for (Bytes req = ReadRequest(c); !req.empty(); req = ReadRequest(c)) {
    Send(c, EncodeMBAP(static_cast<std::uint16_t>(req[0] << 8 | req[1]), 1,
                       Bytes{0x03, 0x02, 0x00, 0x01}));
  }
}

// A value path that throws while the reactor applies an answer stops that device's rounds, as on
// the pool; the other device's reads on the same reactor go on.
TEST(ModbusPeer, AnswerThatThrowsOnTheReactorStopsOnlyItsDevice) {
  RawServer first(AnswerEveryRead);
  RawServer second(AnswerEveryRead);
  project::Project project;
  project.devices = {TcpPeerDevice("a", first.Port(), 1), TcpPeerDevice("b", second.Port(), 1)};
  for (const char* id : {"a", "b"}) {
    project::Tag tag;
    tag.tagId = tag.name = std::string(id) + "-h0";
    tag.enabled = true;
    tag.source = {.deviceId = id, .registerType = "holding", .address = 0, .quantity = 1};
    tag.dataType = "uint16";
    tag.pollIntervalMs = 50;
    project.tags.push_back(tag);
  }
  std::mutex mu;
  std::map<std::string, int> good;
  std::optional<int> goodOfBAtCrash;
  std::vector<std::string> logs;
  Manager manager;
  auto source = NewSource(manager, project, [&](std::string_view level, std::string_view msg) {
    std::lock_guard lock(mu);
    logs.push_back(std::string(level) + " " + std::string(msg));
  });
  source->Start({}, [&](tags::Value v) {
    std::lock_guard lock(mu);
    if (v.quality != tags::kGood) return;
    // The first read opens the link by waiting; the second is answered on the reactor.
    if (++good[v.tagId] == 2 && v.tagId == "a-h0") {
      goodOfBAtCrash = good["b-h0"];
      throw std::runtime_error("boom");
    }
  });
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return goodOfBAtCrash && good["b-h0"] >= *goodOfBAtCrash + 3;
  }));
  auto status = source->Status();
  source->Close();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].state, "error");
  EXPECT_EQ(status[0].lastError, "boom");
  std::lock_guard lock(mu);
  EXPECT_EQ(good["a-h0"], 2);
  EXPECT_EQ(std::ranges::count(logs, "error device a: poller crashed: boom"), 1);
}

// An answer that comes in pieces: whole, it is taken and the connection kept; cut short, the read
// times out in the middle of a frame and the connection closes, since the stream is out of step.
TEST(ModbusPeer, AnswerInPiecesIsJoinedOrCutShortClosesTheLink) {
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the 11-byte answer sent, one write each
    bool ok;
  };
  for (const Case& c : {Case{"byte by byte", 11, true}, Case{"header cut short", 5, false},
                        Case{"body cut short", 9, false}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> finished;
    RawServer server([&](int fd) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Bytes req = ReadRequest(fd);
      if (req.empty()) return;
      const Bytes answer = EncodeMBAP(static_cast<std::uint16_t>(req[0] << 8 | req[1]), 1,
                                      Bytes{0x03, 0x02, 0x00, 0x2A});
      for (std::size_t i = 0; i < c.sent; ++i) Send(fd, Bytes{answer[i]});
      finished.get_future().wait();
    });
    Manager manager;
    auto bus =
        manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
    ASSERT_TRUE(bus);
    ReadReply r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = c.ok ? 5s : 200ms});
    if (c.ok) {
      ASSERT_TRUE(r.Ok()) << r.error->msg;
      EXPECT_EQ(r.values, (std::vector<std::uint16_t>{42}));
      EXPECT_EQ((*bus)->State().first, BusState::kConnected);
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.error->kind, ErrorKind::kTimeout);
      EXPECT_EQ((*bus)->State().first, BusState::kDisconnected);
    }
    finished.set_value();
    manager.Release(*bus);
  }
}

// Bytes that come after the answer in the same write (a second copy of it, the start of another
// frame) wait for the next exchange and are never taken for its answer: a whole frame is dropped
// by its transaction id, and a frame's start that is never finished goes with the connection,
// whether the next answer times out or the device hangs up (a hang-up seen before the next read
// sends it on a new connection); the connection after it starts clean.
TEST(ModbusPeer, BytesAfterAnAnswerAreNeverTakenForTheNextAnswer) {
  enum class Then { kAnswer, kSilence, kHangUp };
  struct Case {
    const char* name;
    Bytes firstPdu;  // the answer to the first read
    bool copy;       // a second copy of that answer follows it
    Bytes stray;     // then these bytes
    Then then;       // what the first connection does with the second read
  };
  const Bytes value42{0x03, 0x02, 0x00, 0x2A};
  const Bytes refused{0x83, 0x02};
  const Bytes frameStart{0x00, 0x07, 0x00};
  for (const Case& c :
       {Case{"a second copy of the answer", value42, true, {}, Then::kAnswer},
        Case{"a second copy of an exception", refused, true, {}, Then::kAnswer},
        Case{"a frame's start, then silence", value42, false, frameStart, Then::kSilence},
        Case{"a frame's start, then a hang-up", value42, false, frameStart, Then::kHangUp}}) {
    SCOPED_TRACE(c.name);
    const auto tidOf = [](const Bytes& req) {
      return static_cast<std::uint16_t>(req[0] << 8 | req[1]);
    };
    const auto answer = [&](int fd, std::uint16_t value) {
      Bytes req = ReadRequest(fd);
      if (req.empty()) return false;
      Send(fd, EncodeMBAP(tidOf(req), 1,
                          Bytes{0x03, 0x02, static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value & 0xFF)}));
      return true;
    };
    std::atomic<int> connection = 0;
    RawServer server(
        [&](int fd) {
          if (connection++ > 0) {
            answer(fd, 44);
            ReadRequest(fd);  // until the client goes away
            return;
          }
          Bytes req = ReadRequest(fd);
          if (req.empty()) return;
          Bytes out = EncodeMBAP(tidOf(req), 1, c.firstPdu);
          if (c.copy) {
            const Bytes again = EncodeMBAP(tidOf(req), 1, c.firstPdu);
            out.insert(out.end(), again.begin(), again.end());
          }
          out.insert(out.end(), c.stray.begin(), c.stray.end());
          Send(fd, out);
          if (c.then == Then::kHangUp) return;
          if (c.then == Then::kAnswer) {
            if (!answer(fd, 43)) return;
            answer(fd, 44);
          } else if (ReadRequest(fd).empty()) {  // the second read, never answered
            return;
          }
          ReadRequest(fd);  // until the client goes away
        },
        2);
    Manager manager;
    auto bus =
        manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
    ASSERT_TRUE(bus);
    ReadReply r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = 5s});
    if (c.firstPdu == refused) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.error->kind, ErrorKind::kException);
    } else {
      ASSERT_TRUE(r.Ok()) << r.error->msg;
      EXPECT_EQ(r.values, (std::vector<std::uint16_t>{42}));
    }
    r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = c.then == Then::kSilence ? 300ms : 5s});
    if (c.then == Then::kHangUp && r.Ok()) {
      // The device's hang-up came before the read: it went out on a new connection.
      EXPECT_EQ(r.values, (std::vector<std::uint16_t>{44}));
      EXPECT_EQ(connection, 2);
      manager.Release(*bus);
      continue;
    }
    if (c.then == Then::kAnswer) {
      ASSERT_TRUE(r.Ok()) << r.error->msg;
      EXPECT_EQ(r.values, (std::vector<std::uint16_t>{43}));
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.error->kind == ErrorKind::kTimeout, c.then == Then::kSilence) << r.error->msg;
      EXPECT_EQ((*bus)->State().first, BusState::kDisconnected);
    }
    r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = 5s});
    ASSERT_TRUE(r.Ok()) << r.error->msg;
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{44}));
    EXPECT_EQ(connection, c.then == Then::kAnswer ? 1 : 2);
    manager.Release(*bus);
  }
}

TEST(ModbusPeer, GarbageClosesTheConnection) {
  RawServer server([](int c) {
    ReadRequest(c);
    Send(c, Bytes{0x00, 0x01, 0x00, 0x07, 0x00, 0x03, 0x01, 0x03, 0x00});  // protocol id 7
    ReadRequest(c);
  });
  Manager manager;
  auto bus =
      manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
  ASSERT_TRUE(bus);
  ReadReply r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = 5s, .retries = 2});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind, ErrorKind::kInvalid);
  EXPECT_EQ(r.error->msg, "received data that is not a valid Modbus TCP frame");
  EXPECT_EQ((*bus)->State(),
            std::make_pair(BusState::kDisconnected,
                           std::string("received data that is not a valid Modbus TCP frame")));
  EXPECT_EQ((*bus)->Stats().requests, 1u);
  manager.Release(*bus);
}

TEST(ModbusPeer, CancelWakesAWaitingExchange) {
  std::promise<void> done;
  RawServer server([&](int c) {
    ReadRequest(c);
    done.get_future().wait();
  });
  Manager manager;
  auto bus =
      manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = server.Port()});
  ASSERT_TRUE(bus);
  base::CancelSource cancel;
  std::vector<TrafficEvent> events;
  manager.SetTraffic([&](const TrafficEvent& ev) { events.push_back(ev); });
  auto pending = std::async(
      std::launch::async, [&] { return (*bus)->Read(cancel.Get(), 1, 3, 0, 1, {.timeout = 60s}); });
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return (*bus)->Stats().requests == 1; }));
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  ReadReply r = pending.get();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind, ErrorKind::kClosed);
  EXPECT_EQ(r.error->msg, "cancelled");
  EXPECT_EQ((*bus)->Stats().errors, 0u);
  done.set_value();
  manager.Release(*bus);
}

TEST(ModbusPeer, RefusedDial) {
  int port;
  {
    RawServer gone([](int) {});
    port = gone.Port();
    // Connect once so the server thread ends.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
  }
  // By waiting, and begun for the reactor from a round's task (which connects first): the same.
  ReactorFixture reactor;
  for (const bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "begun" : "by waiting");
    Manager manager;
    auto bus = manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = port});
    ASSERT_TRUE(bus);
    Reply r;
    if (begun) {
      const base::Context ctx;
      Begun b = (*bus)->Begin(
          reactor.Get(), 1, *BuildRead(3, 0, 1), {}, [](Reply) {}, &ctx);
      ASSERT_FALSE(b.pending);
      ASSERT_TRUE(b.reply);
      r = std::move(*b.reply);
    } else {
      r = (*bus)->Do({}, 1, *BuildRead(3, 0, 1), {});
    }
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.error->kind, ErrorKind::kRefused);
    EXPECT_EQ(r.error->msg, "connection refused: nothing is listening on that port");
    EXPECT_EQ((*bus)->State(),
              std::make_pair(BusState::kError,
                             std::string("connection refused: nothing is listening on that port")));
    EXPECT_EQ((*bus)->RetryIn() > 1s, true);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus
