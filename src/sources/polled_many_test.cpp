#include "sources/polled.hpp"
#include "sources/polled_fixture.hpp"

namespace tarveloquin::sources {
namespace {

using namespace polled_fixture;  // NOLINT: the fixture's helpers

// A protocol that reads several tags at once: one request a round, each tag with its own result
// as a read of its own would give it (values, errors and their log lines, counts), in tag order.
TEST_F(PolledTest, ManyTagReadIsOneRequestWithEachTagsOwnResult) {
  LineServer server;
  server.Answer("x", "OK 0102");
  server.Answer("y", "ERR busy");
  server.Answer("z", "OK 4148 0000");
  project_.tags = {MakeTag("c", "z", "float32"), MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  proto_.many = true;
  proto_.clock = &clock_;
  proto_.rtt = std::chrono::microseconds(2500);
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(server.Requests("M"), 1);
  EXPECT_EQ(server.Requests("R"), 0);
  {
    std::lock_guard lock(rec_.mu);
    std::vector<std::string> order;
    for (const auto& v : rec_.values) order.push_back(v.tagId);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  }
  auto a = rec_.Of("a").at(0);
  EXPECT_EQ(a.quality, tags::kGood);
  EXPECT_EQ(a.value, tags::AnyValue(258.0));
  EXPECT_EQ(a.raw, (std::vector<std::uint16_t>{0x0102}));
  EXPECT_DOUBLE_EQ(a.responseMs, 2.5);
  EXPECT_EQ(rec_.Of("b").at(0).quality, tags::kBad);
  EXPECT_EQ(rec_.Of("b").at(0).error, "busy");
  EXPECT_EQ(rec_.Of("c").at(0).value, tags::AnyValue(12.5));
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Tb: busy"), 1);
  auto s = Status();
  EXPECT_EQ(s.requests, 3u);
  EXPECT_EQ(s.success, 2u);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.lastError, "tag Tb: busy");

  server.Answer("y", "OK 0001");
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(server.Requests("M"), 2);
  EXPECT_EQ(rec_.Of("b").back().quality, tags::kGood);
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Tb reads again"), 1);
  EXPECT_EQ(Status().lastError, "");
}

// A device that refuses the form is read one tag per request from the round it refused on, with
// one log line; nothing of that round is lost.
TEST_F(PolledTest, ADeviceThatRefusesSeveralTagsIsReadOneTagPerRequest) {
  LineServer server;
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  server.Answer("M", "ERR refused");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  proto_.many = true;
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(rec_.Of("a").at(0).value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").at(0).value, tags::AnyValue(2.0));
  for (std::uint64_t n = 2; n <= 3; ++n) {
    clock_.Advance(seconds(1));
    RestAfter(n);
  }
  EXPECT_EQ(server.Requests("M"), 1);
  EXPECT_EQ(server.Requests("R"), 6);
  EXPECT_EQ(rec_.Logged("warning line Dev1: the device refuses reads of several tags (refused); "
                        "reading one tag per request"),
            1);
  EXPECT_EQ(rec_.Count(tags::kGood), 6u);
  EXPECT_EQ(Status().errors, 0u);
  EXPECT_EQ(Status().lastError, "");
}

// A many-tag read that fails as a request (a time-out with the link kept, an answer that does not
// match the request) has the round's tags read one by one at once, so a device silent to the form
// still reads. The form is tried again each round and given up only after three such rounds in a
// row while single reads answered; a round it answers resets the count.
TEST_F(PolledTest, AManyTagReadThatFailsIsReadTagByTagAndGivenUpOnlyAfterThreeInARow) {
  struct Case {
    std::string answer;  // what the device answers a read of several tags
    std::string error;   // the failed request's error's end, as logged when the form is given up
    std::uint64_t timeouts;
  };
  for (const Case& c :
       {Case{"HANG", "i/o timeout", 5}, Case{"OK 0009", "line answered 1 results for 2 tags", 0}}) {
    SCOPED_TRACE(c.answer);
    LineServer server;
    server.Answer("x", "OK 0001");
    server.Answer("y", "OK 0002");
    devices_[0].limits.timeoutMs = 50;
    project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
    proto_.port = server.Port();
    proto_.many = true;
    rec_.values.clear();
    rec_.lines.clear();
    Build();
    Start();
    // Rounds 1-2 fail, 3 is answered, 4-6 fail (the form is given up), 7 reads one by one.
    for (std::uint64_t round = 1; round <= 7; ++round) {
      server.Answer("M", round == 3 ? "" : c.answer);
      if (round > 1) clock_.Advance(seconds(1));
      RestAfter(round);
      EXPECT_EQ(rec_.Of("a").back().value, tags::AnyValue(1.0)) << "round " << round;
      EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0)) << "round " << round;
      EXPECT_EQ(server.Requests("M"), static_cast<int>(std::min<std::uint64_t>(round, 6)))
          << "round " << round;
    }
    EXPECT_EQ(server.Requests("R"), 2 * 6);
    EXPECT_EQ(rec_.Count(tags::kGood), 14u);
    {
      std::lock_guard lock(rec_.mu);
      const auto givenUp = std::ranges::count_if(rec_.lines, [&](const std::string& line) {
        return line.starts_with(
                   "warning line Dev1: reads of several tags failed 3 times in a row "
                   "while single reads answered (") &&
               line.ends_with(c.error + "); reading one tag per request");
      });
      EXPECT_EQ(givenUp, 1) << fmt::format("{}", fmt::join(rec_.lines, "\n"));
    }
    EXPECT_EQ(Status().timeouts, c.timeouts);
    EXPECT_EQ(Status().state, "connected");
    driver_->Close();
    driver_.reset();
  }
}

// A form given up after failures in a row is tried once more after a while and on a connection
// after a failed attempt: a device that answers it again is read with it again; one that fails it
// once more gives it up again at once, without another log line.
TEST_F(PolledTest, AManyTagReadGivenUpIsTriedAgainLaterAndOnTheNextConnection) {
  LineServer server;
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  server.Answer("M", "HANG");
  devices_[0].limits.timeoutMs = 50;
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  proto_.many = true;
  Build();
  Start();
  std::uint64_t round = 0;
  auto next = [&](base::Duration after) {
    if (round > 0) clock_.Advance(after);
    RestAfter(++round);
  };
  for (int i = 0; i < 4; ++i) next(seconds(1));
  EXPECT_EQ(server.Requests("M"), 3);

  // After a while the form is tried again and kept while it answers.
  server.Answer("M", "");
  next(minutes(10));
  EXPECT_EQ(server.Requests("M"), 4);
  next(seconds(1));
  EXPECT_EQ(server.Requests("M"), 5);
  EXPECT_EQ(rec_.Of("a").back().value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0));

