#include "protocols/modbus/bus.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;

// What the fake link does on one exchange.
struct Step {
  Result<Bytes> reply;     // the response PDU, or the error the link gives
  base::Duration delay{};  // fake time the answer takes
  bool closes = false;     // the error also closes the link
};

Step Answer(Bytes pdu, base::Duration delay = 5ms) { return {std::move(pdu), delay}; }
Step Fails(ErrorKind kind, std::string msg, base::Duration delay = 0ms, bool closes = false) {
  return {std::unexpected(Error{kind, 0, std::move(msg)}), delay, closes};
}

// The shared script and record of every fake link a manager makes.
struct Wire {
  std::mutex mu;
  std::deque<Status> opens;  // results of the next opens; success when empty
  std::deque<Step> steps;    // results of the next exchanges; a time-out when empty
  int openCalls = 0;
  int closeCalls = 0;
  int linksMade = 0;
  std::vector<base::Instant> starts;  // when each exchange began
  std::vector<std::uint8_t> units;
};

class FakeLink final : public Link {
 public:
  FakeLink(Wire& wire, base::FakeClock& clock) : wire_(wire), clock_(clock) {}
  void Close() override {
    std::lock_guard lock(wire_.mu);
    ++wire_.closeCalls;
    open_ = false;
  }
  bool IsOpen() const override { return open_; }
  Status Open(const base::Context&) override {
    std::lock_guard lock(wire_.mu);
    ++wire_.openCalls;
    Status st;
    if (!wire_.opens.empty()) {
      st = wire_.opens.front();
      wire_.opens.pop_front();
    }
    open_ = st.has_value();
    return st;
  }
  Result<Bytes> Exchange(const base::Context&, std::uint8_t unit, ByteView pdu, base::Duration,
                         const FrameFn& onFrame) override {
    Step step = Fails(ErrorKind::kTimeout, "no response within 1000 ms");
    {
      std::lock_guard lock(wire_.mu);
      wire_.starts.push_back(clock_.Steady());
      wire_.units.push_back(unit);
      if (!wire_.steps.empty()) {
        step = std::move(wire_.steps.front());
        wire_.steps.pop_front();
      }
    }
    ++tid_;
    Bytes sent = EncodeMBAP(tid_, unit, pdu);
    if (onFrame) onFrame(Frame{true, sent, tid_, unit, pdu});
    clock_.Advance(step.delay);
    if (!step.reply) {
      if (step.closes) open_ = false;
      return step.reply;
    }
    Bytes got = EncodeMBAP(tid_, unit, *step.reply);
    if (onFrame) {
      onFrame(Frame{false, got, tid_, unit, ByteView(got).subspan(kMbapHeaderSize)});
    }
    return step.reply;
  }

 private:
  Wire& wire_;
  base::FakeClock& clock_;
  bool open_ = false;
  std::uint16_t tid_ = 0;
};

class BusTest : public ::testing::Test {
 protected:
  BusTest()
      : manager_(clock_, [this](const LinkConfig&) {
          std::lock_guard lock(wire_.mu);
          ++wire_.linksMade;
          return std::make_unique<FakeLink>(wire_, clock_);
        }) {
    manager_.SetTraffic([this](const TrafficEvent& ev) { events_.push_back(ev); });
  }

  std::shared_ptr<Bus> Get(LinkConfig cfg = {
                               .protocol = "modbus-tcp", .host = "plc", .port = 502}) {
    auto bus = manager_.Acquire(cfg);
    EXPECT_TRUE(bus) << bus.error().msg;
    return *bus;
  }

  Reply ReadOnce(Bus& bus, RequestOptions opts = {.timeout = 1s}, std::uint8_t unit = 1,
                 const base::Context& ctx = base::Context()) {
    return bus.Do(ctx, unit, *BuildRead(3, 100, 2), opts);
  }

  base::FakeClock clock_;
  Wire wire_;
  Manager manager_;
  std::vector<TrafficEvent> events_;  // written only on the requesting task
};

