// The RTU and ASCII links over a serial port in memory: how they wait on the line (one read per
// wait, to the exact deadline, woken by a stop), the silence before each request, and how a line
// is settled after an exchange failed so that a reply still on its way never answers the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "protocols/modbus/link.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {
namespace seriallinks {  // the test build joins files: names of their own

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// What the other side of the line sends after a request: bytes, each after its delay from the
// moment the request was written.
struct Sent {
  base::Duration after;
  Bytes bytes;
};
using Responder = std::function<std::vector<Sent>(int request, ByteView frame)>;

// The shared record of a port in memory: what arrives when, and every call the link made.
struct Wire {
  struct ReadCall {
    Steady::time_point at;
    Steady::time_point deadline;
    std::size_t got = 0;
  };
  struct Arrival {
    Steady::time_point at;
    Bytes bytes;
  };

  std::mutex mu;
  std::condition_variable_any changed;
  std::uint64_t generation = 0;
  std::deque<Arrival> arrivals;  // in time order
  Responder respond;
  std::vector<ReadCall> reads;
  std::vector<std::pair<Steady::time_point, Bytes>> writes;
  std::vector<Steady::time_point> delivered;  // when each read that returned bytes returned

  void Queue(Steady::time_point at, Bytes bytes) {
    auto it = std::ranges::find_if(arrivals, [&](const Arrival& a) { return a.at > at; });
    arrivals.insert(it, Arrival{at, std::move(bytes)});
    ++generation;
    changed.notify_all();
  }
  std::vector<ReadCall> Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  std::vector<std::pair<Steady::time_point, Bytes>> Writes() {
    std::lock_guard lock(mu);
    return writes;
  }
};

class MemoryLine final : public SerialLine {
 public:
  explicit MemoryLine(Wire& wire) : wire_(wire) {}
  void Close() override {}
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 base::SteadyTime deadline) override {
    std::unique_lock lock(wire_.mu);
    const std::size_t call = wire_.reads.size();
    wire_.reads.push_back({Steady::now(), deadline});
    for (;;) {
      const auto now = Steady::now();
      if (!wire_.arrivals.empty() && wire_.arrivals.front().at <= now) {
        Bytes& first = wire_.arrivals.front().bytes;
        const std::size_t n = std::min(first.size(), buf.size());
        std::copy_n(first.begin(), n, buf.begin());
        first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n));
        if (first.empty()) wire_.arrivals.pop_front();
        wire_.reads[call].got = n;
        wire_.delivered.push_back(now);
        return n;
      }
      if (ctx.Done()) return base::Fail(base::Error("stopped"));
      if (now >= deadline) return 0;
      auto wake = deadline;
      if (!wire_.arrivals.empty()) wake = std::min(wake, wire_.arrivals.front().at);
      const std::uint64_t seen = wire_.generation;
      wire_.changed.wait_until(lock, ctx.Token(), wake, [&] { return wire_.generation != seen; });
    }
  }
  base::Status ResetInputBuffer() override {
    std::lock_guard lock(wire_.mu);
    const auto now = Steady::now();
    while (!wire_.arrivals.empty() && wire_.arrivals.front().at <= now) wire_.arrivals.pop_front();
    return {};
  }
  base::Status Write(ByteView data) override {
    std::lock_guard lock(wire_.mu);
    const auto now = Steady::now();
    const int request = static_cast<int>(wire_.writes.size());
    wire_.writes.emplace_back(now, Bytes(data.begin(), data.end()));
    if (wire_.respond) {
      for (Sent& s : wire_.respond(request, data)) {
        wire_.Queue(now + std::chrono::duration_cast<Steady::duration>(s.after),
                    std::move(s.bytes));
      }
    }
    return {};
  }

 private:
  Wire& wire_;
};

struct Framing {
  std::string name;
  std::string protocol;
  std::function<Bytes(std::uint8_t, ByteView)> encode;
};

