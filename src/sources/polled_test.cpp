#include "sources/polled.hpp"

#include "sources/polled_fixture.hpp"

namespace tarveloquin::sources {
namespace {

using namespace polled_fixture;  // NOLINT: the fixture's helpers

TEST_F(PolledTest, UnreachableDeviceBacksOffAndMarksEveryTagDisconnected) {
  struct Case {
    std::int64_t reconnectMs, maxBackoffMs;
    std::vector<int> waitsS;
  };
  for (const Case& c : {Case{0, 0, {2, 4, 8, 16, 32, 60, 60}}, Case{10000, 5000, {10, 5, 5}}}) {
    SCOPED_TRACE(c.reconnectMs);
    Recorder local;
    devices_[0].limits.reconnectIntervalMs = c.reconnectMs;
    devices_[0].limits.maxBackoffMs = c.maxBackoffMs;
    project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
    proto_.port = ClosedPort();
    Deps deps;
    deps.logf = local.Log();
    deps.clock = &clock_;
    auto d = NewPolled(proto_.Spec(), project_, ConfigureLine(devices_), deps);
    ASSERT_TRUE(d);
    (*d)->Start(base::Context(), local.EmitFn());
    for (std::size_t i = 0; i < c.waitsS.size(); ++i) {
      ASSERT_TRUE(WaitUntil([&] { return (*d)->Status()[0].errors == i + 1; }));
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      auto s = (*d)->Status()[0];
      EXPECT_EQ(s.state, "error");
      EXPECT_NE(s.lastError, "");
      EXPECT_EQ(s.retryInMs, c.waitsS[i] * 1000) << "attempt " << i + 1;
      EXPECT_EQ(local.Count(tags::kDisconnected), 2 * (i + 1));
      if (i + 1 < c.waitsS.size()) clock_.Advance(seconds(c.waitsS[i]));
    }
    auto a = local.Of("a");
    EXPECT_EQ(a.back().quality, tags::kDisconnected);
    EXPECT_EQ(a.back().error, (*d)->Status()[0].lastError);
    EXPECT_TRUE(a.back().sourceTimestamp.IsZero());
    EXPECT_FALSE(a.back().gatewayTimestamp.IsZero());
    EXPECT_EQ(local.Logged("info line Dev1: connecting"), static_cast<int>(c.waitsS.size()));
    (*d)->Close();
  }
}

TEST_F(PolledTest, ReconnectAfterFailuresRestartsTheBackOff) {
  LineServer server;
  server.Answer("x", "OK 0007");
  project_.tags = {MakeTag("a", "x")};
  proto_.port = ClosedPort();
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 4000);

  proto_.port = server.Port();
  clock_.Advance(seconds(4));
  RestAfter(1);
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Status().lastError, "");
  EXPECT_EQ(rec_.Of("a").back().quality, tags::kGood);

  // The server closes the link once it has held (answered, and up for the reconnect interval):
  // the tag is DISCONNECTED, the next attempt fails and waits the reconnect interval again, not
  // 8 s.
  clock_.Advance(seconds(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  proto_.port = ClosedPort();
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 4; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 2000);
  auto a = rec_.Of("a");
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[a.size() - 2].quality, tags::kDisconnected);  // the dropped read
  EXPECT_EQ(rec_.Logged("info line Dev1: connected"), 1);
}

// A link that has held starts the back-off over while it is up, not only when a read finds it
// lost: once a link lost otherwise (by a write) cannot be made again, the attempt waits the
// reconnect interval, not what an earlier failure had grown the wait to.
TEST_F(PolledTest, ALinkThatHeldStartsTheBackOffOverWhileItIsUp) {
  LineServer server;
  server.Answer("x", "OK 0007");
  project_.tags = {MakeTag("a", "x")};
  proto_.port = ClosedPort();
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 2000);

  // Back, and answering every second for longer than the reconnect interval.
  proto_.port = server.Port();
  clock_.Advance(seconds(2));
  RestAfter(1);
  for (std::uint64_t round = 2; round <= 4; ++round) {
    clock_.Advance(seconds(1));
    RestAfter(round);
  }
  EXPECT_EQ(Status().state, "connected");

  // A write loses the link; the reconnect is refused.
  server.Answer("W", "DROP");
  proto_.port = ClosedPort();
  auto* writer = dynamic_cast<Writer*>(driver_.get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->Write(base::Context(), WriteRequest{project_.tags[0], base::Json(5), {5}}));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 3; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().state, "error");
  EXPECT_EQ(Status().retryInMs, 2000);
}