TEST_F(BusTest, BacksOffAfterFailedOpensAndCountsTheReconnection) {
  auto bus = Get();
  const Error refused{ErrorKind::kRefused, 0,
                      "connection refused: nothing is listening on that port"};
  for (int i = 0; i < 7; ++i) wire_.opens.push_back(std::unexpected(refused));

  const base::Duration want[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (base::Duration delay : want) {
    SCOPED_TRACE(base::FormatDuration(delay));
    const int opens = wire_.openCalls;
    Reply r = ReadOnce(*bus);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.error->kind, ErrorKind::kRefused);  // the open error as it is
    EXPECT_EQ(wire_.openCalls, opens + 1);
    EXPECT_EQ(bus->State().first, BusState::kError);
    EXPECT_EQ(bus->RetryIn(), delay);

    // While the delay runs nothing touches the link.
    clock_.Advance(delay - 100ms);
    r = ReadOnce(*bus);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.error->kind, ErrorKind::kClosed);
    EXPECT_EQ(r.error->msg, "link is down, next connection attempt in 0.1 s: " + refused.msg);
    EXPECT_EQ(wire_.openCalls, opens + 1);
    clock_.Advance(100ms);
  }
  EXPECT_EQ(bus->Stats().requests, 0u);
  EXPECT_EQ(bus->Stats().errors, 0u);  // failed opens are no request errors

  wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}));
  Reply r = ReadOnce(*bus);
  ASSERT_TRUE(r.Ok()) << r.error->msg;
  EXPECT_EQ(bus->State(), std::make_pair(BusState::kConnected, std::string()));
  EXPECT_EQ(bus->Stats().reconnects, 1u);
  EXPECT_EQ(bus->RetryIn(), 0s);

  // The next failure after a success starts from the reconnect interval again.
  wire_.steps.push_back(Fails(ErrorKind::kClosed, "connection closed by the device", 0ms, true));
  wire_.opens.push_back(std::unexpected(refused));
  EXPECT_FALSE(ReadOnce(*bus).Ok());
  EXPECT_EQ(bus->State(), std::make_pair(BusState::kDisconnected,
                                         std::string("connection closed by the device")));
  EXPECT_FALSE(ReadOnce(*bus).Ok());  // reopens at once, fails
  EXPECT_EQ(bus->RetryIn(), 2s);
}

TEST_F(BusTest, SetBackoffReplacesOnlyPositiveValues) {
  auto bus = Get();
  bus->SetBackoff(0s, 5s);
  const Error down{ErrorKind::kTimeout, 0, "connection timed out"};
  for (base::Duration delay : {2s, 4s, 5s, 5s}) {
    wire_.opens.push_back(std::unexpected(down));
    EXPECT_FALSE(ReadOnce(*bus).Ok());
    EXPECT_EQ(bus->RetryIn(), delay);
    clock_.Advance(delay);
  }
}

