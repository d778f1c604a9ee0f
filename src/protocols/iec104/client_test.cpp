#include "protocols/iec104/client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <string>

#include "base/text.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

using tarveloquin::testing::BytesFromHex;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using tarveloquin::testing::WaitUntil;

// A controlled station written from the standard: it records every frame the client sends,
// confirms STARTDT and answers link tests when told to, and sends what the test queues.
class Station {
 public:
  ScriptedPeer::Script Script() {
    return [this](PeerSession& s) { Run(s); };
  }

  void Queue(Bytes frame) {
    std::lock_guard lock(mu_);
    outbox_.push_back(std::move(frame));
  }
  void ConfirmStart(bool on) { confirmStart_ = on; }
  void AnswerTests(bool on) { answerTests_ = on; }

  std::vector<Bytes> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // The frames received whose first control byte is `c0` (0x01 for S-frames).
  std::vector<Bytes> GotKind(std::uint8_t c0, std::uint8_t mask = 0xFF) {
    std::vector<Bytes> out;
    for (Bytes& f : Got()) {
      if ((f[2] & mask) == c0) out.push_back(std::move(f));
    }
    return out;
  }
  std::size_t Count(std::uint8_t c0, std::uint8_t mask = 0xFF) { return GotKind(c0, mask).size(); }
  // TESTFR con frames sent so far.
  int TestsAnswered() const { return testsAnswered_; }

 private:
  void Run(PeerSession& s) {
    for (;;) {
      std::deque<Bytes> out;
      {
        std::lock_guard lock(mu_);
        out.swap(outbox_);
      }
      for (const Bytes& f : out) {
        if (!s.Send(f)) return;
      }
      const auto started = std::chrono::steady_clock::now();
      auto head = s.Read(2, std::chrono::milliseconds(20));
      if (!head) {
        // A read that fails at once: the connection has ended.
        if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(10)) return;
        continue;
      }
      auto body = s.Read((*head)[1]);
      if (!body || body->size() < 4) return;
      Bytes frame = *head;
      frame.insert(frame.end(), body->begin(), body->end());
      {
        std::lock_guard lock(mu_);
        got_.push_back(frame);
      }
      if (frame[2] == kStartDtAct && confirmStart_) s.Send(EncodeU(kStartDtCon));
      if (frame[2] == kTestFrAct && answerTests_ && s.Send(EncodeU(kTestFrCon))) ++testsAnswered_;
    }
  }

  std::mutex mu_;
  std::vector<Bytes> got_;
  std::deque<Bytes> outbox_;
  std::atomic<bool> confirmStart_{true};
  std::atomic<bool> answerTests_{true};
  std::atomic<int> testsAnswered_{0};
};

const Bytes kMeasurement201 = BytesFromHex("09 01 03 00 01 00 C9 00 00 00 40 00");

class Iec104Link : public ::testing::Test {
 protected:
  Config ConfigFor(const ScriptedPeer& peer) {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = peer.Port();
    return cfg;
  }
  // A general interrogation of the client's station: the I-frame the window tests send.
  static Bytes Interrogation(const Client& c) {
    const Outgoing gi{.type = TypeID::kCIcNa1, .commonAddr = c.CommonAddress()};
    const std::uint8_t qoi = 20;
    return EncodeASDU(gi, ByteView(&qoi, 1));
  }
  // Steps the fake clock once the client's tasks are asleep on it.
  void Step(base::Duration d, std::size_t sleepers = 1) {
    ASSERT_TRUE(clock_.WaitForSleepers(sleepers));
    clock_.Advance(d);
  }

  base::FakeClock clock_;
  Station station_;
};

TEST_F(Iec104Link, StartDataTransfer) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  ASSERT_TRUE(c.Connect().has_value());
  EXPECT_TRUE(c.Connected());
  ASSERT_TRUE(c.Connect().has_value());  // connected already: nothing happens
  EXPECT_EQ(peer.Accepted(), 1);
  ASSERT_TRUE(WaitUntil([&] { return !station_.Got().empty(); }));
  EXPECT_EQ(base::HexSpaced(station_.Got()[0]), "68 04 07 00 00 00");
  c.Close();
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.LastError()->Message(), "iec104: closed");
  EXPECT_EQ(c.SendASDU(kMeasurement201).error().Message(), "iec104: closed");
}

// A silent station: Connect fails after the time-out, and a sender that came meanwhile never puts
// an I-frame on the wire before STARTDT con; it fails with the connect's reason.
TEST_F(Iec104Link, SilentStationNeverStarts) {
  station_.ConfirmStart(false);
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  auto connecting = std::async(std::launch::async, [&] { return c.Connect(); });
  Step(base::seconds(1), 2);  // the connect's wait and the idle task
  auto sending = std::async(std::launch::async, [&] { return c.SendASDU(kMeasurement201); });
  Step(base::seconds(14), 3);
  auto connected = connecting.get();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().Message(), "iec104: the station did not confirm STARTDT");
  auto sent = sending.get();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "iec104: the station did not confirm STARTDT");
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(station_.Count(0x00, 0x01), 0u);  // no I-frame
}