const Framing kFramings[] = {
    {"RTU", kProtocolRTU, [](std::uint8_t u, ByteView p) { return EncodeRTU(u, p); }},
    {"ASCII", kProtocolASCII, [](std::uint8_t u, ByteView p) { return EncodeASCII(u, p); }},
};

std::unique_ptr<Link> LinkOn(Wire& wire, const Framing& framing, int baud = 9600) {
  const LinkConfig cfg{.protocol = framing.protocol, .serialPort = "/dev/ttyMEM", .baud = baud};
  auto opener = [&wire](const LinkConfig&) -> Result<std::unique_ptr<SerialLine>> {
    return std::make_unique<MemoryLine>(wire);
  };
  auto link =
      framing.protocol == kProtocolRTU ? NewRTULink(cfg, opener) : NewASCIILink(cfg, opener);
  EXPECT_TRUE(link->Open(base::Context()));
  return link;
}

// The reply of unit 1 to a read of one holding register holding `value`.
Bytes Register(std::uint16_t value) {
  return Bytes{0x03, 0x02, static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value & 0xFF)};
}

std::string Show(ByteView b) { return base::HexSpaced(b); }

base::Duration Since(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration_cast<base::Duration>(to - from);
}

// A read waits on the line once, to the exchange's deadline: it returns as soon as the reply is
// there, and a silent unit is given up on at its time-out, with no reads in slices between.
TEST(SerialLinks, WaitOnTheLineOnceToTheDeadline) {
  for (const Framing& framing : kFramings) {
    SCOPED_TRACE(framing.name);
    Wire wire;
    wire.respond = [&](int request, ByteView) -> std::vector<Sent> {
      if (request == 0) return {{30ms, framing.encode(1, Register(42))}};
      return {};  // silent
    };
    auto link = LinkOn(wire, framing);
    const Bytes request = *BuildRead(3, 0, 1);

    auto answer = link->Exchange({}, 1, request, 5s, {});
    ASSERT_TRUE(answer) << answer.error().msg;
    EXPECT_EQ(Show(*answer), Show(Register(42)));
    auto reads = wire.Reads();
    auto writes = wire.Writes();
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(writes.size(), 1u);
    // The deadline is the time-out from the write (plus what the link took in between).
    EXPECT_GE(Since(writes[0].first, reads[0].deadline), 5s);
    EXPECT_LT(Since(writes[0].first, reads[0].deadline), 6s);

    const auto start = Steady::now();
    answer = link->Exchange({}, 1, request, 300ms, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::kTimeout);
    EXPECT_EQ(answer.error().msg, "no response within 300 ms");
    EXPECT_GE(Steady::now() - start, 300ms);
    reads = wire.Reads();
    writes = wire.Writes();
    ASSERT_EQ(writes.size(), 2u);
    // Reads before the write only wait for the line to be quiet; after it, one read waits for
    // the whole time-out.
    std::vector<Wire::ReadCall> after;
    for (const auto& r : reads) {
      if (r.at >= writes[1].first) after.push_back(r);
    }
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GE(Since(writes[1].first, after[0].deadline), 300ms);
    EXPECT_LT(Since(writes[1].first, after[0].deadline), 1300ms);
    EXPECT_TRUE(link->IsOpen());
  }
}

// A stop wakes a read waiting on a silent line at once; the port stays open.
TEST(SerialLinks, StopWakesAWaitingRead) {
  for (const Framing& framing : kFramings) {
    SCOPED_TRACE(framing.name);
    Wire wire;
    auto link = LinkOn(wire, framing);
    base::CancelSource cancel;
    const auto start = Steady::now();
    auto exchange = std::async(std::launch::async, [&] {
      return link->Exchange(cancel.Get(), 1, *BuildRead(3, 0, 1), 60s, {});
    });
    ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return !wire.Reads().empty(); }));
    cancel.Cancel();
    auto answer = exchange.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::kClosed);
    EXPECT_EQ(answer.error().msg, "cancelled");
    EXPECT_LT(Steady::now() - start, 30s);
    EXPECT_TRUE(link->IsOpen());
  }
}

