// The master against a scripted outstation over TCP and over a pseudo terminal shared by two
// outstations.
#include "protocols/dnp3/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "protocols/dnp3/driver.hpp"
#include "protocols/dnp3/test_outstation.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

using namespace std::chrono_literals;
using testpeer::AnalogObject;
using testpeer::OutstationFrames;
using testpeer::ResponseFragment;
using testpeer::SeenRequest;

// One step of the scripted outstation: what it sends for a request it read. An empty answer
// closes the connection.
using OutstationStep = std::function<Bytes(const SeenRequest&)>;

// An outstation on TCP that takes its steps in order across connections and keeps what the
// master sent.
class ScriptedOutstation {
 public:
  explicit ScriptedOutstation(std::vector<OutstationStep> steps)
      : steps_(steps.begin(), steps.end()), peer_([this](testing::PeerSession& s) { Serve(s); }) {}

  std::uint16_t Port() const { return peer_.Port(); }
  int Accepted() const { return peer_.Accepted(); }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(testing::PeerSession& s) {
    for (;;) {
      auto req = testpeer::ReadRequest([&](std::size_t n) { return s.Read(n); });
      if (!req) return;
      OutstationStep step;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*req);
        // A confirmation is not a request: it takes no step.
        if (req->fragment.size() >= 2 && req->fragment[1] == kFuncConfirm) continue;
        if (steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      const Bytes answer = step(*req);
      if (answer.empty()) return s.Close();
      s.Send(answer);
    }
  }

  std::mutex mu_;
  std::deque<OutstationStep> steps_;  // guarded by mu_
  std::vector<SeenRequest> seen_;     // guarded by mu_
  testing::ScriptedPeer peer_;
};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The answer of outstation 10 to master 1 carrying `objects`, numbered as the request.
OutstationStep Answer(Bytes objects, std::uint8_t extra = 0) {
  return [objects = std::move(objects), extra](const SeenRequest& r) {
    return OutstationFrames(10, 1, ResponseFragment(r.Seq(), objects, kFuncResponse, extra));
  };
}

// An answer carrying `value` that comes only after a 500 ms time-out has passed.
OutstationStep Late(std::int32_t value) {
  return [value](const SeenRequest& r) {
    std::this_thread::sleep_for(700ms);
    return OutstationFrames(10, 1, ResponseFragment(r.Seq(), AnalogObject(3, value)));
  };
}

Client TcpMaster(std::uint16_t port, base::Duration timeout = 2s) {
  return Client({.mode = "tcp", .host = "127.0.0.1", .port = port, .timeout = timeout});
}

const Ref kAI3{30, 0, 3};