// A device that accepts the connection but closes it at every request (it refuses what the
// client sends) is a failed attempt each time: connections follow the back-off, never one per
// tag. A link that held (answered, and up for the reconnect interval) reconnects at once and
// starts the back-off over; one that answers and drops sooner goes on backing off.
TEST_F(PolledTest, ALinkLostBeforeAnyAnswerBacksOff) {
  LineServer server;
  server.Answer("x", "DROP");
  server.Answer("y", "DROP");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  Start();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(WaitUntil([&] { return Status().errors == static_cast<std::uint64_t>(attempt); }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(server.Accepted(), attempt);
    EXPECT_EQ(Status().retryInMs, 2000 << (attempt - 1));
    EXPECT_EQ(rec_.Of("b").back().quality, tags::kDisconnected);
    if (attempt < 3) clock_.Advance(milliseconds(2000 << (attempt - 1)));
  }

  // The device answers again: the next attempt reads both tags and the back-off starts over.
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  clock_.Advance(seconds(8));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("b").back().quality == tags::kGood; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(server.Accepted(), 4);
  // Lost after good answers and the reconnect interval: the link comes back at once; lost again
  // before an answer, it waits the reconnect interval, not the 16 s the back-off had reached.
  clock_.Advance(seconds(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  server.Answer("x", "DROP");
  server.Answer("y", "DROP");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 5 && Status().errors == 5; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 2000);
  EXPECT_EQ(server.Accepted(), 5);

  // Answers, then drops the link within the reconnect interval: a failed attempt, and the wait
  // grows (4 s after the 2 s just waited).
  server.Answer("y", "OK 0002");
  server.Answer("x", "OK 0001");
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil(
      [&] { return server.Accepted() == 6 && rec_.Of("b").back().quality == tags::kGood; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 6; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 4000);
  EXPECT_EQ(server.Accepted(), 6);
}

// A link the device or a firewall closes while it sits idle between rounds is found closed by the
// next round's first request: a lost link, no fault of the tag that request read. No tag is
// marked for it (a device of one tag would have its tag read apart), and the tags are read on a new
// link at once, on every path: a link that stayed up for the longest back-off held, even after a
// single answer, since dialling again at once then costs no more connections than backing off.
TEST_F(PolledTest, ALinkCutWhileIdleIsNoTagsFault) {
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    bool many;
  };
  const Case cases[] = {
      {"one tag", {"a"}, false},
      {"two tags, one per request", {"a", "b"}, false},
      {"two tags in one request", {"a", "b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineServer server;
    Recorder local;
    project_.tags.clear();
    for (const std::string& id : c.tags) {
      server.Answer(id, "OK 0001");
      project_.tags.push_back(MakeTag(id, id));
      project_.tags.back().pollIntervalMs = 60000;
    }
    proto_.port = server.Port();
    proto_.many = c.many;
    Deps deps;
    deps.logf = local.Log();
    deps.clock = &clock_;
    auto d = NewPolled(proto_.Spec(), project_, ConfigureLine(devices_), deps);
    ASSERT_TRUE(d);
    (*d)->Start(base::Context(), local.EmitFn());
    auto good = [&](std::size_t n) {
      for (const std::string& id : c.tags) {
        auto values = local.Of(id);
        if (values.empty() || values.back().quality != tags::kGood) return false;
        if (static_cast<std::size_t>(std::ranges::count_if(
                values, [](const tags::Value& v) { return v.quality == tags::kGood; })) != n) {
          return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(WaitUntil([&] { return good(1); }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    for (std::size_t cut = 1; cut <= 4; ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_TRUE(server.CutIdle());
      clock_.Advance(seconds(60));
      // Read on a new link in the same minute: no back-off to wait out.
      ASSERT_TRUE(WaitUntil([&] { return good(cut + 1); }));
      ASSERT_TRUE(clock_.WaitForSleepers(1));
    }
    EXPECT_EQ(server.Accepted(), 5);
    (*d)->Close();
    EXPECT_EQ(std::ranges::count_if(
                  local.lines,
                  [](const std::string& line) { return line.find("apart") != std::string::npos; }),
              0)
        << fmt::format("{}", fmt::join(local.lines, "\n"));
  }

  // Polled every second, a device of one tag whose link is closed after every answer cannot be
  // told from one cut while idle: it is backed off as a lost link (a few connections a minute),
  // and its tag is never marked, so it reads at the back-off's pace.
  LineServer server;
  server.Answer("x", "OK 0001");
  server.EndAfterEveryAnswer(true);
  Recorder local;
  project_.tags = {MakeTag("a", "x")};
  proto_.port = server.Port();
  proto_.many = false;
  Deps deps;
  deps.logf = local.Log();
  deps.clock = &clock_;
  auto d = NewPolled(proto_.Spec(), project_, ConfigureLine(devices_), deps);
  ASSERT_TRUE(d);
  (*d)->Start(base::Context(), local.EmitFn());
  ASSERT_TRUE(WaitUntil([&] { return local.Count(tags::kGood) == 1; }));
  int firstMinute = 0;
  for (int second = 1; second <= 180; ++second) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
    if (second == 60) firstMinute = server.Accepted();
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  (*d)->Close();
  EXPECT_LE(firstMinute, 8);
  EXPECT_LE(server.Accepted() - firstMinute, 5);
  EXPECT_GE(local.Count(tags::kGood), 4u);
  EXPECT_EQ(
      local.Logged("info line Dev1: tag Ta dropped the link when read alone; it is read apart"), 0)
      << fmt::format("{}", fmt::join(local.lines, "\n"));
}

// A read that drops the link ends the round. The tags after it are not read: they get the
// failed read's error as DISCONNECTED, stay due and are read first after the reconnect, even when
// the reconnect took so long that the failing tag is due again by then. Here every drop makes the
// next connection attempt fail, so the failing tag is due again at each reconnect.
TEST_F(PolledTest, TagsAfterOneThatDropsTheLinkAreReadFirstAfterTheReconnect) {
  LineServer server;
  server.Answer("x", "DROP");
  server.Answer("y", "OK 0007");
  const int closed = ClosedPort();
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  // Each time "a" is marked disconnected the next connection attempt fails.
  auto tap = [this, closed](const tags::Value& v) {
    if (v.tagId == "a" && v.quality == tags::kDisconnected) proto_.port = closed;
  };
  Emit inner = rec_.EmitFn();
  driver_->Start(base::Context(), Emit(
                                      [inner, tap](tags::Value v) {
                                        tap(v);
                                        inner(std::move(v));
                                      },
                                      [inner, tap](TagHandle h, tags::Value v) {
                                        tap(v);
                                        inner(h, std::move(v));
                                      }));
  // The dropped read (no answer came on that link, so the next attempt waits the reconnect
  // interval) and the failed connection attempt after it.
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  auto a = rec_.Of("a");
  auto b = rec_.Of("b");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].quality, tags::kDisconnected);
  EXPECT_FALSE(a.at(0).error.empty());
  EXPECT_EQ(b[0].error, a.at(0).error);

  proto_.port = server.Port();
  clock_.Advance(seconds(4));
  // "b" is read before "a" drops the link again (and the next attempt, after the back-off, marks
  // both disconnected).
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 3; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(milliseconds(Status().retryInMs));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 4; }));
  b = rec_.Of("b");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[2].quality, tags::kGood);
  EXPECT_EQ(b[2].Number(), 7.0);
  EXPECT_EQ(b[3].quality, tags::kDisconnected);
}

TEST_F(PolledTest, ReadsDecodeAndCountWithRoundTripTimes) {
  LineServer server;
  server.Answer("x", "OK 0102");
  server.Answer("f", "OK 4148 0000");  // 12.5 as float32
  server.Answer("bit", "OK ffff");
  project_.tags = {MakeTag("a", "x"), MakeTag("f", "f", "float32"), MakeTag("c", "bit", "bit")};
  project_.tags[2].bit = 16;
  proto_.port = server.Port();
  proto_.clock = &clock_;
  proto_.rtt = std::chrono::microseconds(2500);
  // Tags resolved when the driver is built are emitted by their handles, the others by name.
  resolve_ = [](std::string_view id) {
    return id == "a" ? TagHandle(4) : id == "f" ? TagHandle(0) : TagHandle();
  };
  Build();
  Start();
  RestAfter(1);
  EXPECT_THAT(rec_.ByHandle(), ::testing::UnorderedElementsAre(std::pair("a", TagHandle(4)),
                                                               std::pair("f", TagHandle(0))));

  auto a = rec_.Of("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].quality, tags::kGood);
  EXPECT_EQ(a[0].value, tags::AnyValue(258.0));
  EXPECT_EQ(a[0].raw, (std::vector<std::uint16_t>{0x0102}));
  EXPECT_DOUBLE_EQ(a[0].responseMs, 2.5);
  EXPECT_TRUE(a[0].sourceTimestamp.Equal(a[0].gatewayTimestamp));
  EXPECT_EQ(rec_.Of("f").at(0).value, tags::AnyValue(12.5));
  // A bit beyond the word is the codec's error; the raw words stay and the read counts.
  auto c = rec_.Of("c").at(0);
  EXPECT_EQ(c.quality, tags::kConfigError);
  EXPECT_NE(c.error, "");
  EXPECT_EQ(c.raw, (std::vector<std::uint16_t>{0xffff}));

  clock_.Advance(seconds(1));
  RestAfter(2);
  auto s = Status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.link, "line 127.0.0.1");
  EXPECT_EQ(s.requests, 6u);
  EXPECT_EQ(s.success, 6u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.cycles, 2u);
  EXPECT_EQ(s.tags, 3);
  EXPECT_DOUBLE_EQ(s.avgRttMs, 2.5);
  EXPECT_DOUBLE_EQ(s.lastRttMs, 2.5);
  EXPECT_DOUBLE_EQ(s.cycleMs, 7.5);
  EXPECT_FALSE(s.lastOkAt.IsZero());
  EXPECT_EQ(s.retryInMs, 0);
}

TEST_F(PolledTest, TagErrorIsLoggedOnceAndItsRecoveryOnce) {
  LineServer server;
  server.Answer("x", "ERR busy");
  server.Answer("y", "OK 0001");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  Start();
  RestAfter(1);
  for (std::uint64_t n = 2; n <= 3; ++n) {
    clock_.Advance(seconds(1));
    RestAfter(n);
  }
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Ta: busy"), 1);
  auto a = rec_.Of("a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].quality, tags::kBad);
  EXPECT_EQ(a[2].error, "busy");
  EXPECT_EQ(rec_.Of("b").back().quality, tags::kGood);  // the other tag reads on
  EXPECT_EQ(Status().lastError, "tag Ta: busy");
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Status().errors, 3u);

  server.Answer("x", "ERR gone");  // another text is logged again
  clock_.Advance(seconds(1));
  RestAfter(4);
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Ta: gone"), 1);

  server.Answer("x", "OK 0002");
  for (std::uint64_t n = 5; n <= 6; ++n) {
    clock_.Advance(seconds(1));
    RestAfter(n);
  }
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Ta reads again"), 1);
  EXPECT_EQ(Status().lastError, "");
  EXPECT_EQ(rec_.Of("a").back().quality, tags::kGood);
}

// A device whose link is up but whose every read fails is in error with the last failure, not
// connected; its next good value makes it connected again.
TEST_F(PolledTest, ADeviceWhoseEveryReadFailsIsInError) {
  LineServer server;
  server.Answer("x", "ERR busy");
  server.Answer("y", "ERR gone");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(Status().state, "error");
  EXPECT_EQ(Status().lastError, "tag Tb: gone");
  EXPECT_EQ(server.Accepted(), 1);  // the link is kept

  server.Answer("y", "OK 0001");
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Status().lastError, "tag Ta: busy");  // the tag that still fails
}

// A reading that does not decode is the tag's failure like a refused read: logged once while it
// lasts, not taken for a recovery on every read, and its recovery logged when it decodes.
TEST_F(PolledTest, ValueThatDoesNotDecodeIsLoggedOnce) {
  LineServer server;
  server.Answer("x", "ERR busy");
  project_.tags = {MakeTag("a", "x", "nonsense")};
  proto_.port = server.Port();
  Build();
  Start();
  RestAfter(1);
  server.Answer("x", "OK 0001");
  for (std::uint64_t n = 2; n <= 4; ++n) {
    clock_.Advance(seconds(1));
    RestAfter(n);
  }
  EXPECT_EQ(rec_.Of("a").back().quality, tags::kConfigError);
  const std::string undecoded = rec_.Of("a").back().error;
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Ta: busy"), 1);
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Ta: " + undecoded), 1);
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Ta reads again"), 0);
  EXPECT_EQ(Status().lastError, "tag Ta: " + undecoded);
}

// A device that answers nothing costs one time-out a round, not one per tag: the tags the round
// then skips are TIMEOUT with a text of their own that says they were not read and why, not
// another tag's error, on both paths.
TEST_F(PolledTest, TagsASilentRoundSkipsSayTheyWereNotRead) {
  for (const bool many : {false, true}) {
    SCOPED_TRACE(many);
    LineServer server;
    Recorder local;
    for (const char* id : {"x", "y", "z", "M"}) server.Answer(id, "HANG");
    devices_[0].limits.timeoutMs = 50;
    project_.tags = {MakeTag("a", "x"), MakeTag("b", "y"), MakeTag("c", "z")};
    proto_.port = server.Port();
    proto_.many = many;
    Deps deps;
    deps.logf = local.Log();
    deps.clock = &clock_;
    auto d = NewPolled(proto_.Spec(), project_, ConfigureLine(devices_), deps);
    ASSERT_TRUE(d);
    (*d)->Start(base::Context(), local.EmitFn());
    ASSERT_TRUE(WaitUntil([&] { return !local.Of("c").empty(); }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    (*d)->Close();
    const tags::Value first = local.Of(many ? "a" : "b").at(0);
    const tags::Value skipped = local.Of("c").at(0);
    EXPECT_EQ(skipped.quality, tags::kTimeout);
    EXPECT_EQ(first.quality, tags::kTimeout);
    EXPECT_EQ(skipped.error,
              fmt::format("not read, the device did not answer this round: {}", first.error));
    EXPECT_EQ(server.Requests("R"), many ? 1 : 2);
  }
}

TEST_F(PolledTest, TimeoutKeepsTheLinkAndLostLinkSkipsTheRestOfTheCycle) {
  LineServer server;
  server.Answer("x", "HANG");
  server.Answer("y", "OK 0001");
  devices_[0].limits.timeoutMs = 50;
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(rec_.Of("a").at(0).quality, tags::kTimeout);
  EXPECT_EQ(rec_.Of("b").at(0).quality, tags::kGood);
  EXPECT_EQ(Status().timeouts, 1u);
  EXPECT_EQ(Status().state, "connected");

  // The link is lost on the first tag: the second is not read against a dead connection but
  // marked disconnected with the lost read's error. The link had not held (up for less than the
  // reconnect interval): the next pass connects again after that interval and reads it.
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(Status().retryInMs, 2000);
  clock_.Advance(seconds(2));
  RestAfter(3);
  auto a = rec_.Of("a");
  auto b = rec_.Of("b");
  EXPECT_EQ(a.back().quality, tags::kDisconnected);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].quality, tags::kDisconnected);
  EXPECT_EQ(b[1].error, a.back().error);
  EXPECT_EQ(b[2].quality, tags::kGood);
  EXPECT_EQ(Status().requests, 5u);  // "b" first, then "a", due again after the wait
  // "a" dropped a link that answered a second time: it is read apart from now on, and the link
  // it dropped is made again at once for the others.
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 3; }));
}