// The caller's context ends the wait for STARTDT con at once, and the half-started link with it.
TEST_F(Iec104Link, StoppedConnectCloses) {
  station_.ConfirmStart(false);
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  base::CancelSource stop;
  auto connecting = std::async(std::launch::async, [&] { return c.Connect(stop.Get()); });
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the connect's wait and the idle task
  stop.Cancel();
  const bool ended = connecting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) clock_.Advance(base::seconds(15));  // lets the connect go
  EXPECT_TRUE(ended);
  EXPECT_FALSE(connecting.get().has_value());
  EXPECT_FALSE(c.Connected());
  ASSERT_TRUE(c.LastError().has_value());
  EXPECT_EQ(c.LastError()->Message(), stop.Get().Err()->Message());
}

TEST_F(Iec104Link, ConnectFailureIsWrapped) {
  Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = tarveloquin::testing::FreePort();
  cfg.timeout = base::seconds(2);
  Client c(cfg, clock_);
  auto st = c.Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("iec104: connecting: ")) << st.error().Message();
  EXPECT_FALSE(c.Connected());

  cfg.port = 70000;
  EXPECT_EQ(Client(cfg, clock_).Connect().error().Message(),
            "iec104: port 70000 is outside 1-65535");

  cfg.host = "::1";
  cfg.port = 2404;
  EXPECT_EQ(DialAddress(cfg), "[::1]:2404");
  cfg.host = "station";
  EXPECT_EQ(DialAddress(cfg), "station:2404");
  EXPECT_EQ(Config{}.WithDefaults().port, 2404);
  EXPECT_EQ(Config{}.WithDefaults().k, 12);
}

// Every received I-frame is acknowledged at once; a gap in the numbers closes the link, and the
// values cached before it stay readable.
TEST_F(Iec104Link, AcknowledgesAndChecksSequence) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  ASSERT_TRUE(c.Connect().has_value());
  for (std::uint16_t ns = 0; ns < 3; ++ns) station_.Queue(EncodeI(ns, 0, kMeasurement201));
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(0x01) == 3; }));
  const auto acks = station_.GotKind(0x01);
  EXPECT_EQ(base::HexSpaced(acks[0]), "68 04 01 00 02 00");
  EXPECT_EQ(base::HexSpaced(acks[1]), "68 04 01 00 04 00");
  EXPECT_EQ(base::HexSpaced(acks[2]), "68 04 01 00 06 00");
  ASSERT_TRUE(c.Cached(201).has_value());
  EXPECT_EQ(std::get<double>(c.Cached(201)->value), 0.5);

  station_.Queue(EncodeI(5, 0, kMeasurement201));
  ASSERT_TRUE(WaitUntil([&] { return !c.Connected(); }));
  EXPECT_EQ(c.LastError()->Message(), "iec104: the station sent sequence number 5, 3 was expected");
  EXPECT_TRUE(c.Cached(201).has_value());
  // The next connection starts with an empty cache and numbers from 0.
  ASSERT_TRUE(c.Connect().has_value());
  EXPECT_FALSE(c.Cached(201).has_value());
  station_.Queue(EncodeI(0, 0, kMeasurement201));
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(0x01) == 4; }));
  EXPECT_EQ(base::HexSpaced(station_.GotKind(0x01)[3]), "68 04 01 00 02 00");
}

TEST_F(Iec104Link, SequenceNumbersWrap) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  ASSERT_TRUE(c.Connect().has_value());
  Bytes burst;
  for (int ns = 0; ns <= 32768; ++ns) {
    const Bytes f = EncodeI(static_cast<std::uint16_t>(ns & 0x7FFF), 0, {});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  station_.Queue(burst);
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(0x01) == 32769; }, std::chrono::seconds(60)));
  const auto acks = station_.GotKind(0x01);
  EXPECT_EQ(base::HexSpaced(acks[32766]), "68 04 01 00 FE FF");  // N(R) 32767
  EXPECT_EQ(base::HexSpaced(acks[32767]), "68 04 01 00 00 00");  // then 0
  EXPECT_EQ(base::HexSpaced(acks[32768]), "68 04 01 00 02 00");
  EXPECT_TRUE(c.Connected());
}