TEST_F(BusTest, RetriesTimeoutsAndCrcErrorsOnly) {
  struct Case {
    std::string name;
    int retries;
    std::vector<Step> steps;
    int attempts;
    std::string status;  // "" when it ends in an answer
    ErrorKind kind;
    std::string message;
    base::Duration rtt;
    BusStats stats;
  };
  const Case cases[] = {
      {"never answers",
       2,
       {},
       3,
       "timeout",
       ErrorKind::kTimeout,
       "no response within 1000 ms",
       0ms,
       {.requests = 3, .timeouts = 3}},
      {"negative retries make one attempt",
       -4,
       {},
       1,
       "timeout",
       ErrorKind::kTimeout,
       "no response within 1000 ms",
       0ms,
       {.requests = 1, .timeouts = 1}},
      {"crc then answer",
       2,
       {Fails(ErrorKind::kCrc, "CRC error in response frame", 3ms),
        Answer({0x03, 0x04, 0, 1, 0, 2})},
       2,
       "",
       {},
       "",
       5ms,
       {.requests = 2, .success = 1, .errors = 1}},
      {"exception is an answer, not retried",
       3,
       {Answer({0x83, 0x02}, 7ms)},
       1,
       "exception",
       ErrorKind::kException,
       "modbus exception 02 Illegal Data Address",
       7ms,
       {.requests = 1, .exceptions = 1}},
      {"other errors end the transaction",
       3,
       {Fails(ErrorKind::kInvalid, "received data that is not a valid Modbus TCP frame", 4ms,
              true)},
       1,
       "error",
       ErrorKind::kInvalid,
       "received data that is not a valid Modbus TCP frame",
       4ms,
       {.requests = 1, .errors = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkConfig cfg{.protocol = "modbus-tcp", .host = "plc-" + c.name, .port = 502};
    auto bus = Get(cfg);
    events_.clear();
    for (const auto& s : c.steps) wire_.steps.push_back(s);
    Reply r = ReadOnce(*bus, {.timeout = 0ms, .retries = c.retries});
    if (c.message.empty()) {
      ASSERT_TRUE(r.Ok()) << r.error->msg;
      EXPECT_EQ(base::HexSpaced(r.pdu), "03 04 00 01 00 02");
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.error->kind, c.kind);
      EXPECT_EQ(r.error->msg, c.message);
    }
    EXPECT_EQ(r.rtt, c.rtt);
    BusStats s = bus->Stats();
    EXPECT_EQ(s.requests, c.stats.requests);
    EXPECT_EQ(s.success, c.stats.success);
    EXPECT_EQ(s.timeouts, c.stats.timeouts);
    EXPECT_EQ(s.exceptions, c.stats.exceptions);
    EXPECT_EQ(s.errors, c.stats.errors);
    int sent = 0, failures = 0;
    for (const auto& ev : events_) {
      if (ev.status == "sent") ++sent;
      if (ev.status == "timeout" || ev.status == "error") ++failures;
    }
    EXPECT_EQ(sent, c.attempts);
    if (c.status == "timeout" || c.status == "error") {
      EXPECT_EQ(failures, c.kind == ErrorKind::kTimeout ? c.attempts : 1);
      EXPECT_EQ(events_.back().status, c.status);
      EXPECT_EQ(events_.back().note, c.message);
    }
    if (c.status == "exception") {
      EXPECT_EQ(events_.back().status, "exception");
      EXPECT_EQ(events_.back().exception, 2);
      EXPECT_EQ(s.avgRtt, 7ms);
    }
    manager_.Release(bus);
  }
}

TEST_F(BusTest, TrafficEventsDescribeEachFrameAndFailure) {
  auto bus = manager_.Acquire({.protocol = "modbus-tcp", .host = "10.0.0.9", .port = 1502});
  ASSERT_TRUE(bus);
  wire_.steps.push_back(Fails(ErrorKind::kTimeout, "no response within 250 ms", 250ms));
  wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}, 12ms));
  Reply r = ReadOnce(**bus, {.timeout = 250ms, .retries = 1}, 9);
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(events_.size(), 4u);
  const auto& sent = events_[0];
  EXPECT_EQ(sent.link, "10.0.0.9:1502");
  EXPECT_TRUE(sent.tx);
  EXPECT_EQ(sent.status, "sent");
  EXPECT_EQ(sent.transactionId, 1);
  EXPECT_EQ(sent.unit, 9);
  EXPECT_EQ(sent.function, 3);
  EXPECT_EQ(sent.address, 100);
  EXPECT_EQ(sent.quantity, 2);
  EXPECT_EQ(base::HexSpaced(sent.raw), "00 01 00 00 00 06 09 03 00 64 00 02");
  EXPECT_EQ(sent.rtt, 0ms);
  const auto& failed = events_[1];
  EXPECT_FALSE(failed.tx);
  EXPECT_EQ(failed.status, "timeout");
  EXPECT_EQ(failed.transactionId, -1);
  EXPECT_EQ(failed.function, 3);
  EXPECT_EQ(failed.address, 100);
  EXPECT_TRUE(failed.raw.empty());
  EXPECT_EQ(failed.rtt, 250ms);
  EXPECT_EQ(failed.note, "no response within 250 ms");
  const auto& ok = events_[3];
  EXPECT_FALSE(ok.tx);
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.transactionId, 2);
  EXPECT_EQ(ok.rtt, 12ms);
  EXPECT_EQ(ok.quantity, 2);
  EXPECT_EQ(ok.time, clock_.Now());

  // A write: no address or quantity; without a hook nothing is reported.
  events_.clear();
  wire_.steps.push_back(Answer({0x06, 0x00, 0x0A, 0x00, 0x07}));
  const std::uint16_t seven[] = {7};
  EXPECT_TRUE((*bus)->WriteRegisters({}, 9, 10, seven, {}).Ok());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].address, -1);
  EXPECT_EQ(events_[0].quantity, 0);
  EXPECT_EQ(events_[0].function, 6);
  manager_.SetTraffic(nullptr);
  wire_.steps.push_back(Answer({0x06, 0x00, 0x0A, 0x00, 0x07}));
  EXPECT_TRUE((*bus)->WriteRegisters({}, 9, 10, seven, {}).Ok());
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(BusTest, FiveConsecutiveTimeoutsCloseATcpLink) {
  auto tcp = Get();
  // Four time-outs, an answer, four time-outs: the count starts again after the answer.
  EXPECT_FALSE(ReadOnce(*tcp, {.retries = 3}).Ok());
  wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}));
  EXPECT_TRUE(ReadOnce(*tcp).Ok());
  EXPECT_FALSE(ReadOnce(*tcp, {.retries = 3}).Ok());
  EXPECT_EQ(tcp->State().first, BusState::kConnected);
  EXPECT_EQ(wire_.closeCalls, 0);
  // The fifth in a row closes the connection; the next request dials again at once.
  EXPECT_FALSE(ReadOnce(*tcp).Ok());
  EXPECT_EQ(tcp->State().first, BusState::kDisconnected);
  EXPECT_EQ(wire_.closeCalls, 1);
  EXPECT_EQ(wire_.openCalls, 1);
  wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}));
  EXPECT_TRUE(ReadOnce(*tcp).Ok());
  EXPECT_EQ(wire_.openCalls, 2);
  EXPECT_EQ(wire_.linksMade, 1);  // the link object is kept across reconnections
  // A time-out in the middle of a frame leaves the stream out of step: the link closes at once.
  wire_.steps.push_back(Fails(ErrorKind::kTimeout, "no response within 1000 ms", 0ms, true));
  EXPECT_FALSE(ReadOnce(*tcp).Ok());
  EXPECT_EQ(tcp->State().first, BusState::kDisconnected);

  // A serial line keeps its port through any number of time-outs.
  auto rtu = Get({.protocol = "modbus-rtu", .serialPort = "/dev/ttyS9"});
  EXPECT_FALSE(ReadOnce(*rtu, {.retries = 9}).Ok());
  EXPECT_EQ(rtu->State().first, BusState::kConnected);
  EXPECT_EQ(wire_.closeCalls, 1);
}