TEST(Dnp3Client, ReadsPointsAndPassesOverWhatIsNotTheAnswer) {
  ScriptedOutstation out({
      Answer(AnalogObject(3, -1)),
      // An unsolicited response that asks for confirmation comes first.
      [](const SeenRequest& r) {
        return Join({OutstationFrames(10, 1,
                                      ResponseFragment(5, AnalogObject(3, 55), kFuncUnsolicited,
                                                       kAppUns | kAppCon)),
                     OutstationFrames(10, 1, ResponseFragment(r.Seq(), AnalogObject(3, 7)))});
      },
      // A late answer to the previous request, another station's and another master's frames.
      [](const SeenRequest& r) {
        return Join({OutstationFrames(10, 1, ResponseFragment(r.Seq() - 1, AnalogObject(3, 99))),
                     OutstationFrames(11, 1, ResponseFragment(r.Seq(), AnalogObject(3, 98))),
                     OutstationFrames(10, 2, ResponseFragment(r.Seq(), AnalogObject(3, 97))),
                     // The master's own direction (DIR 1) does not count either.
                     OutstationFrames(10, 1, ResponseFragment(r.Seq(), AnalogObject(3, 96)), 0xC4),
                     OutstationFrames(10, 1, ResponseFragment(r.Seq(), AnalogObject(3, 8)))});
      },
      Answer(AnalogObject(3, 5, 0x00)),                                 // off line
      Answer(Bytes{30, 6, 0x00, 3, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}),      // g30v6
      Answer(Bytes{1, 1, 0x01, 0x2C, 0x01, 0x2C, 0x01, 0x01}),          // BI300, packed
      Answer(Bytes{1, 2, 0x00, 3, 3, 0x81}),                            // another group
      Answer(Bytes{30, 4, 0x17, 2, 7, 10, 0, 3, 0xF6, 0xFF}, kAppCon),  // 0x17, asks CON
      Answer({}),                                                       // integrity poll
  });
  Client client = TcpMaster(out.Port());
  base::Context ctx;
  struct Step {
    Ref ref;
    tags::AnyValue value;
    std::string error;
  };
  const Step steps[] = {
      {kAI3, -1.0, ""},
      {kAI3, 7.0, ""},
      {kAI3, 8.0, ""},
      {kAI3, {}, "dnp3: point 3 is offline"},
      {kAI3, {}, "dnp3: unsupported object g30v6"},
      {{1, 0, 300}, true, ""},
      {kAI3, {}, "dnp3: outstation returned no point 3"},
      {{30, 4, 3}, -10.0, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value == tags::AnyValue() ? s.error : tags::FormatValue(s.value));
    auto got = ReadValue(ctx, client, s.ref);
    if (s.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, s.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), s.error);
    }
  }
  auto poll = client.IntegrityPoll(ctx, 0);
  ASSERT_TRUE(poll) << poll.error().Message();
  EXPECT_TRUE(poll->points.empty());
  // Argument checks send nothing.
  EXPECT_EQ(client.IntegrityPoll(ctx, 4).error().Message(), "dnp3: class must be 0-3, got 4");
  EXPECT_EQ(client.Read(ctx, 30, 1, 5, 4).error().Message(),
            "dnp3: stop index 4 is before start 5");
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(out.Accepted(), 1);  // refusals kept the connection

  const auto seen = out.Seen();
  ASSERT_EQ(seen.size(), 10u);  // nine requests and one confirmation
  EXPECT_EQ(base::HexSpaced(seen[0].fragment), "C0 01 1E 00 00 03 03");
  EXPECT_EQ(seen[0].destination, 10);
  EXPECT_EQ(seen[0].source, 1);
  EXPECT_EQ(base::HexSpaced(seen[2].fragment), "D5 00");  // the unsolicited one confirmed
  EXPECT_EQ(base::HexSpaced(seen[6].fragment), "C5 01 01 00 01 2C 01 2C 01");
  // The solicited response with CON is used and not confirmed; numbering goes on.
  EXPECT_EQ(base::HexSpaced(seen[9].fragment), "C8 01 3C 01 06");
  EXPECT_EQ(client.Sequence(), 9);
}

