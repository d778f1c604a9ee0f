#include "sources/answered.hpp"

#include "sources/polled.hpp"
#include "sources/polled_fixture.hpp"
#include "sources/polled_rounds.hpp"
#include "sources/refusal.hpp"

namespace tarveloquin::sources {
namespace {

using namespace polled_fixture;  // NOLINT: the fixture's helpers

// What a failed exchange says of the device comes from its kinds, through the whole cause chain.
TEST(HeardOf, TellsTheDevicesAnswerByKind) {
  const base::Error timeout("no reply", &base::kTimeout);
  struct Case {
    const char* name;
    base::Error err;
    bool linkDown;
    Heard want;
  };
  const Case cases[] = {
      {"refusal", base::Error("fins: end code 0x0401"), false, Heard::kAnswered},
      {"time-out", timeout, false, Heard::kSilent},
      {"time-out wrapped", base::Wrapf(timeout, "iec104: the read command of IOA 5"), false,
       Heard::kSilent},
      {"deadline", base::Error("waiting", &base::kDeadlineExceeded), false, Heard::kSilent},
      {"reply that does not read", base::Error("malformed", &kUnreadAnswer), false, Heard::kSilent},
      {"link lost", base::Error("closed", &base::kLostConnection), false, Heard::kLinkDown},
      {"left the link down", base::Error("spoiled frame"), true, Heard::kLinkDown},
      {"time-out that left the link down", timeout, true, Heard::kLinkDown},
      {"credentials", base::Error("unknown user", &kCredentialsRefused), true,
       Heard::kRefusedCredentials},
      {"stopped", base::Error("stopped", &base::kCanceled), false, Heard::kStopped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeardOf(c.err, c.linkDown), c.want) << c.name;
    EXPECT_EQ(Answered(c.err, c.linkDown), c.want == Heard::kAnswered) << c.name;
  }
}

// A device's text of itself is cut between characters and shows every control as an escape.
TEST(HeardOf, DeviceTextIsBoundedCutBetweenCharactersAndEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "Relay 7", 64, "Relay 7"},
      {"cut before a two-byte character", "ab\xc3\xa9", 3, "ab..."},
      {"cut inside a four-byte character", "a\xf0\x9f\x94\xa5z", 4, "a..."},
      {"a whole character kept", "a\xc3\xa9z", 3, "a\xc3\xa9..."},
      {"controls", std::string("a\nb\x1b\x00\x7f", 6), 64, "a\\nb\\x1b\\x00\\x7f"},
      {"reordering mark",
       "a\xe2\x80\xae"
       "b",
       64, "a\\u202eb"},
      {"a byte that is no character",
       "a\xff"
       "b",
       64, "a\\xffb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceText(c.text, c.max), c.want) << c.name;
  }
}

// A test read says whether the device answered by the error's kind, whatever quality the protocol
// shows silence with: a protocol that shows it BAD (as it shows refusals) still reads a silent
// device as unanswered.
TEST_F(PolledTest, ATestReadTellsASilentDeviceFromARefusalByKind) {
  LineServer server;
  server.Answer("ok", "OK 0007");
  server.Answer("no", "ERR no such register");
  server.Answer("hang", "HANG");
  server.Answer("drop", "DROP");
  proto_.port = server.Port();
  devices_[0].limits.timeoutMs = 300;
  const std::vector<project::Tag> tags = {MakeTag("ok", "ok"), MakeTag("no", "no"),
                                          MakeTag("hang", "hang"), MakeTag("drop", "drop")};
  project_.tags.assign(tags.begin(), tags.end());
  struct Want {
    std::string_view quality;
    bool answered;
  };
  for (const bool timeoutQuality : {true, false}) {
    SCOPED_TRACE(timeoutQuality);
    PolledSpec<LineSettings, std::string> spec = proto_.Spec();
    spec.timeoutQuality = timeoutQuality;
    Deps deps;
    deps.clock = &clock_;
    auto driver = NewPolled(spec, project_, ConfigureLine(devices_), deps);
    ASSERT_TRUE(driver) << driver.error().Message();
    const Want want[] = {{tags::kGood, true},
                         {tags::kBad, true},
                         {timeoutQuality ? tags::kTimeout : tags::kBad, false},
                         {tags::kDisconnected, false}};
    auto got = TestReadAnswers(*TesterOf(**driver), base::Context(), "d1", tags);
    ASSERT_EQ(got.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      EXPECT_EQ(got[i].value.quality, want[i].quality)
          << tags[i].tagId << ": " << got[i].value.error;
      EXPECT_EQ(got[i].Answered(), want[i].answered) << tags[i].tagId;
    }
    (*driver)->Close();
  }
}

// A failed read shows the same quality in a connection test's read as in the run's rounds, for
// each kind of failure: an answer that does not read proves no more than silence, in both.
TEST_F(PolledTest, AFailedReadShowsOneQualityInATestAndInTheRun) {
  // One device for the test, its twin for the run.
  LineServer servers[2];
  for (LineServer& server : servers) {
    server.Answer("ok", "OK 0007");
    server.Answer("no", "ERR no such register");
    server.Answer("garbled", "ERR unreadable reply");
    server.Answer("hang", "HANG");
    server.Answer("drop", "DROP");
  }
  devices_[0].limits.timeoutMs = 300;
  // In the order the rounds read them: the one that drops the link last.
  const std::vector<project::Tag> tags = {MakeTag("1ok", "ok"), MakeTag("2no", "no"),
                                          MakeTag("3garbled", "garbled"), MakeTag("4hang", "hang"),
                                          MakeTag("5drop", "drop")};
  project_.tags.assign(tags.begin(), tags.end());
  for (const bool timeoutQuality : {true, false}) {
    SCOPED_TRACE(timeoutQuality);
    PolledSpec<LineSettings, std::string> spec = proto_.Spec();
    spec.timeoutQuality = timeoutQuality;
    // The device's reply to "garbled" comes but does not read.
    spec.read = [read = spec.read](const base::Context& ctx, Conn& c,
                                   const std::string& a) -> base::Result<Reading> {
      auto got = read(ctx, c, a);
      if (!got && got.error().Message() == "unreadable reply") {
        return std::unexpected(got.error().WithKind(kUnreadAnswer));
      }
      return got;
    };
    Deps deps;
    deps.clock = &clock_;
    auto driver = NewPolled(spec, project_, ConfigureLine(devices_), deps);
    ASSERT_TRUE(driver) << driver.error().Message();
    proto_.port = servers[0].Port();
    auto tested = TesterOf(**driver)->TestRead(base::Context(), "d1", tags);
    (*driver)->Close();
    ASSERT_EQ(tested.size(), tags.size());

    proto_.port = servers[1].Port();
    auto bound = detail::BindDevices(spec, ConfigureLine(devices_));
    auto rounds = detail::NewPolledRounds(detail::Erase(spec), project_, std::move(bound[0]), deps);
    ASSERT_TRUE(rounds) << rounds.error().Message();
    std::map<std::string, tags::Value> run;
    auto keep = [&](tags::Value v) { run[v.tagId] = std::move(v); };
    (void)(*rounds)->Round(base::Context(), Emit(keep, [&](TagHandle, tags::Value v) { keep(v); }));
    for (const tags::Value& t : tested) {
      ASSERT_TRUE(run.contains(t.tagId)) << t.tagId;
      EXPECT_EQ(run[t.tagId].quality.Text(), t.quality.Text())
          << t.tagId << ": " << run[t.tagId].error;
    }
    EXPECT_EQ(run["3garbled"].quality.Text(), timeoutQuality ? tags::kTimeout : tags::kBad);
  }
}

// A test behind a round that waits on a silent device claims no more silence than it saw
// itself: the round had already waited a while when the test came.
TEST_F(PolledTest, ATestBehindAWaitingRoundClaimsOnlyTheSilenceItSaw) {
  LineServer server;
  server.Answer("x", "HANG");
  devices_[0].limits.timeoutMs = 60000;
  project_.tags = {MakeTag("a", "x")};
  proto_.port = server.Port();
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return server.Requests("R") == 1; }));
  // The round's read has waited two seconds when the test comes.
  std::this_thread::sleep_for(milliseconds(2100));
  auto read = TesterOf(*driver_)->TestRead(base::Context().WithTimeout(milliseconds(1300)), "d1",
                                           {MakeTag("a", "x")});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].quality, tags::kTimeout);
  EXPECT_EQ(read[0].error, "the device is being read; it has not answered for 1 s");
  driver_->Close();
}

}  // namespace
}  // namespace tarveloquin::sources