TEST_F(PolledTest, DeviceWithoutTagsIsKeptConnected) {
  LineServer server;
  proto_.port = server.Port();
  devices_[0].enabled = false;
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  auto s = Status();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.tags, 0);
  EXPECT_EQ(s.cycles, 0u);
  EXPECT_EQ(server.Accepted(), 1);
}

// A connection that never opens.
class RefusedConn final : public Conn {
 public:
  void Close() override {}
  base::Status Connect(const base::Context&) override { return base::Fail("refused"); }
  bool Connected() override { return false; }
};

struct PressSettings {
  std::string host;
  std::int64_t port = 0;
};

TEST(RegisterPolledTest, TheDeviceSettingsReachDialAndLink) {
  std::mutex mu;
  std::vector<std::string> seen;
  PolledKind<PressSettings, std::string> kind{
      .protocols = {"test-press-a", "test-press-b"},
      .parse = [](const project::Device& d) -> base::Result<PressSettings> {
        if (d.host.empty()) return base::Fail("host is required");
        return PressSettings{d.host, d.port == 0 ? 7000 : d.port};
      },
      .spec = {
          .name = "press",
          .dial = [&](const Configured<PressSettings>& d) -> base::Result<std::unique_ptr<Conn>> {
            std::lock_guard lock(mu);
            seen.push_back(fmt::format("{} {}:{}", d.device.name, d.config.host, d.config.port));
            return std::make_unique<RefusedConn>();
          },
          .parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; },
          .read = [](const base::Context&, Conn&, const std::string&) -> base::Result<Reading> {
            return 1;
          },
          .link =
              [](const Configured<PressSettings>& d) {
                return fmt::format("{}:{}", d.config.host, d.config.port);
              },
      }};
  // A kind without a read is refused before it takes its ids.
  auto incomplete = kind;
  incomplete.protocols = {"test-press-incomplete"};
  incomplete.spec.read = nullptr;
  EXPECT_FALSE(RegisterPolled(incomplete));
  EXPECT_FALSE(Supported("test-press-incomplete"));
  // The entry RegisterPolled adds, for this test's lifetime.
  TestEntry entry(AsDriverKind(kind));
  EXPECT_EQ(AddressingOf("test-press-b"), Addressing::kText);

  base::FakeClock clock;
  project::Project p;
  p.devices = {MakeDevice("d1"), MakeDevice("d2")};
  p.devices[0].protocol = "test-press-a";
  p.devices[1].protocol = "test-press-b";
  p.devices[1].host = "10.0.0.2";
  p.devices[1].port = 7100;
  auto built = BuildAll(p, Deps{.clock = &clock});
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_EQ(built->size(), 1u);
  Driver& driver = *built->at(0).driver;
  EXPECT_FALSE(Writes(driver));  // the kind has no write
  auto status = driver.Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].link, "127.0.0.1:7000");
  EXPECT_EQ(status[1].link, "10.0.0.2:7100");
  driver.Start(base::Context(), [](tags::Value) {});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  driver.Close();
  std::vector<std::string> dialled;
  {
    std::lock_guard lock(mu);
    dialled = seen;
  }
  std::sort(dialled.begin(), dialled.end());
  EXPECT_THAT(dialled, ::testing::ElementsAre("Dev1 127.0.0.1:7000", "Dev2 10.0.0.2:7100"));

  p.devices[1].host.clear();
  auto failed = BuildAll(p, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "device \"Dev2\": host is required");
}