// Before each RTU request the line has been silent for 3.5 characters (29 ms at 1200 baud),
// waited for on the line; a reply whose length the request does not tell (FC 43) ends with the
// silence after it, not at the time-out.
TEST(SerialLinks, RtuSilenceBeforeEachRequestAndAfterAReplyOfUnknownLength) {
  const Framing& rtu = kFramings[0];
  Wire wire;
  const Bytes identity = {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02, 'V', 'X'};
  wire.respond = [&](int, ByteView frame) -> std::vector<Sent> {
    if (frame[1] == 0x2B) return {{10ms, EncodeRTU(1, identity)}};
    return {{10ms, EncodeRTU(1, Register(7))}};
  };
  auto link = LinkOn(wire, rtu, 1200);
  const auto start = Steady::now();
  auto answer = link->Exchange({}, 1, kDeviceIdRequest, 10s, {});
  ASSERT_TRUE(answer) << answer.error().msg;
  EXPECT_EQ(Show(*answer), Show(identity));
  EXPECT_LT(Steady::now() - start, 5s);  // the silence after the frame, not the 10 s

  for (int i = 0; i < 3; ++i) {
    answer = link->Exchange({}, 1, *BuildRead(3, 0, 1), 5s, {});
    ASSERT_TRUE(answer) << answer.error().msg;
  }
  std::lock_guard lock(wire.mu);
  ASSERT_EQ(wire.writes.size(), 4u);
  ASSERT_EQ(wire.delivered.size(), 4u);
  const base::Duration silence = SilentInterval(1200, 8, 1, "none");
  for (std::size_t i = 1; i < wire.writes.size(); ++i) {
    EXPECT_GE(Since(wire.delivered[i - 1], wire.writes[i].first), silence) << "request " << i;
  }
}

// After an exchange failed, a reply to it may still be on its way: before the next request the
// link reads and discards until the line has been quiet for half the failed exchange's time-out,
// so the late reply never answers the next request. Whatever failed the exchange: a time-out, a
// reply to another request (checked against the request), a bad CRC.
TEST(SerialLinks, AfterAFailureTheLineGoesQuietBeforeTheNextRequest) {
  struct Case {
    std::string name;
    std::vector<Sent> first;  // what the other side sends after the first request
    ErrorKind kind;
    std::string message;
  };
  const Framing& rtu = kFramings[0];
  const Bytes late = EncodeRTU(1, Register(1000));
  Bytes badCrc = EncodeRTU(1, Register(1000));
  badCrc.back() ^= 0xFF;
  const Case cases[] = {
      {"late reply", {{250ms, late}}, ErrorKind::kTimeout, "no response within 200 ms"},
      {"reply for another quantity, then the late one",
       {{10ms, EncodeRTU(1, Bytes{0x03, 0x04, 0, 1, 0, 2})}, {100ms, late}},
       ErrorKind::kCrc,
       "response to FC03 of 1 items has byte count 4, 2 expected"},
      {"bad CRC, then more",
       {{10ms, badCrc}, {80ms, late}},
       ErrorKind::kCrc,
       "CRC error in response frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.respond = [&](int request, ByteView) -> std::vector<Sent> {
      if (request == 0) return c.first;
      return {{20ms, EncodeRTU(1, Register(1010))}};
    };
    auto link = LinkOn(wire, rtu);
    auto answer = link->Exchange({}, 1, *BuildRead(3, 0, 1), 200ms, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().msg, c.message);
    answer = link->Exchange({}, 1, *BuildRead(3, 10, 1), 2s, {});
    ASSERT_TRUE(answer) << answer.error().msg;
    EXPECT_EQ(Show(*answer), Show(Register(1010)));

    std::lock_guard lock(wire.mu);
    ASSERT_EQ(wire.writes.size(), 2u);
    const auto firstAt = wire.writes[0].first;
    const auto lastOfFirst =
        firstAt + std::chrono::duration_cast<Steady::duration>(c.first.back().after);
    // Quiet for half the 200 ms time-out after the last byte of the first exchange.
    EXPECT_GE(Since(lastOfFirst, wire.writes[1].first), 100ms);
    EXPECT_TRUE(wire.arrivals.empty());
  }
}