TEST_F(BusTest, PacesEachUnitOnItsOwn) {
  auto bus = Get();
  const RequestOptions opts{.timeout = 1s, .minInterval = 20ms};
  for (int i = 0; i < 3; ++i) wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}, 1ms));
  ASSERT_TRUE(ReadOnce(*bus, opts, 1).Ok());
  ASSERT_TRUE(ReadOnce(*bus, opts, 2).Ok());  // not held back by unit 1
  EXPECT_EQ(clock_.Sleepers(), 0u);
  auto third = std::async(std::launch::async, [&] { return ReadOnce(*bus, opts, 1); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(18ms);  // 2 ms passed with the two answers
  ASSERT_TRUE(third.get().Ok());
  ASSERT_EQ(wire_.starts.size(), 3u);
  EXPECT_EQ(wire_.starts[1] - wire_.starts[0], 1ms);
  EXPECT_EQ(wire_.starts[2] - wire_.starts[0], 20ms);
}

// A unit that does not answer while others share its bus would hold the line for a time-out on
// every poll: after a transaction of it timed out it is held back, its requests failing at once,
// for the back-off its user gave (doubled on each further time-out, held to the maximum), until
// it answers again. The others' requests are never held.
TEST_F(BusTest, ASilentUnitSharingTheBusIsHeldBackUntilItAnswers) {
  auto bus = Get();
  const RequestOptions opts{.timeout = 1s, .unitBackoff = 2s, .unitMaxBackoff = 5s};
  const auto registers = [] { return Answer({0x03, 0x04, 0, 1, 0, 2}, 0ms); };
  wire_.steps.push_back(registers());
  ASSERT_TRUE(ReadOnce(*bus, opts, 1).Ok());
  // Unit 7 is silent (the fake link times out when it has no step).
  Reply r = ReadOnce(*bus, opts, 7);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->msg, "no response within 1000 ms");
  ASSERT_EQ(wire_.starts.size(), 2u);

  // Held back for 2 s, 4 s, then 5 s: its requests end at once, with no exchange and no count.
  const base::Duration holds[] = {2s, 4s, 5s};
  for (const base::Duration hold : holds) {
    const std::size_t exchanges = wire_.starts.size();
    const BusStats before = bus->Stats();
    clock_.Advance(hold - 100ms);
    r = ReadOnce(*bus, opts, 7);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.error->kind, ErrorKind::kTimeout);
    EXPECT_EQ(r.error->msg,
              "unit 7 is not responding, next attempt in 0.1 s: no response within 1000 ms");
    EXPECT_EQ(wire_.starts.size(), exchanges);
    EXPECT_EQ(bus->Stats().requests, before.requests);
    EXPECT_EQ(bus->Stats().timeouts, before.timeouts);
    // The other unit goes on.
    wire_.steps.push_back(registers());
    ASSERT_TRUE(ReadOnce(*bus, opts, 1).Ok());
    // A request of a user that does not hold units back (a scan) still goes out.
    EXPECT_FALSE(ReadOnce(*bus, {.timeout = 1s}, 7).Ok());
    EXPECT_EQ(wire_.starts.size(), exchanges + 2);
    clock_.Advance(100ms);
    EXPECT_FALSE(ReadOnce(*bus, opts, 7).Ok());  // tried again: silent still
    EXPECT_EQ(wire_.starts.size(), exchanges + 3);
  }
  // An answer (an exception too) ends the hold and its doubling: the next time-out holds it for
  // the first back-off again.
  clock_.Advance(5s);
  wire_.steps.push_back(Answer({0x83, 0x02}, 0ms));
  EXPECT_EQ(ReadOnce(*bus, opts, 7).error->kind, ErrorKind::kException);
  EXPECT_EQ(ReadOnce(*bus, opts, 7).error->msg, "no response within 1000 ms");
  EXPECT_EQ(ReadOnce(*bus, opts, 7).error->msg,
            "unit 7 is not responding, next attempt in 2.0 s: no response within 1000 ms");
  // A reply that does not check, or answers another request, is its silence as well.
  clock_.Advance(10s);
  wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}, 0ms));
  ASSERT_TRUE(ReadOnce(*bus, opts, 7).Ok());
  const std::string spoiled = "response to FC03 of 2 items has byte count 6, 4 expected";
  wire_.steps.push_back(Fails(ErrorKind::kCrc, spoiled));
  EXPECT_EQ(ReadOnce(*bus, opts, 7).error->msg, spoiled);
  r = ReadOnce(*bus, opts, 7);
  EXPECT_EQ(r.error->kind, ErrorKind::kTimeout);
  EXPECT_EQ(r.error->msg, "unit 7 is not responding, next attempt in 2.0 s: " + spoiled);
  EXPECT_EQ(wire_.units, (std::vector<std::uint8_t>{1, 7, 1, 7, 7, 1, 7, 7, 1, 7, 7, 7, 7, 7, 7}));

  // A unit alone on its bus keeps nobody waiting: it is never held back.
  auto alone = Get({.protocol = "modbus-rtu", .serialPort = "/dev/ttyS7"});
  const std::size_t exchanges = wire_.starts.size();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadOnce(*alone, opts, 9).error->msg, "no response within 1000 ms");
  }
  EXPECT_EQ(wire_.starts.size(), exchanges + 3);
}

