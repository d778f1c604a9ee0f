// The multiplexer's session against a scripted peer in memory: what it writes for each frame it
// reads, its protocol errors, flow control, keep-alive and half-close on a fake clock, and a
// mutation pass over its frame reader.
#include "platform/mux.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/clock.hpp"
#include "platform/mux_test_conn.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

// In the test peer's namespace, so that its short names stay apart from other test files'
// when they are compiled as one.
namespace tarveloquin::platform::muxtest {
namespace {

using namespace std::chrono_literals;
using T = MuxFrameType;

constexpr std::uint32_t kWindow = 262144;

struct MuxRig {
  Pipe pipe;
  base::FakeClock clock;
  std::unique_ptr<MuxSession> session;

  explicit MuxRig(MuxSettings settings = {}) {
    settings.clock = &clock;
    auto s = MuxSession::Server(pipe.Conn(), settings);
    EXPECT_TRUE(s.has_value());
    if (s) session = std::move(*s);
  }

  std::unique_ptr<MuxStream> Open(std::uint32_t id) {
    pipe.Send(T::kWindowUpdate, kMuxFlagSyn, id, 0);
    auto st = session->Accept(base::Context().WithTimeout(10s));
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return st ? std::move(*st) : nullptr;
  }

  bool Ended() { return session->Wait(base::Context().WithTimeout(10s)); }
};

std::string ReadAll(MuxStream& s, std::size_t want) {
  std::string got;
  std::vector<std::uint8_t> buf(70000);
  while (got.size() < want) {
    auto n = s.Read(base::Context().WithTimeout(10s), buf, kNoWaitDeadline);
    if (!n) {
      ADD_FAILURE() << n.error().Message();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

base::Status WriteText(MuxStream& s, const std::string& text) {
  return s.Write(base::Context().WithTimeout(10s),
                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                 kNoWaitDeadline);
}

TEST(MuxSession, StreamOpensCarriesBytesBothWaysAndHalfClosesWithFin) {
  MuxRig rig;
  auto st = rig.Open(1);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Id(), 1u);
  // The answer to a new stream is a window update with ACK and no extra credit.
  Frame ack;
  ASSERT_TRUE(rig.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kWindowUpdate, kMuxFlagAck, 1); }, &ack));
  EXPECT_EQ(ack.h.length, 0u);

  rig.pipe.Send(T::kData, 0, 1, 5, "hello");
  EXPECT_EQ(ReadAll(*st, 5), "hello");
  ASSERT_TRUE(WriteText(*st, "world"));
  Frame data;
  ASSERT_TRUE(rig.pipe.WaitFrame([](const Frame& f) { return IsFrame(f, T::kData, 0, 1); }, &data));
  EXPECT_EQ(std::string(data.payload.begin(), data.payload.end()), "world");

  // Our FIN; the peer may still send until its own FIN, then reads end.
  ASSERT_TRUE(st->CloseWrite());
  ASSERT_TRUE(rig.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kWindowUpdate, kMuxFlagFin, 1); }));
  EXPECT_FALSE(WriteText(*st, "more"));
  rig.pipe.Send(T::kData, kMuxFlagFin, 1, 3, "bye");
  EXPECT_EQ(ReadAll(*st, 3), "bye");
  std::vector<std::uint8_t> buf(8);
  auto eof = st->Read(base::Context().WithTimeout(10s), buf, kNoWaitDeadline);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(base::Is(eof.error(), kConnectionClosed));
  EXPECT_TRUE(testing::WaitUntil([&] { return rig.session->NumStreams() == 0; }));
}

TEST(MuxSession, ReturnsCreditAtHalfTheWindowAndWaitsForCreditToWrite) {
  MuxRig rig;
  auto st = rig.Open(1);
  ASSERT_TRUE(st);
  const std::string chunk(kWindow / 4, 'x');
  rig.pipe.Send(T::kData, 0, 1, chunk.size(), chunk);
  ReadAll(*st, chunk.size());
  // A quarter read: no credit yet.
  rig.pipe.Send(T::kPing, kMuxFlagSyn, 0, 9);
  ASSERT_TRUE(
      rig.pipe.WaitFrame([](const Frame& f) { return IsFrame(f, T::kPing, kMuxFlagAck, 0); }));
  for (const auto& f : rig.pipe.Written()) {
    EXPECT_FALSE(IsFrame(f, T::kWindowUpdate, 0, 1)) << "credit before half the window";
  }
  rig.pipe.Send(T::kData, 0, 1, chunk.size(), chunk);
  ReadAll(*st, chunk.size());
  Frame credit;
  ASSERT_TRUE(rig.pipe.WaitFrame([](const Frame& f) { return IsFrame(f, T::kWindowUpdate, 0, 1); },
                                 &credit));
  EXPECT_EQ(credit.h.length, kWindow / 2);

  // Our side: the whole window goes out, the rest waits for the peer's credit.
  const std::string big(kWindow + 1000, 'y');
  std::thread writer([&] { EXPECT_TRUE(WriteText(*st, big)); });
  auto sent = [&] {
    std::size_t n = 0;
    for (const auto& f : rig.pipe.Written()) {
      if (IsFrame(f, T::kData, 0, 1)) n += f.payload.size();
    }
    return n;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return sent() == kWindow; }));
  rig.pipe.Send(T::kWindowUpdate, 0, 1, 1000);
  ASSERT_TRUE(testing::WaitUntil([&] { return sent() == big.size(); }));
  writer.join();
}