// A unit that did not answer twice in a row beside a unit that answers is held back like every
// device of a shared line: its next request fails at once without going out, while the other unit
// goes on. A unit alone on the bus, and a broadcast (no unit answers it), never are.
TEST(SerialLinks, ASilentUnitBesideALiveOneIsHeldBack) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> asked;  // units asked in turn before the last one; unit 1 answers
    std::uint8_t last;
    bool heldBack;
  };
  const Case cases[] = {
      {"silent twice beside a live unit", {1, 2, 2}, 2, true},
      {"the live unit goes on", {1, 2, 2}, 1, false},
      {"silent, answered garbled, silent", {1, 2, 3, 2}, 3, false},
      {"alone on the bus", {2, 2}, 2, false},
      {"a broadcast", {1, 0, 0}, 0, false},
  };
  const Framing& rtu = kFramings[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    wire.respond = [&](int, ByteView frame) -> std::vector<Sent> {
      if (frame[0] == 1) return {{5ms, EncodeRTU(1, Register(7))}};
      if (frame[0] == 3) {  // unit 3 answers garbled
        Bytes garbled = EncodeRTU(3, Register(7));
        garbled.back() ^= 0xFF;
        return {{5ms, garbled}};
      }
      return {};
    };
    auto link = LinkOn(wire, rtu);
    for (const std::uint8_t unit : c.asked)
      (void)link->Exchange({}, unit, *BuildRead(3, 0, 1), 50ms, {});
    const std::size_t sent = wire.Writes().size();
    auto answer = link->Exchange({}, c.last, *BuildRead(3, 0, 1), 50ms, {});
    if (c.heldBack) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ErrorKind::kTimeout);
      EXPECT_EQ(
          answer.error().msg,
          "unit 2: the device did not answer; the line's other devices have their turn first");
      EXPECT_EQ(wire.Writes().size(), sent);
      continue;
    }
    EXPECT_EQ(wire.Writes().size(), sent + 1);
    if (c.last == 1) {
      EXPECT_TRUE(answer) << answer.error().msg;
    }
  }
}

// A line that never goes quiet is drained for one response window of the next exchange, which
// then goes ahead; its reply is still found among the noise.
TEST(SerialLinks, AChatteringLineIsDrainedForOneResponseWindow) {
  const Framing& rtu = kFramings[0];
  Wire wire;
  wire.respond = [&](int request, ByteView) -> std::vector<Sent> {
    std::vector<Sent> out;
    if (request == 0) {
      for (int i = 0; i < 150; ++i) out.push_back({210ms + i * 20ms, Bytes{0xFF, 0xFF}});
      return out;
    }
    return {{20ms, EncodeRTU(1, Register(1010))}};
  };
  auto link = LinkOn(wire, rtu);
  auto answer = link->Exchange({}, 1, *BuildRead(3, 0, 1), 200ms, {});
  ASSERT_FALSE(answer);
  const auto second = Steady::now();
  answer = link->Exchange({}, 1, *BuildRead(3, 10, 1), 300ms, {});
  ASSERT_TRUE(answer) << answer.error().msg;
  EXPECT_EQ(Show(*answer), Show(Register(1010)));
  const auto writes = wire.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_GE(Since(second, writes[1].first), 300ms);
  EXPECT_LT(Since(second, writes[1].first), 2s);  // the chatter goes on for 3 s
}

}  // namespace seriallinks
}  // namespace
}  // namespace tarveloquin::protocols::modbus