TEST(Dnp3Client, WireFailuresDropTheConnectionAndSilenceOnlyTwiceInARow) {
  ScriptedOutstation out({
      // A corrupted data block.
      [](const SeenRequest& r) {
        Bytes f = OutstationFrames(10, 1, ResponseFragment(r.Seq(), AnalogObject(3, 1)));
        f[12] ^= 0x01;
        return f;
      },
      Answer(AnalogObject(3, 2)),
      // A frame without user data keeps the connection.
      [](const SeenRequest&) { return testpeer::StationFrame(0x44, 1, 10, {}); },
      Answer(AnalogObject(3, 3)),
      // A response that never ends: segments without FIN past 4096 octets.
      [](const SeenRequest&) {
        Bytes all;
        const Bytes chunk(kMaxSegmentData, 0x11);
        for (int i = 0; i < 20; ++i) {
          Bytes seg{static_cast<std::uint8_t>(i & 0x3F)};
          seg.insert(seg.end(), chunk.begin(), chunk.end());
          const Bytes f = testpeer::StationFrame(0x44, 1, 10, seg);
          all.insert(all.end(), f.begin(), f.end());
        }
        return all;
      },
      Answer(AnalogObject(3, 4)),
      // Silence past the time-out, then a late answer: once alone, then twice in a row.
      Late(99),
      Answer(AnalogObject(3, 5)),
      Late(98),
      Late(97),
      Answer(AnalogObject(3, 6)),
  });
  Client client = TcpMaster(out.Port(), 500ms);
  base::Context ctx;
  auto bad = ReadValue(ctx, client, kAI3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("dnp3: data block CRC 0x"))
      << bad.error().Message();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(ReadValue(ctx, client, kAI3).value_or(0.0), tags::AnyValue(2.0));
  EXPECT_EQ(out.Accepted(), 2);

  auto empty = ReadValue(ctx, client, kAI3);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "dnp3: empty transport segment");
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(ReadValue(ctx, client, kAI3).value_or(0.0), tags::AnyValue(3.0));
  EXPECT_EQ(out.Accepted(), 2);

  auto endless = ReadValue(ctx, client, kAI3);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(), "dnp3: response larger than 4096 octets");
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(ReadValue(ctx, client, kAI3).value_or(0.0), tags::AnyValue(4.0));

  EXPECT_EQ(out.Accepted(), 3);  // each drop dialled once more

  // One silence keeps the link: the late answer that follows is passed over by its number.
  auto silent = ReadValue(ctx, client, kAI3);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(base::Is(silent.error(), base::kTimeout)) << silent.error().Message();
  EXPECT_TRUE(silent.error().Message().starts_with("dnp3: reading link header: "));
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(ReadValue(ctx, client, kAI3).value_or(0.0), tags::AnyValue(5.0));
  EXPECT_EQ(out.Accepted(), 3);

  // A second silence in a row ends the link.
  for (int i = 0; i < 2; ++i) {
    auto again = ReadValue(ctx, client, kAI3);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), base::kTimeout)) << again.error().Message();
    EXPECT_EQ(client.Connected(), i == 0);
  }
  EXPECT_EQ(ReadValue(ctx, client, kAI3).value_or(0.0), tags::AnyValue(6.0));
  EXPECT_EQ(out.Accepted(), 4);
}

TEST(Dnp3Client, ConnectFailures) {
  base::Context ctx;
  Client unknown({.mode = "udp"});
  EXPECT_EQ(unknown.Connect(ctx).error().Message(), "dnp3: unknown mode \"udp\" (use tcp, serial)");
  Client missing({.serialPort = "/dev/does-not-exist-dnp3"});
  auto st = missing.Connect(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("dnp3: opening serial port: "))
      << st.error().Message();
  EXPECT_FALSE(missing.Connected());
  // The line it took is given back.
  EXPECT_EQ(missing.Settings().lines->Size(), 0u);
}

// Plays outstations 10 and 11 on the terminal: each request is answered by the station it names,
// with a value of 100 × station + the request's sequence number.
void ServeStations(const linkstream::TestPty& pty, int requests) {
  for (int i = 0; i < requests; ++i) {
    auto req = testpeer::ReadRequest([&](std::size_t n) -> std::optional<Bytes> {
      const std::string got = pty.Read(n);
      if (got.size() != n) return std::nullopt;
      return Bytes(got.begin(), got.end());
    });
    ASSERT_TRUE(req) << "request " << i << " did not arrive whole";
    const Bytes answer = OutstationFrames(
        req->destination, req->source,
        ResponseFragment(req->Seq(), AnalogObject(3, req->destination * 100 + req->Seq())));
    ASSERT_TRUE(pty.Send(std::string(answer.begin(), answer.end())));
  }
}

TEST(Dnp3Client, OutstationsOnOneSerialLineNeverInterleave) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto lines = std::make_shared<linkstream::Lines>();
  constexpr int kReads = 24;
  std::thread stations([&] { ServeStations(pty, 2 * kReads); });
  std::vector<std::thread> masters;
  for (int station : {10, 11}) {
    masters.emplace_back([&, station] {
      Client client({.serialPort = pty.Path(),
                     .baud = 19200,
                     .parity = "E",
                     .outstation = station,
                     .timeout = 2s,
                     .lines = lines});
      base::Context ctx;
      for (int i = 0; i < kReads; ++i) {
        auto got = ReadValue(ctx, client, kAI3);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, tags::AnyValue(static_cast<double>(station * 100 + i % 16)));
      }
    });
  }
  for (auto& t : masters) t.join();
  stations.join();
  EXPECT_EQ(lines->Size(), 0u);  // both clients gone: the port is closed
}