TEST(MuxSession, ProtocolErrorsSendGoAwayOneAndEndTheSession) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> frames;
  };
  const std::vector<std::uint8_t> open1 = FrameBytes(T::kWindowUpdate, kMuxFlagSyn, 1, 0);
  const Case cases[] = {
      {"version not 0", {testing::BytesFromHex("010000010000000100000000")}},
      {"type above 3", {testing::BytesFromHex("000400000000000000000000")}},
      {"flag bit beyond the four", {testing::BytesFromHex("000000110000000100000000")}},
      {"SYN on an open id", {open1, FrameBytes(T::kData, kMuxFlagSyn, 1, 0)}},
      // Only the header is sent: the session must judge the length before reading anything.
      {"data beyond the window", {open1, FrameBytes(T::kData, 0, 1, kWindow + 1)}},
      {"data beyond what is left of the window",
       {open1, FrameBytes(T::kData, 0, 1, 200000, std::string(200000, 'a')),
        FrameBytes(T::kData, 0, 1, kWindow - 200000 + 1)}},
      {"ACK on a stream the peer opened", {open1, FrameBytes(T::kWindowUpdate, kMuxFlagAck, 1, 0)}},
      {"SYN with ACK", {FrameBytes(T::kWindowUpdate, kMuxFlagSyn | kMuxFlagAck, 1, 0)}},
      {"FIN twice",
       {open1, FrameBytes(T::kData, kMuxFlagFin, 1, 0), FrameBytes(T::kData, kMuxFlagFin, 1, 0)}},
      {"data on stream 0", {FrameBytes(T::kData, kMuxFlagSyn, 0, 0)}},
      {"ping with FIN", {FrameBytes(T::kPing, kMuxFlagFin, 0, 1)}},
      {"ping without SYN or ACK", {FrameBytes(T::kPing, 0, 0, 1)}},
      {"go away with a flag", {FrameBytes(T::kGoAway, kMuxFlagRst, 0, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxRig rig;
    for (const auto& f : c.frames) rig.pipe.Feed(f);
    ASSERT_TRUE(rig.Ended());
    ASSERT_TRUE(rig.pipe.WaitClosed());
    auto err = rig.session->Err();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(base::Is(*err, kMuxProtocolError)) << err->Message();
    auto written = rig.pipe.Written();
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(IsFrame(written.back(), T::kGoAway, 0, 0));
    EXPECT_EQ(written.back().h.length, kMuxGoAwayProtocolError);
    auto accepted = rig.session->Accept(base::Context().WithTimeout(10s));
    EXPECT_FALSE(accepted.has_value());
  }
}

// The go away goes out also when the session's owner closes the session the moment it ends (as
// the hub tunnel does), while the connection is still writing: Close lets it finish.
TEST(MuxSession, AProtocolErrorSendsGoAwayEvenWhenClosedAtOnce) {
  for (int run = 0; run < 20; run++) {
    SCOPED_TRACE(run);
    MuxRig rig;
    rig.pipe.HoldWrites(true);
    std::atomic<bool> closing{false};
    std::thread owner([&] {
      rig.session->Wait(base::Context().WithTimeout(10s));
      closing.store(true);
      rig.session->Close();
    });
    rig.pipe.Feed(testing::BytesFromHex("010000010000000100000000"));  // version 1
    ASSERT_TRUE(rig.pipe.WaitWriteHeld());
    ASSERT_TRUE(testing::WaitUntil([&] { return closing.load(); }));
    rig.pipe.HoldWrites(false);
    owner.join();
    ASSERT_TRUE(rig.pipe.WaitClosed());
    auto written = rig.pipe.Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(IsFrame(written.back(), T::kGoAway, 0, 0));
    EXPECT_EQ(written.back().h.length, kMuxGoAwayProtocolError);
  }
}

TEST(MuxSession, GoAwayFromThePeer) {
  {
    SCOPED_TRACE("normal: nothing changes");
    MuxRig rig;
    rig.pipe.Send(T::kGoAway, 0, 0, kMuxGoAwayNormal);
    auto st = rig.Open(1);
    ASSERT_TRUE(st);
    EXPECT_EQ(rig.session->PeerGoAway(), kMuxGoAwayNormal);
    EXPECT_FALSE(rig.session->Err().has_value());
  }
  for (std::uint32_t reason : {kMuxGoAwayProtocolError, kMuxGoAwayInternalError}) {
    SCOPED_TRACE(reason);
    MuxRig rig;
    auto st = rig.Open(1);
    ASSERT_TRUE(st);
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(8);
      auto r = st->Read(base::Context().WithTimeout(10s), buf, kNoWaitDeadline);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_TRUE(base::Is(r.error(), kConnectionClosed)) << r.error().Message();
      }
    });
    rig.pipe.Send(T::kGoAway, 0, 0, reason);
    ASSERT_TRUE(rig.Ended());
    reader.join();
    EXPECT_EQ(rig.session->Err()->Message(),
              reason == 1 ? "the peer ended the stream multiplexer session: protocol error (1)"
                          : "the peer ended the stream multiplexer session: internal error (2)");
    for (const auto& f : rig.pipe.Written()) EXPECT_NE(f.h.Type(), T::kGoAway);
    EXPECT_TRUE(rig.pipe.WaitClosed());
  }
}