  // Given up again after three failures; after a while one failure gives it up at once.
  server.Answer("M", "HANG");
  for (int i = 0; i < 4; ++i) next(seconds(1));
  EXPECT_EQ(server.Requests("M"), 8);
  next(minutes(10));
  next(seconds(1));
  EXPECT_EQ(server.Requests("M"), 9);

  // A lost link and an immediate reconnect leave the form given up (a tag that drops the link
  // each round would have it tried each round); a connection after a failed attempt tries it.
  server.Answer("M", "");
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  round += 2;  // "a" drops the link; after the reconnect "b", left unread, is read alone
  ASSERT_TRUE(WaitUntil([&] { return Status().cycles >= round; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  server.Answer("x", "OK 0001");
  next(seconds(1));
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(server.Requests("M"), 9);

  proto_.port = ClosedPort();
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Status().state == "error"; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  proto_.port = server.Port();
  server.Answer("x", "OK 0001");
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return server.Requests("M") == 10; }));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("b").back().quality == tags::kGood; }));
  EXPECT_EQ(server.Accepted(), 3);
  EXPECT_EQ(rec_.Of("a").back().value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0));
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(std::ranges::count_if(rec_.lines,
                                  [](const std::string& line) {
                                    return line.find("reads of several tags failed") !=
                                           std::string::npos;
                                  }),
            2);
}