// Twelve I-frames go out unacknowledged; the thirteenth waits for room: it fails at the time-out,
// or goes out at once when the station acknowledges meanwhile.
TEST_F(Iec104Link, SendWindow) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  ASSERT_TRUE(c.Connect().has_value());
  const Bytes asdu = Interrogation(c);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(c.SendASDU(asdu).has_value());
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(0x00, 0x01) == 12; }));

  auto full = std::async(std::launch::async, [&] { return c.SendASDU(asdu); });
  Step(base::seconds(15), 2);  // the sender and the idle task
  auto st = full.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "iec104: the station is not acknowledging; the send window is full");

  auto freed = std::async(std::launch::async, [&] { return c.SendASDU(asdu); });
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  station_.Queue(EncodeS(12));
  ASSERT_TRUE(freed.get().has_value());
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(0x00, 0x01) == 13; }));
  const Bytes last = station_.GotKind(0x00, 0x01).back();
  EXPECT_EQ(last[2], 12 << 1);  // N(S) 12
  EXPECT_EQ(c.SendASDU(Bytes(250, 0)).error().Message(),
            "iec104: an ASDU of 250 bytes does not fit a frame (249 at most)");
}

// TESTFR act from the station is answered; STOPDT con changes nothing. With the defaults the
// client tests the link at the first 10 s tick 20 s after the last frame, and closes it when the
// test goes unanswered.
TEST_F(Iec104Link, LinkTest) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  ASSERT_TRUE(c.Connect().has_value());
  Step(base::seconds(5));
  station_.Queue(EncodeU(kTestFrAct));
  station_.Queue(EncodeU(kStopDtCon));
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(kTestFrCon) == 1; }));
  EXPECT_EQ(base::HexSpaced(station_.GotKind(kTestFrCon)[0]), "68 04 83 00 00 00");
  station_.Queue(EncodeI(0, 0, kMeasurement201));  // still started after STOPDT con
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(0x01) == 1; }));

  Step(base::seconds(5));   // t = 10 s: 5 s of silence
  Step(base::seconds(10));  // t = 20 s: 15 s
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(station_.Count(kTestFrAct), 0u);
  Step(base::seconds(10));  // t = 30 s: 25 s
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(kTestFrAct) == 1; }));
  EXPECT_EQ(base::HexSpaced(station_.GotKind(kTestFrAct)[0]), "68 04 43 00 00 00");
  // The con must be sent, and taken by the client, before the clock moves on: an I-frame queued
  // behind it is acknowledged only once the client has read the con.
  ASSERT_TRUE(WaitUntil([&] { return station_.TestsAnswered() == 1; }));
  station_.Queue(EncodeI(1, 0, kMeasurement201));
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(0x01) == 2; }));

  station_.AnswerTests(false);
  Step(base::seconds(10));  // t = 40 s
  Step(base::seconds(10));  // t = 50 s: TESTFR act, unanswered
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(kTestFrAct) == 2; }));
  Step(base::seconds(15));
  ASSERT_TRUE(WaitUntil([&] { return !c.Connected(); }));
  EXPECT_EQ(c.LastError()->Message(), "iec104: the station did not answer a link test");
}

TEST_F(Iec104Link, BadFramesEndTheLink) {
  struct Case {
    const char* frame;
    const char* error;
  };
  const Case cases[] = {
      {"68 03 01 00 00", "iec104: link lost: iec104: bad APDU length 3"},
      {"68 FE 01 00 00 00", "iec104: link lost: iec104: bad APDU length 254"},
      {"69 04 01 00 00 00", "iec104: link lost: iec104: bad start byte 0x69"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.frame);
    Station station;
    ScriptedPeer peer(station.Script());
    Client c(ConfigFor(peer), clock_);
    ASSERT_TRUE(c.Connect().has_value());
    station.Queue(EncodeS(0));  // length 4: a whole frame
    station.Queue(BytesFromHex(tc.frame));
    ASSERT_TRUE(WaitUntil([&] { return !c.Connected(); }));
    EXPECT_EQ(c.LastError()->Message(), tc.error);
  }
}

TEST_F(Iec104Link, StationLeavingIsLinkLost) {
  std::atomic<bool> leave{false};
  ScriptedPeer peer([&](PeerSession& s) {
    s.Read(6);
    s.Send(EncodeU(kStartDtCon));
    for (int i = 0; i < 2000 && !leave; ++i) s.Silence(std::chrono::milliseconds(5));
    s.Close();
  });
  Client c(ConfigFor(peer), clock_);
  ASSERT_TRUE(c.Connect().has_value());
  leave = true;
  ASSERT_TRUE(WaitUntil([&] { return !c.Connected(); }));
  EXPECT_TRUE(c.LastError()->Message().starts_with("iec104: link lost: "))
      << c.LastError()->Message();
}