TEST(MuxSession, AnswersPingsAtOnceAndPingsThePeer) {
  MuxRig rig;
  rig.pipe.Send(T::kPing, kMuxFlagSyn, 0, 0xabcdef01);
  Frame pong;
  ASSERT_TRUE(rig.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kPing, kMuxFlagAck, 0); }, &pong));
  EXPECT_EQ(pong.h.length, 0xabcdef01u);

  std::optional<base::Result<base::Duration>> rtt;
  std::thread pinger([&] { rtt = rig.session->Ping(base::Context().WithTimeout(10s)); });
  Frame ping;
  ASSERT_TRUE(rig.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kPing, kMuxFlagSyn, 0); }, &ping));
  rig.pipe.Send(T::kPing, kMuxFlagAck, 0, ping.h.length);
  pinger.join();
  ASSERT_TRUE(rtt && rtt->has_value());
}

// A peer that pings without reading the answers: the session stops reading once 4096 frames
// without payload wait for the connection, and answers every ping once it can write again.
TEST(MuxSession, PingAnswersWaitingForTheConnectionAreBounded) {
  MuxRig rig;
  rig.pipe.HoldWrites(true);
  rig.pipe.Send(T::kPing, kMuxFlagSyn, 0, 0);
  ASSERT_TRUE(rig.pipe.WaitWriteHeld());  // the first answer is being written
  constexpr std::size_t kPings = 4 * 4096;
  std::vector<std::uint8_t> flood;
  for (std::uint32_t i = 1; i <= kPings; ++i) {
    auto f = FrameBytes(T::kPing, kMuxFlagSyn, 0, i);
    flood.insert(flood.end(), f.begin(), f.end());
  }
  rig.pipe.Feed(flood);
  // Beyond the 4096 answers queued, the session holds at most its 64 KiB read buffer.
  const std::size_t left = (kPings - 4096) * kMuxHeaderSize - 65536;
  EXPECT_FALSE(testing::WaitUntil([&] { return rig.pipe.Unread() < left; }, 300ms));
  rig.pipe.HoldWrites(false);
  EXPECT_TRUE(testing::WaitUntil([&] { return rig.pipe.Written().size() == kPings + 1; }, 30s));
  EXPECT_FALSE(rig.session->Err().has_value());
}

// Many tiny data frames (appended to one another as they arrive) come out whole and in order.
TEST(MuxSession, TinyDataFramesAreReadInOrder) {
  MuxRig rig;
  auto st = rig.Open(1);
  ASSERT_TRUE(st);
  std::string want;
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 3000; ++i) {
    std::string part = std::to_string(i) + (i % 97 == 0 ? std::string(5000, 'x') : ",");
    want += part;
    auto f = FrameBytes(T::kData, 0, 1, static_cast<std::uint32_t>(part.size()), part);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  ASSERT_LT(want.size(), kWindow);
  rig.pipe.Feed(bytes);
  EXPECT_EQ(ReadAll(*st, want.size()), want);
  EXPECT_FALSE(rig.session->Err().has_value());
}