TEST_F(BusTest, CancelledDuringPacing) {
  auto bus = Get();
  const RequestOptions opts{.timeout = 1s, .retries = 2, .minInterval = 20ms};
  wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}, 0ms));
  ASSERT_TRUE(ReadOnce(*bus, opts).Ok());
  base::CancelSource cancel;
  auto second =
      std::async(std::launch::async, [&] { return ReadOnce(*bus, opts, 1, cancel.Get()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  cancel.Cancel();
  Reply r = second.get();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error->kind, ErrorKind::kClosed);
  EXPECT_EQ(r.error->msg, "cancelled");
  BusStats s = bus->Stats();
  EXPECT_EQ(s.requests, 1u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(wire_.starts.size(), 1u);
  // A context cancelled before the call sends nothing either.
  r = ReadOnce(*bus, opts, 1, cancel.Get());
  EXPECT_EQ(r.error->msg, "cancelled");
  EXPECT_EQ(wire_.starts.size(), 1u);
}

TEST_F(BusTest, ReadWriteAndIdentifyCheckTheirAnswers) {
  auto bus = Get();
  wire_.steps.push_back(Answer({0x01, 0x02, 0xFF, 0x03}));
  ReadReply coils = bus->Read({}, 1, 1, 0, 10, {});
  ASSERT_TRUE(coils.Ok());
  EXPECT_EQ(coils.values, std::vector<std::uint16_t>(10, 1));

  ReadReply bad = bus->Read({}, 1, 3, 65535, 2, {});
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.error->msg, "quantity 2 out of range for FC03");
  EXPECT_EQ(bus->Stats().requests, 1u);  // refused before anything was sent

  wire_.steps.push_back(Answer({0x03, 0x02, 0x00, 0x01}));
  bad = bus->Read({}, 1, 3, 0, 2, {});
  EXPECT_EQ(bad.error->msg, "register response shorter than requested");

  wire_.steps.push_back(Answer({0x05, 0x00, 0x07, 0x00, 0x00}));
  WriteReply w = bus->WriteCoil({}, 1, 7, true, {});
  ASSERT_FALSE(w.Ok());
  EXPECT_EQ(w.error->msg, "the device acknowledged a different write (00 07 00 00)");
  EXPECT_EQ(w.rtt, 5ms);

  wire_.steps.push_back(Answer({0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02, 'A', 'B'}));
  auto id = bus->Identify({}, 1, {.retries = 5});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, "AB");
  const auto before = bus->Stats().requests;
  EXPECT_FALSE(bus->Identify({}, 1, {.retries = 5}));  // one attempt only, then nothing
  EXPECT_EQ(bus->Stats().requests, before + 1);
}