TEST(Dnp3Client, SerialSettingsOfTheLine) {
  auto lines = std::make_shared<linkstream::Lines>();
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client even({.serialPort = pty.Path(), .baud = 19200, .parity = "e", .lines = lines});
  base::Context ctx;
  ASSERT_TRUE(even.Connect(ctx));
  // Another outstation on the port with other settings is refused, naming both.
  Client odd({.serialPort = pty.Path(), .parity = "O", .outstation = 11, .lines = lines});
  auto st = odd.Connect(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("dnp3: opening serial port: serial port {} is already in use with 19200 "
                        "8E1; all devices on one port must use the same line settings (this "
                        "device has 9600 8O1)",
                        pty.Path()));
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3

namespace tarveloquin::protocols::dnp3 {
namespace {

std::optional<SeenRequest> PtyRequest(const linkstream::TestPty& pty) {
  return testpeer::ReadRequest([&](std::size_t n) -> std::optional<Bytes> {
    const std::string got = pty.Read(n);
    if (got.size() != n) return std::nullopt;
    return Bytes(got.begin(), got.end());
  });
}

bool PtySend(const linkstream::TestPty& pty, const Bytes& b) {
  return pty.Send(std::string(b.begin(), b.end()));
}

// On a serial line: what an earlier exchange left on the line is flushed, an unsolicited
// response and another station's traffic are passed over, a station that keeps talking to
// someone else cannot hold the request past its time-out, and a CRC error closes the port,
// which the next request opens again.
TEST(Dnp3Client, SerialLineExchanges) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client({.serialPort = pty.Path(), .timeout = 400ms});
  base::Context ctx;
  ASSERT_TRUE(client.Connect(ctx));
  // Left over from before: flushed when the request begins.
  ASSERT_TRUE(PtySend(pty, OutstationFrames(10, 1, ResponseFragment(0, AnalogObject(3, 66)))));
  while (pty.Pending() == 0) std::this_thread::yield();

  std::promise<void> chatterEnded;
  std::thread outstation([&] {
    auto r = PtyRequest(pty);
    ASSERT_TRUE(r);
    PtySend(pty, Join({OutstationFrames(10, 1,
                                        ResponseFragment(3, AnalogObject(3, 55), kFuncUnsolicited,
                                                         kAppUns | kAppCon)),
                       OutstationFrames(11, 1, ResponseFragment(r->Seq(), AnalogObject(3, 98))),
                       OutstationFrames(10, 1, ResponseFragment(r->Seq(), AnalogObject(3, 1)))}));
    auto confirm = PtyRequest(pty);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(base::HexSpaced(confirm->fragment), "D3 00");
    // Another station talks on and on: the request ends at its time-out.
    r = PtyRequest(pty);
    ASSERT_TRUE(r);
    const Bytes chatter = OutstationFrames(11, 1, ResponseFragment(r->Seq(), AnalogObject(3, 98)));
    const auto until = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < until) {
      PtySend(pty, chatter);
      std::this_thread::sleep_for(20ms);
    }
    chatterEnded.set_value();
    // A corrupted header CRC, then a good answer on the reopened port.
    r = PtyRequest(pty);
    ASSERT_TRUE(r);
    Bytes bad = OutstationFrames(10, 1, ResponseFragment(r->Seq(), AnalogObject(3, 2)));
    bad[8] ^= 0xFF;
    PtySend(pty, bad);
    r = PtyRequest(pty);
    ASSERT_TRUE(r);
    PtySend(pty, OutstationFrames(10, 1, ResponseFragment(r->Seq(), AnalogObject(3, 3))));
  });

  EXPECT_EQ(ReadValue(ctx, client, kAI3).value_or(0.0), tags::AnyValue(1.0));
  const auto start = std::chrono::steady_clock::now();
  auto chatter = ReadValue(ctx, client, kAI3);
  ASSERT_FALSE(chatter);
  EXPECT_TRUE(base::Is(chatter.error(), base::kTimeout)) << chatter.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 650ms);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(chatterEnded.get_future().wait_for(5s), std::future_status::ready);
  auto bad = ReadValue(ctx, client, kAI3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("dnp3: link header CRC 0x"))
      << bad.error().Message();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(ReadValue(ctx, client, kAI3).value_or(0.0), tags::AnyValue(3.0));
  outstation.join();
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