TEST(MuxSession, FramesForUnknownStreamsAreReadAndDropped) {
  MuxRig rig;
  rig.pipe.Send(T::kData, 0, 99, 100000, std::string(100000, 'z'));
  rig.pipe.Send(T::kWindowUpdate, kMuxFlagFin, 77, 5);
  rig.pipe.Send(T::kData, kMuxFlagRst, 75, 0);
  auto st = rig.Open(1);
  ASSERT_TRUE(st);
  rig.pipe.Send(T::kData, 0, 1, 2, "ok");
  EXPECT_EQ(ReadAll(*st, 2), "ok");
  EXPECT_FALSE(rig.session->Err().has_value());
}

TEST(MuxSession, RefusesTheStreamBeyondTheBacklogWithRst) {
  MuxRig rig;
  for (std::uint32_t i = 0; i < 257; ++i)
    rig.pipe.Send(T::kWindowUpdate, kMuxFlagSyn, 2 * i + 1, 0);
  rig.pipe.Send(T::kData, 0, 513, 4, "lost");  // for the refused stream: dropped
  Frame rst;
  ASSERT_TRUE(rig.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kWindowUpdate, kMuxFlagRst, 513); }, &rst));
  EXPECT_EQ(rig.session->NumStreams(), 256u);
  for (std::uint32_t i = 0; i < 256; ++i) {
    auto st = rig.session->Accept(base::Context().WithTimeout(10s));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ((*st)->Id(), 2 * i + 1);
  }
  // Room again.
  auto again = rig.Open(515);
  EXPECT_TRUE(again);
}

TEST(MuxSession, ResetsAndEndsWakeBlockedCalls) {
  MuxRig rig;
  auto a = rig.Open(1);
  auto b = rig.Open(3);
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> buf(8);
  std::optional<base::Error> readA, readB;
  std::thread ta([&] {
    auto r = a->Read(base::Context().WithTimeout(10s), buf, kNoWaitDeadline);
    if (!r) readA = r.error();
  });
  std::vector<std::uint8_t> buf2(8);
  std::thread tb([&] {
    auto r = b->Read(base::Context().WithTimeout(10s), buf2, kNoWaitDeadline);
    if (!r) readB = r.error();
  });
  rig.pipe.Send(T::kWindowUpdate, kMuxFlagRst, 1, 0);
  ta.join();
  ASSERT_TRUE(readA);
  EXPECT_TRUE(base::Is(*readA, kMuxStreamReset)) << readA->Message();
  rig.session->Close();
  tb.join();
  ASSERT_TRUE(readB);
  EXPECT_TRUE(base::Is(*readB, kConnectionClosed)) << readB->Message();
  EXPECT_EQ(rig.session->Err()->Message(), "the stream multiplexer session was closed");
  EXPECT_TRUE(rig.pipe.Closed());

  // Our own reset, and a read past its deadline.
  MuxRig rig2;
  auto c = rig2.Open(1);
  ASSERT_TRUE(c);
  auto late = c->Read(base::Context(), buf, std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::IsTimeout(late.error()));
  c->Reset();
  EXPECT_TRUE(rig2.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kWindowUpdate, kMuxFlagRst, 1); }));
  EXPECT_FALSE(WriteText(*c, "x"));
}

TEST(MuxSession, KeepAliveOnTheFakeClock) {
  MuxRig rig;
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.clock.Advance(19s);
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  EXPECT_TRUE(rig.pipe.Written().empty());
  rig.clock.Advance(1s);
  Frame ping;
  ASSERT_TRUE(rig.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kPing, kMuxFlagSyn, 0); }, &ping));
  rig.pipe.Send(T::kPing, kMuxFlagAck, 0, ping.h.length);
  // Frames are handled in order: once the peer's own ping is answered, so was the keep-alive.
  rig.pipe.Send(T::kPing, kMuxFlagSyn, 0, 555);
  ASSERT_TRUE(rig.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kPing, kMuxFlagAck, 0) && f.h.length == 555; }));
  // Answered: the next one is 20 s after the answer, and this one goes unanswered.
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.clock.Advance(20s);
  ASSERT_TRUE(rig.pipe.WaitFrame([&](const Frame& f) {
    return IsFrame(f, T::kPing, kMuxFlagSyn, 0) && f.h.length != ping.h.length;
  }));
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.clock.Advance(19s);
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  EXPECT_FALSE(rig.session->Err().has_value());
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.Ended());
  EXPECT_EQ(rig.session->Err()->Message(), "the peer did not answer a keep-alive ping within 20s");
  EXPECT_TRUE(rig.pipe.WaitClosed());
}