TEST(LittleEndianWordsTest, Cases) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    int size;
    std::vector<std::uint16_t> want;
  };
  for (const Case& c :
       {Case{{0x78, 0x56, 0x34, 0x12}, 4, {0x1234, 0x5678}}, Case{{1, 2, 3}, 1, {0x0102, 0x0300}},
        Case{{0x2a}, 1, {0x002a}}, Case{{1, 2, 3, 4, 5}, 2, {0x0201, 0x0403}}}) {
    auto r = LittleEndianWords(c.bytes, c.size);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(LittleEndianWords({}, 0).error().Message(), "element size must be positive");
  std::vector<std::uint8_t> three{1, 2, 3};
  EXPECT_EQ(LittleEndianWords(three, 4).error().Message(), "need 4 bytes, got 3");
}

TEST(WordCountTest, Cases) {
  for (auto [type, want] : std::vector<std::pair<std::string, int>>{{"real", 2},
                                                                    {"int32", 2},
                                                                    {"uint64", 4},
                                                                    {"float64", 4},
                                                                    {"ascii", 1},
                                                                    {"nope", 1},
                                                                    {"uint16", 1}}) {
    EXPECT_EQ(WordCount(type), want) << type;
  }
}

}  // namespace
}  // namespace tarveloquin::sources