// A station that leaves before it confirms STARTDT ends the connect at once with the link's loss.
TEST_F(Iec104Link, StationLeavingWhileStarting) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Read(6);
    s.Close();
  });
  Client c(ConfigFor(peer), clock_);
  auto connecting = std::async(std::launch::async, [&] { return c.Connect(); });
  const bool ended = connecting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) clock_.Advance(base::seconds(15));  // lets the connect go
  EXPECT_TRUE(ended);
  auto st = connecting.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("iec104: link lost: ")) << st.error().Message();
  EXPECT_FALSE(c.Connected());
}

// Frames that arrive a byte at a time or in pieces are read whole; a frame cut off part way is a
// lost link.
TEST_F(Iec104Link, TrickledSplitAndCutFrames) {
  ScriptedPeer peer([](PeerSession& s) {
    s.Read(6);
    s.Send(EncodeU(kStartDtCon));
    s.Trickle(EncodeI(0, 0, kMeasurement201), std::chrono::milliseconds(1));
    s.SendSplit(EncodeI(1, 0, BytesFromHex("09 01 03 00 01 00 CA 00 00 00 C0 00")), 3,
                std::chrono::milliseconds(5));
    s.Read(12);  // both S-frames, so the close below sends no reset that could drop data
    s.SendCut(EncodeI(2, 0, kMeasurement201), 9);
  });
  Client c(ConfigFor(peer), clock_);
  ASSERT_TRUE(c.Connect().has_value());
  ASSERT_TRUE(WaitUntil([&] { return !c.Connected(); }));
  EXPECT_TRUE(c.LastError()->Message().starts_with("iec104: link lost: "))
      << c.LastError()->Message();
  ASSERT_TRUE(c.Cached(201).has_value());
  ASSERT_TRUE(c.Cached(202).has_value());
  EXPECT_EQ(std::get<double>(c.Cached(202)->value), -0.5);
}

// Another station's common address and an ASDU too short for its header are acknowledged and
// dropped: not cached, not queued, not called back.
TEST_F(Iec104Link, DropsForeignAndBrokenASDUs) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  std::mutex mu;
  std::vector<ASDU> called;
  c.SetOnASDU([&](const ASDU& a) {
    std::lock_guard lock(mu);
    called.push_back(a);
  });
  auto pending = std::make_shared<Pending>(kPendingCapacity);
  c.SetPending(pending);
  ASSERT_TRUE(c.Connect().has_value());
  station_.Queue(EncodeI(0, 0, BytesFromHex("09 01 03 00 02 00 2C 01 00 00 40 00")));  // CA 2
  station_.Queue(EncodeI(1, 0, BytesFromHex("09 01 03 00 01")));                       // 5 bytes
  station_.Queue(EncodeI(2, 0, kMeasurement201));
  // An answer to a command: queued for the transaction, not called back.
  station_.Queue(EncodeI(3, 0, BytesFromHex("2D 01 07 00 01 00 88 13 00 01")));
  ASSERT_TRUE(WaitUntil([&] { return station_.Count(0x01) == 4; }));
  ASSERT_TRUE(WaitUntil([&] { return pending->Size() == 2; }));
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(c.CacheSize(), 1u);
  EXPECT_TRUE(c.Cached(201).has_value());
  EXPECT_FALSE(c.Cached(300).has_value());
  EXPECT_FALSE(c.Cached(5000).has_value());  // commands are not cached
  std::lock_guard lock(mu);
  ASSERT_EQ(called.size(), 1u);
  EXPECT_EQ(called[0].points[0].ioa, 201u);
}

// The callback may close the client from the receive task: the link it runs on stays whole until
// the task has left it, and the client connects again afterwards.
TEST_F(Iec104Link, CallbackClosesTheClient) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  std::atomic<int> calls{0};
  c.SetOnASDU([&](const ASDU&) {
    c.Close();
    ++calls;
  });
  ASSERT_TRUE(c.Connect().has_value());
  station_.Queue(EncodeI(0, 0, kMeasurement201));
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.LastError()->Message(), "iec104: closed");
  ASSERT_TRUE(c.Connect().has_value());
  EXPECT_EQ(peer.Accepted(), 2);
  station_.Queue(EncodeI(0, 0, kMeasurement201));
  ASSERT_TRUE(WaitUntil([&] { return calls == 2; }));
}

// A sender waiting for window room learns of a close at once, with its reason.
TEST_F(Iec104Link, CloseWakesWindowWait) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer), clock_);
  ASSERT_TRUE(c.Connect().has_value());
  const Bytes asdu = Interrogation(c);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(c.SendASDU(asdu).has_value());
  auto waiting = std::async(std::launch::async, [&] { return c.SendASDU(asdu); });
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the sender and the idle task
  c.Close();
  const bool woke = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!woke) clock_.Advance(base::seconds(15));  // lets the sender go
  EXPECT_TRUE(woke);
  EXPECT_EQ(waiting.get().error().Message(), "iec104: closed");
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