TEST(MuxSession, HalfClosedStreamIsResetAfterFiveMinutes) {
  MuxSettings settings;
  settings.enableKeepAlive = false;
  MuxRig rig(settings);
  auto st = rig.Open(1);
  auto other = rig.Open(3);
  ASSERT_TRUE(st && other);
  ASSERT_TRUE(st->CloseWrite());
  ASSERT_TRUE(other->CloseWrite());
  rig.pipe.Send(T::kData, kMuxFlagFin, 3, 0);  // this one finishes in time
  ASSERT_TRUE(testing::WaitUntil([&] { return rig.session->NumStreams() == 1; }));
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  rig.clock.Advance(4min + 59s);
  ASSERT_TRUE(rig.clock.WaitForSleepers(1));
  for (const auto& f : rig.pipe.Written())
    EXPECT_FALSE(IsFrame(f, T::kWindowUpdate, kMuxFlagRst, 1));
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.pipe.WaitFrame(
      [](const Frame& f) { return IsFrame(f, T::kWindowUpdate, kMuxFlagRst, 1); }));
  EXPECT_EQ(rig.session->NumStreams(), 0u);
  for (const auto& f : rig.pipe.Written())
    EXPECT_FALSE(IsFrame(f, T::kWindowUpdate, kMuxFlagRst, 3));
}

TEST(MuxSession, AFailedWriteEndsTheSession) {
  MuxRig rig;
  rig.pipe.FailWrites();
  rig.pipe.Send(T::kPing, kMuxFlagSyn, 0, 1);
  ASSERT_TRUE(rig.Ended());
  EXPECT_EQ(rig.session->Err()->Message(),
            "the stream multiplexer cannot write to its connection: broken pipe");
  EXPECT_TRUE(rig.pipe.WaitClosed());
}

// Valid frame sequences edited at random, fed to a session that then sees the end of its input:
// whatever the bytes, it ends cleanly (no crash, no leak, no allocation from a length beyond a
// window: the sanitizers watch).
TEST(MuxSession, MutationPassOverTheFrameReader) {
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::vector<std::uint8_t>> seeds = {
      join({FrameBytes(T::kWindowUpdate, kMuxFlagSyn, 1, 0), FrameBytes(T::kData, 0, 1, 5, "hello"),
            FrameBytes(T::kData, kMuxFlagFin, 1, 0)}),
      join({FrameBytes(T::kData, kMuxFlagSyn, 3, 3, "abc"),
            FrameBytes(T::kWindowUpdate, 0, 3, 4096), FrameBytes(T::kPing, kMuxFlagSyn, 0, 7),
            FrameBytes(T::kWindowUpdate, kMuxFlagRst, 3, 0)}),
      join({FrameBytes(T::kPing, kMuxFlagAck, 0, 1), FrameBytes(T::kGoAway, 0, 0, 0),
            FrameBytes(T::kData, kMuxFlagSyn | kMuxFlagFin, 5, 2, "hi")}),
  };
  const std::uint8_t boundary[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x08,
                                   0x0f, 0x10, 0x7f, 0x80, 0xff};
  std::mt19937 rng(115);
  for (int i = 0; i < 1500; ++i) {
    auto input = testing::MutateSeed(seeds, boundary, rng);
    MuxSettings settings;
    settings.enableKeepAlive = false;
    MuxRig rig(settings);
    rig.pipe.Feed(input);
    rig.pipe.EndInput();
    // Take what is offered, as a server would, and read it.
    for (;;) {
      auto st = rig.session->Accept(base::Context().WithTimeout(10s));
      if (!st) break;
      std::vector<std::uint8_t> buf(64);
      (void)(*st)->Read(base::Context().WithTimeout(10ms), buf, kNoWaitDeadline);
    }
    ASSERT_TRUE(rig.Ended()) << "input " << i;
    ASSERT_TRUE(rig.pipe.WaitClosed()) << "input " << i;
    // A protocol error is answered by go away 1, and nothing follows a go away.
    const auto written = rig.pipe.Written();
    const auto err = rig.session->Err();
    ASSERT_TRUE(err.has_value()) << "input " << i;
    if (base::Is(*err, kMuxProtocolError)) {
      ASSERT_FALSE(written.empty()) << "input " << i;
      EXPECT_TRUE(IsFrame(written.back(), T::kGoAway, 0, 0) &&
                  written.back().h.length == kMuxGoAwayProtocolError)
          << "input " << i << ": " << err->Message();
    }
    for (std::size_t f = 0; f + 1 < written.size(); ++f) {
      EXPECT_NE(written[f].h.Type(), T::kGoAway) << "input " << i;
    }
  }
}

}  // namespace
}  // namespace tarveloquin::platform::muxtest