TEST_F(BusTest, ManagerSharesBusesByKey) {
  auto a = Get({.protocol = "modbus-tcp", .host = "PLC.example", .port = 502});
  auto b = Get({.protocol = "modbus-tcp", .host = "plc.EXAMPLE", .port = 502});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Get({.protocol = "modbus-tcp", .host = "plc.example", .port = 503}));

  auto rtu = Get({.protocol = "modbus-rtu", .serialPort = "COM3", .baud = 9600});
  auto clash = manager_.Acquire({.protocol = "modbus-rtu", .serialPort = "COM3", .baud = 19200});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(clash.error().msg,
            "serial port COM3 is already in use with 9600/none/8/1; all devices on one port "
            "must use the same line settings");
  EXPECT_EQ(rtu,
            Get({.protocol = "modbus-rtu", .serialPort = "COM3", .baud = 9600, .parity = "NONE"}));

  auto ascii = Get({.protocol = "modbus-ascii", .serialPort = "COM3", .baud = 9600});
  auto ascii2 = Get({.protocol = "modbus-ascii", .serialPort = "COM3", .baud = 19200});
  EXPECT_EQ(ascii, ascii2);
  EXPECT_EQ(ascii2->Config().baud, 9600);  // the first user's settings hold
  EXPECT_NE(ascii, rtu);
  EXPECT_EQ(manager_.Buses().size(), 4u);
}