// An error of the whole many-tag read that passes (the device busy) is every tag's, as a read alone
// gives it, and the form is kept.
TEST_F(PolledTest, APassingErrorOfAManyTagReadFailsItsTagsAndKeepsTheForm) {
  LineServer server;
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  server.Answer("M", "ERR busy");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  proto_.many = true;
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(rec_.Of("a").at(0).quality, tags::kBad);
  EXPECT_EQ(rec_.Of("b").at(0).error, "busy");
  server.Answer("M", "");
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(rec_.Of("a").at(1).value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").at(1).value, tags::AnyValue(2.0));
  EXPECT_EQ(server.Requests("M"), 2);
  EXPECT_EQ(server.Requests("R"), 0);
  EXPECT_EQ(Status().state, "connected");
}

// A many-tag read that loses the link fails its tags as DISCONNECTED; the round after the
// reconnect reads them one by one, which finds the tag whose own read drops a link that answered
// before: it is read after the others from then on, and dropping the link there a second time
// marks it apart. The others keep their many-tag read every round; the tag itself is read at its
// own pace, its wait doubling, and a link it drops is made again at once.
TEST_F(PolledTest, ATagThatDropsTheLinkIsFoundTagByTagAndReadApart) {
  LineServer server;
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  server.Answer("z", "OK 0003");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y"), MakeTag("c", "z")};
  proto_.port = server.Port();
  proto_.many = true;
  Build();
  Start();
  RestAfter(1);
  server.Answer("y", "DROP");
  // The many-tag read drops the link before it held: the reconnect waits the reconnect interval.
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(Status().retryInMs, 2000);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(rec_.Of(id).at(1).quality, tags::kDisconnected) << id;
  }
  // Tag by tag: "a" reads, "b" drops the link (once: not held, the wait grows), "c" is left
  // DISCONNECTED.
  clock_.Advance(seconds(2));
  RestAfter(3);
  EXPECT_EQ(Status().retryInMs, 4000);
  EXPECT_EQ(rec_.Of("a").at(2).value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").at(2).quality, tags::kDisconnected);
  EXPECT_EQ(rec_.Of("c").at(2).quality, tags::kDisconnected);
  // "c" and "a" in one request, then "b" alone, which drops the link a second time: read apart,
  // and the link made again at once.
  clock_.Advance(seconds(4));
  RestAfter(4);
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 4; }));
  EXPECT_EQ(rec_.Of("a").at(3).value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("c").at(3).value, tags::AnyValue(3.0));
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Tb dropped the link when read alone; it is read "
                        "apart"),
            1);
  EXPECT_EQ(server.Requests("M"), 3);  // rounds 1, 2 and 4
  // Thirteen rounds: "a" and "c" read together in each; "b" at its own pace (2 s, then 4 s), each
  // time on a link made again at once.
  const std::size_t bSeen = rec_.Of("b").size();
  for (std::uint64_t round = 5; round <= 17; ++round) {
    clock_.Advance(seconds(1));
    RestAfter(round);
    EXPECT_EQ(rec_.Of("a").back().value, tags::AnyValue(1.0)) << round;
    EXPECT_EQ(rec_.Of("c").back().value, tags::AnyValue(3.0)) << round;
  }
  EXPECT_EQ(server.Requests("M"), 16);
  EXPECT_EQ(rec_.Of("b").size(), bSeen + 2);
  // Read apart, it says so and why; the device stays connected for the others.
  EXPECT_EQ(rec_.Of("b").back().quality, tags::kBad);
  EXPECT_THAT(rec_.Of("b").back().error,
              ::testing::StartsWith("read apart: dropped the link when read alone: "));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 6; }));

  // The tag answers again: once read apart after the others it is read with them.
  server.Answer("y", "OK 0002");
  for (std::uint64_t round = 18; round <= 30; ++round) {
    clock_.Advance(seconds(1));
    RestAfter(round);
  }
  EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0));
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Tb answers when read apart; it is read with the "
                        "others again"),
            1);
  const int many = server.Requests("M");
  clock_.Advance(seconds(1));
  RestAfter(31);
  EXPECT_EQ(server.Requests("M"), many + 1);
  EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0));
  EXPECT_EQ(server.Accepted(), 6);
  std::lock_guard lock(rec_.mu);
  for (const std::string& line : rec_.lines)
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("failed 3 times")));
}

// A device that ends the link after every answer of a many-tag read is backed off like a lost link
// when its rounds come at or after the reconnect interval: one answer of several tags is one
// answer of the link, not one per tag, so such a link never held. Well under a connection a round
// (30 a minute at 2 s), fewer as the back-off grows, and every tag still reads.
TEST_F(PolledTest, ADeviceThatEndsTheLinkAfterEveryManyTagAnswerIsBackedOff) {
  for (const std::int64_t pollMs : {2000, 4000}) {
    SCOPED_TRACE(pollMs);
    LineServer server;
    Recorder local;
    project_.tags.clear();
    for (const char* id : {"a", "b", "c"}) {
      server.Answer(id, "OK 0001");
      project_.tags.push_back(MakeTag(id, id));
      project_.tags.back().pollIntervalMs = pollMs;
    }
    server.EndAfterEveryAnswer(true);
    proto_.port = server.Port();
    proto_.many = true;
    Deps deps;
    deps.logf = local.Log();
    deps.clock = &clock_;
    auto d = NewPolled(proto_.Spec(), project_, ConfigureLine(devices_), deps);
    ASSERT_TRUE(d);
    (*d)->Start(base::Context(), local.EmitFn());
    ASSERT_TRUE(WaitUntil([&] { return local.Count(tags::kGood) == 3; }));
    int firstMinute = 0;
    for (int second = 1; second <= 180; ++second) {
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(seconds(1));
      if (second == 60) firstMinute = server.Accepted();
    }
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    (*d)->Close();
    EXPECT_LE(firstMinute, 12) << fmt::format("{}", fmt::join(local.lines, "\n"));
    EXPECT_LE(server.Accepted() - firstMinute, 10);
    EXPECT_GE(local.Count(tags::kGood), 8u);
  }
}

}  // namespace
}  // namespace tarveloquin::sources