TEST_F(BusTest, ReleaseOfTheLastUserClosesTheLink) {
  const LinkConfig cfg{.protocol = "modbus-rtu", .serialPort = "/dev/ttyUSB0"};
  auto first = Get(cfg);
  auto second = Get(cfg);
  wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}));
  ASSERT_TRUE(ReadOnce(*first).Ok());
  manager_.Release(second);
  EXPECT_EQ(wire_.closeCalls, 0);
  manager_.Release(first);
  EXPECT_EQ(wire_.closeCalls, 1);
  EXPECT_EQ(first->State().first, BusState::kDisconnected);
  EXPECT_TRUE(manager_.Buses().empty());
  manager_.Release(first);  // an absent bus is ignored
  manager_.Release(nullptr);

  auto again = Get(cfg);
  EXPECT_NE(again, first);
  wire_.steps.push_back(Answer({0x03, 0x04, 0, 1, 0, 2}));
  ASSERT_TRUE(ReadOnce(*again).Ok());
  EXPECT_EQ(wire_.openCalls, 2);
}

// One physical port that a single link at a time may hold (an exclusive tty, or a device that
// takes one connection), whose close takes as long as the test says.
struct ExclusivePort {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool closing = false;  // a Close has begun and waits for `mayClose`
  bool mayClose = false;
  int busyOpens = 0;  // opens refused because another link still held the port
};

class ExclusiveLink final : public Link {
 public:
  explicit ExclusiveLink(ExclusivePort& port) : port_(port) {}
  void Close() override {
    std::unique_lock lock(port_.mu);
    port_.closing = true;
    port_.cv.notify_all();
    port_.cv.wait(lock, [this] { return port_.mayClose; });
    port_.held = false;
    open_ = false;
  }
  bool IsOpen() const override { return open_; }
  Status Open(const base::Context&) override {
    std::lock_guard lock(port_.mu);
    if (port_.held) {
      ++port_.busyOpens;
      return std::unexpected(Error{ErrorKind::kPort, 0, "port busy"});
    }
    port_.held = open_ = true;
    return {};
  }
  Result<Bytes> Exchange(const base::Context&, std::uint8_t, ByteView, base::Duration,
                         const FrameFn&) override {
    return Bytes{0x03, 0x02, 0x00, 0x2A};
  }

 private:
  ExclusivePort& port_;
  bool open_ = false;
};

TEST(ManagerRelease, ANewBusWaitsUntilTheReleasedOneHasClosedItsPort) {
  base::FakeClock clock;
  ExclusivePort port;
  Manager manager(clock,
                  [&port](const LinkConfig&) { return std::make_unique<ExclusiveLink>(port); });
  const LinkConfig cfg{.protocol = "modbus-rtu", .serialPort = "/dev/ttyUSB0"};
  const auto read = [&] {
    auto bus = manager.Acquire(cfg);
    if (!bus) return bus.error().msg;
    Reply r = (*bus)->Do({}, 1, *BuildRead(3, 0, 1), {});
    return r.Ok() ? std::string() : r.error->msg;
  };
  ASSERT_EQ(read(), "");

  // The last user goes; its port takes a while to close.
  std::thread release([&] { manager.Release(manager.Buses().front()); });
  {
    std::unique_lock lock(port.mu);
    ASSERT_TRUE(port.cv.wait_for(lock, 10s, [&] { return port.closing; }));
  }
  // A new user of the same port meanwhile gets a new bus only once the old port is closed.
  auto next = std::async(std::launch::async, read);
  EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout)
      << "a new bus opened the port while the released one still held it";
  {
    std::lock_guard lock(port.mu);
    port.mayClose = true;
  }
  port.cv.notify_all();
  release.join();
  EXPECT_EQ(next.get(), "");
  EXPECT_EQ(port.busyOpens, 0);
  EXPECT_EQ(manager.Buses().size(), 1u);
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus
