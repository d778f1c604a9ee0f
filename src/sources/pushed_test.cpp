#include "sources/pushed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::sources {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::WaitUntil;

// The test's end of a device's listener: it binds (or refuses to), hands samples in while the
// listener runs, and ends the run when told.
struct Line {
  std::mutex mu;
  std::condition_variable_any cv;
  Deliver deliver;  // set while a listener runs
  int binds = 0;
  std::optional<std::string> bindError;
  std::optional<std::optional<std::string>> stopWith;  // ends the run, with an error or none
  std::optional<std::string> failAtOnce;  // a run that cannot reach its peer ends with this
  bool notHeld = false;                   // the run's error says its link did not hold

  bool Running() {
    std::lock_guard lock(mu);
    return static_cast<bool>(deliver);
  }
  void Send(Sample s) {
    Deliver d;
    {
      std::lock_guard lock(mu);
      d = deliver;
    }
    ASSERT_TRUE(d);
    d(std::move(s));
  }
  void Stop(std::optional<std::string> error) {
    std::lock_guard lock(mu);
    stopWith = std::move(error);
    cv.notify_all();
  }
};

class FakeListener final : public Listener {
 public:
  explicit FakeListener(Line& line) : line_(line) {}
  void Close() override {}
  base::Status Run(const base::Context& ctx, Deliver deliver) override {
    return Listen(ctx, std::move(deliver), [] {});
  }
  // Its link is up unless it fails at once.
  base::Status Listen(const base::Context& ctx, Deliver deliver,
                      const std::function<void()>& up) override {
    std::unique_lock lock(line_.mu);
    if (line_.failAtOnce) return base::Fail(*line_.failAtOnce);
    up();
    line_.deliver = std::move(deliver);
    line_.cv.wait(lock, ctx.Token(), [&] { return line_.stopWith.has_value(); });
    line_.deliver = nullptr;
    auto how = std::exchange(line_.stopWith, std::nullopt);
    if (how && *how && line_.notHeld) {
      return base::Fail(base::Error(**how, &kLinkNotHeld));
    }
    if (how && *how) return base::Fail(**how);
    return {};
  }

 private:
  Line& line_;
};

// Line devices read no settings of their own.
struct PushSettings {};

std::vector<Configured<PushSettings>> PlainDevices(const std::vector<project::Device>& devices) {
  std::vector<Configured<PushSettings>> out;
  for (const auto& d : devices) out.push_back({d, PushSettings{}});
  return out;
}

PushedSpec<PushSettings> LineSpec(Line& line) {
  PushedSpec<PushSettings> s;
  s.name = "push";
  s.bind = [&line](const Configured<PushSettings>&,
                   const std::vector<project::Tag>&) -> base::Result<std::unique_ptr<Listener>> {
    std::lock_guard lock(line.mu);
    ++line.binds;
    if (line.bindError) return base::Fail(*line.bindError);
    return std::make_unique<FakeListener>(line);
  };
  s.key = [](const project::Tag& t) -> base::Result<std::string> {
    if (t.source.path == "bad") return base::Fail("no topic");
    return t.source.path;
  };
  s.link = [](const Configured<PushSettings>& d) { return "push " + d.device.host; };
  return s;
}

struct PushedRecorder {
  std::mutex mu;
  std::vector<tags::Value> values;
  std::vector<std::string> lines;
  std::map<std::string, TagHandle> byHandle;  // the last handle each tag came with

  Emit EmitFn() {
    return Emit(
        [this](tags::Value v) {
          std::lock_guard lock(mu);
          values.push_back(std::move(v));
        },
        [this](TagHandle h, tags::Value v) {
          std::lock_guard lock(mu);
          byHandle[v.tagId] = h;
          values.push_back(std::move(v));
        });
  }
  diag::LogFn Log() {
    return [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu);
      lines.push_back(fmt::format("{} {}", level, msg));
    };
  }
  std::vector<tags::Value> Of(const std::string& tagId, std::string_view quality = "") {
    std::lock_guard lock(mu);
    std::vector<tags::Value> out;
    for (const auto& v : values) {
      if (v.tagId == tagId && (quality.empty() || v.quality == quality)) out.push_back(v);
    }
    return out;
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return values.size();
  }
  int Logged(std::string_view prefix) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const auto& l) { return l.starts_with(prefix); }));
  }
};

project::Tag PushedTag(std::string id, std::string key, std::int64_t intervalMs = 1000) {
  project::Tag t;
  t.tagId = id;
  t.name = "T" + id;
  t.enabled = true;
  t.source.deviceId = "d1";
  t.source.path = std::move(key);
  t.dataType = "uint16";
  t.pollIntervalMs = intervalMs;
  return t;
}

class PushedTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  Line line_;
  PushedRecorder rec_;
  project::Project project_;
  std::vector<project::Device> devices_;
  std::unique_ptr<Driver> driver_;
  bool accept_ = true;  // what discover answers

  PushedTest() {
    project::Device d;
    d.id = "d1";
    d.name = "Dev1";
    d.enabled = true;
    d.host = "h";
    devices_.push_back(d);
  }
  Deps MakeDeps() {
    Deps deps;
    deps.logf = rec_.Log();
    deps.clock = &clock_;
    deps.discover = [this](const project::Tag&) { return accept_; };
    // Two configured tags resolve; the third and discovered ones go by name.
    deps.resolve = [](std::string_view id) {
      return id == "a" ? TagHandle(7) : id == "c" ? TagHandle(9) : TagHandle();
    };
    return deps;
  }
  void StartWith(const PushedSpec<PushSettings>& spec) {
    auto d = NewPushed(spec, project_, PlainDevices(devices_), MakeDeps());
    ASSERT_TRUE(d) << d.error().Message();
    driver_ = std::move(*d);
    driver_->Start(base::Context(), rec_.EmitFn());
  }
  device::Status Status() { return driver_->Status().at(0); }
  void TearDown() override {
    if (driver_) driver_->Close();
  }
};

TEST_F(PushedTest, DeliversByKeyAndTakesInDiscoveredTags) {
  project_.tags = {PushedTag("a", "k1"), PushedTag("b", "k2"), PushedTag("c", "k1")};
  StartWith(LineSpec(line_));
  ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));
  EXPECT_EQ(Status().state, "connected");

  // A shared key gives one value per tag in project_ order; no time: the arrival is the source
  // time.
  line_.Send(Sample{.key = "k1", .words = {7}});
  {
    std::lock_guard lock(rec_.mu);
    ASSERT_EQ(rec_.values.size(), 2u);
    EXPECT_EQ(rec_.values[0].tagId, "a");
    EXPECT_EQ(rec_.values[1].tagId, "c");
    EXPECT_EQ(rec_.values[0].value, tags::AnyValue(7.0));
    EXPECT_EQ(rec_.values[0].raw, (std::vector<std::uint16_t>{7}));
    EXPECT_TRUE(rec_.values[0].sourceTimestamp.Equal(clock_.Now()));
    EXPECT_TRUE(rec_.values[0].gatewayTimestamp.Equal(clock_.Now()));
  }
  // A timed sample keeps its time; a finished value is used unchanged.
  base::Time at = base::Time::FromUnix(1'700'000'000);
  line_.Send(Sample{.key = "k2", .value = tags::AnyValue("on"), .at = at});
  auto b = rec_.Of("b").at(0);
  EXPECT_TRUE(b.sourceTimestamp.Equal(at));
  EXPECT_TRUE(b.gatewayTimestamp.Equal(clock_.Now()));
  EXPECT_EQ(b.value, tags::AnyValue("on"));

  // An unknown key with a tag that discover takes: logged once, delivered every time.
  project::Tag found = PushedTag("n", "k9");
  for (int i = 0; i < 2; ++i) line_.Send(Sample{.key = "k9", .words = {1}, .tag = found});
  EXPECT_EQ(rec_.Of("n").size(), 2u);
  EXPECT_EQ(rec_.Logged("info push Dev1: new tag \"Tn\" from k9"), 1);
  EXPECT_EQ(Status().tags, 4);
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.byHandle,
              (std::map<std::string, TagHandle>{{"a", TagHandle(7)}, {"c", TagHandle(9)}}));
  }

  // Refused by discover, without a tag, or unknown: dropped without a line_.
  accept_ = false;
  std::size_t before = rec_.Size();
  line_.Send(Sample{.key = "k8", .words = {1}, .tag = PushedTag("m", "k8")});
  line_.Send(Sample{.key = "k7", .words = {1}});
  EXPECT_EQ(rec_.Size(), before);
  EXPECT_EQ(Status().tags, 4);

  auto s = Status();
  EXPECT_EQ(s.requests, 4u);
  EXPECT_EQ(s.success, 4u);
  EXPECT_EQ(s.link, "push h");
  EXPECT_TRUE(s.lastOkAt.Equal(clock_.Now()));
}

TEST_F(PushedTest, UndecodableWordsAreAConfigError) {
  project_.tags = {PushedTag("a", "k1"), PushedTag("b", "k2")};
  project_.tags[0].dataType = "bit";
  project_.tags[0].bit = 16;
  StartWith(LineSpec(line_));
  ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));
  line_.Send(Sample{.key = "k1", .words = {1}});
  line_.Send(Sample{.key = "k2", .words = {1}});
  auto a = rec_.Of("a").at(0);
  EXPECT_EQ(a.quality, tags::kConfigError);
  EXPECT_NE(a.error, "");
  EXPECT_EQ(rec_.Of("b").at(0).quality, tags::kGood);
}

// A quality without a reading reaches every tag of its key as a quality-only value (the store
// keeps the last value); it counts as no sample and proposes no tag.
TEST_F(PushedTest, QualitySampleMarksTheKeysTagsOnly) {
  project_.tags = {PushedTag("a", "k1"), PushedTag("b", "k1"), PushedTag("c", "k2")};
  StartWith(LineSpec(line_));
  ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));
  line_.Send(Sample{.key = "k1", .quality = tags::Quality(tags::kStale), .error = "gone"});
  line_.Send(Sample{.key = "k9", .tag = PushedTag("n", "k9"), .quality = tags::kStale});
  for (const char* id : {"a", "b"}) {
    auto v = rec_.Of(id).at(0);
    EXPECT_EQ(v.quality, tags::kStale);
    EXPECT_EQ(v.error, "gone");
    EXPECT_TRUE(v.value.IsNull());
  }
  EXPECT_EQ(rec_.Size(), 2u);
  EXPECT_EQ(Status().requests, 0u);
  EXPECT_EQ(Status().tags, 3);
}

TEST_F(PushedTest, SilentKeyIsReportedStaleOncePerSilence) {
  // Tags at 1 s and 5 s: the device's silence is 50 s.
  project_.tags = {PushedTag("a", "k1"), PushedTag("b", "k2", 5000)};
  StartWith(LineSpec(line_));
  ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the silence watch
  line_.Send(Sample{.key = "k1", .words = {1}});
  line_.Send(Sample{.key = "k2", .words = {1}});

  clock_.Advance(seconds(50));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("b", tags::kStale).size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("a", tags::kStale).size() == 1; }));
  auto stale = rec_.Of("a", tags::kStale)[0];
  EXPECT_TRUE(stale.error.starts_with("no sample for 5")) << stale.error;
  EXPECT_TRUE(stale.value.IsNull());

  // k2 speaks again and falls silent again; k1 stays silent and is not reported a second time.
  line_.Send(Sample{.key = "k2", .words = {2}});
  EXPECT_EQ(rec_.Of("b").back().quality, tags::kGood);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(50));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("b", tags::kStale).size() == 2; }));
  EXPECT_EQ(rec_.Of("a", tags::kStale).size(), 1u);
}

// The silence limit as the watch applies it: no STALE after three quarters of it, STALE at it.
// A device without configured tags (its keys all come by discovery) takes the protocol's own
// limit, held at 30 s at least; a tag's ten intervals never wrap, however long the interval.
TEST_F(PushedTest, SilenceLimitOfDevicesWithAndWithoutTags) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> tagIntervalMs;  // none: no configured tag
    base::Duration own;                         // the protocol's limit; 0: none
    base::Duration want;
    std::string wantError;
  };
  const Case cases[] = {
      {"no tags, protocol limit of 2 min", std::nullopt, std::chrono::minutes(2),
       std::chrono::minutes(2), "no sample for 2m0s"},
      {"no tags, protocol limit below the floor", std::nullopt, seconds(3), seconds(30),
       "no sample for 30s"},
      {"no tags, no protocol limit", std::nullopt, {}, seconds(30), "no sample for 30s"},
      {"a tag at 2 s", 2000, {}, seconds(20), "no sample for 20s"},
      {"a tag at 10^13 ms", 10'000'000'000'000, {}, base::Duration::max(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    Line line;
    PushedRecorder seen;
    PushedSpec<PushSettings> spec = LineSpec(line);
    if (c.own > base::Duration::zero()) {
      spec.silence = [own = c.own](const Configured<PushSettings>&) { return own; };
    }
    project_.tags.clear();
    if (c.tagIntervalMs) project_.tags = {PushedTag("a", "k1", *c.tagIntervalMs)};
    Deps deps = MakeDeps();
    deps.clock = &clock;
    auto d = NewPushed(spec, project_, PlainDevices(devices_), deps);
    ASSERT_TRUE(d) << d.error().Message();
    (*d)->Start(base::Context(), seen.EmitFn());
    ASSERT_TRUE(WaitUntil([&] { return line.Running(); }));
    line.Send(Sample{.key = "k1", .words = {1}, .tag = PushedTag("a", "k1")});
    ASSERT_EQ(seen.Of("a").size(), 1u);
    // The watch ticks every quarter of the limit; 150 years of silence are none for the longest.
    const base::Duration step =
        c.want == base::Duration::max() ? std::chrono::hours(24 * 365 * 50) : c.want / 4;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(step);
    }
    ASSERT_TRUE(clock.WaitForSleepers(1));  // the tick after the third step has run
    EXPECT_TRUE(seen.Of("a", tags::kStale).empty());
    if (!c.wantError.empty()) {
      clock.Advance(step);
      ASSERT_TRUE(WaitUntil([&] { return seen.Of("a", tags::kStale).size() == 1; }));
      EXPECT_EQ(seen.Of("a", tags::kStale)[0].error, c.wantError);
    }
    (*d)->Close();
  }
}

TEST_F(PushedTest, NoStaleWithoutAWatchOrASample) {
  struct Case {
    bool noWatchdog;
    bool sample;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.noWatchdog);
    Line local;
    PushedSpec<PushSettings> spec = LineSpec(local);
    spec.noWatchdog = c.noWatchdog;
    spec.silence = [](const Configured<PushSettings>&) { return base::Duration(seconds(3)); };
    project_.tags = {PushedTag("a", "k1")};
    auto d = NewPushed(spec, project_, PlainDevices(devices_), MakeDeps());
    ASSERT_TRUE(d);
    PushedRecorder seen;
    (*d)->Start(base::Context(), seen.EmitFn());
    ASSERT_TRUE(WaitUntil([&] { return local.Running(); }));
    if (c.sample) local.Send(Sample{.key = "k1", .words = {1}});
    for (int i = 0; i < 8; ++i) {
      if (!c.noWatchdog) {
        ASSERT_TRUE(clock_.WaitForSleepers(1));
      }
      clock_.Advance(milliseconds(750));
    }
    (*d)->Close();
    EXPECT_EQ(seen.Of("a", tags::kStale).size(), 0u);
  }
}

TEST_F(PushedTest, ListenerIsRestartedAfterItStops) {
  project_.tags = {PushedTag("a", "k1")};
  StartWith(LineSpec(line_));
  ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));

  line_.Stop(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the watch and the restart's wait
  auto s = Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "listener stopped");
  EXPECT_EQ(s.retryInMs, 2000);
  auto a = rec_.Of("a", tags::kDisconnected);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].error, "listener stopped");

  // A failing bind keeps doubling the wait (the stop's 2 s, then 4, 8 ... s); a link that holds
  // again resets it.
  {
    std::lock_guard lock(line_.mu);
    line_.bindError = "no broker";
  }
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(Status().lastError, "no broker");
  EXPECT_EQ(Status().retryInMs, 4000);
  clock_.Advance(seconds(4));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 3; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(Status().retryInMs, 8000);
  {
    std::lock_guard lock(line_.mu);
    line_.bindError.reset();
  }
  clock_.Advance(seconds(8));
  ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(line_.binds, 4);
  line_.Send(Sample{.key = "k1", .words = {1}});
  // Up for the reconnect interval: the link held.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(2));
  line_.Stop(std::string("broker went away"));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 4; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(Status().retryInMs, 2000);
  EXPECT_EQ(rec_.Of("a", tags::kDisconnected).back().error, "broker went away");
}

// A listener that binds but cannot reach its peer (the connect happens inside Run) backs off like
// a failed bind, and its device never shows "connected"; only a run whose link held (up for the
// reconnect interval: held.hpp) starts the back-off over, whatever it delivered, and one whose
// link says it did not hold never does. A device that stays down logs its failure once per change
// of text, not three lines per attempt.
TEST_F(PushedTest, EveryFailedRunDoublesTheWaitAndIsLoggedOncePerText) {
  devices_[0].limits.reconnectIntervalMs = 1000;
  devices_[0].limits.maxBackoffMs = 8000;
  project_.tags = {PushedTag("a", "k1")};
  {
    std::lock_guard lock(line_.mu);
    line_.failAtOnce = "connection refused";
  }
  StartWith(LineSpec(line_));
  int errors = 0;
  // Waits for the next failure and gives the wait before the following attempt.
  auto nextFailure = [&] {
    ++errors;
    EXPECT_TRUE(WaitUntil([&] { return Status().errors == static_cast<std::uint64_t>(errors); }));
    EXPECT_TRUE(clock_.WaitForSleepers(2));
    return Status().retryInMs;
  };
  auto setLine = [&](std::optional<std::string> failAtOnce, bool notHeld) {
    std::lock_guard lock(line_.mu);
    line_.failAtOnce = std::move(failAtOnce);
    line_.notHeld = notHeld;
  };

  std::vector<std::int64_t> waits;
  for (int i = 0; i < 5; ++i) {
    waits.push_back(nextFailure());
    clock_.Advance(milliseconds(waits.back()));
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 8000}));
  EXPECT_EQ(rec_.Logged("info push Dev1: error (connection refused)"), 1);
  EXPECT_EQ(rec_.Logged("info push Dev1: connecting"), 1);
  EXPECT_EQ(rec_.Logged("info push Dev1: connected"), 0);  // never up

  // A new text is logged once more.
  setLine("host unreachable", false);
  EXPECT_EQ(nextFailure(), 8000);
  clock_.Advance(seconds(8));
  EXPECT_EQ(nextFailure(), 8000);
  EXPECT_EQ(rec_.Logged("info push Dev1: error (host unreachable)"), 1);

  // A run that comes up and is lost after `up`.
  auto runFor = [&](bool deliver, base::Duration up) {
    ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));
    if (deliver) line_.Send(Sample{.key = "k1", .words = {1}});
    if (up > base::Duration::zero()) {
      ASSERT_TRUE(clock_.WaitForSleepers(1));  // the watch
      clock_.Advance(up);
    }
    line_.Stop(std::string("lost"));
  };
  struct Case {
    const char* name;
    bool deliver;           // a sample arrives during the run
    base::Duration up;      // how long the run lasts
    bool notHeld;           // the run ends with kLinkNotHeld
    std::int64_t wantWait;  // after a run that follows a wait of 2 s
  };
  const Case cases[] = {
      {"delivered, then lost at once", true, {}, false, 4000},
      {"quiet, lost at once", false, {}, false, 4000},
      {"up just short of the reconnect interval", true, milliseconds(999), false, 4000},
      {"quiet for the reconnect interval", false, seconds(1), false, 1000},
      {"up for the longest wait, but its link says it did not hold", true, seconds(8), true, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bring the wait down to the first one, and have one failure double it.
    setLine(std::nullopt, false);
    clock_.Advance(milliseconds(Status().retryInMs));
    runFor(false, seconds(1));
    EXPECT_EQ(nextFailure(), 1000);
    setLine("connection refused", false);
    clock_.Advance(seconds(1));
    EXPECT_EQ(nextFailure(), 2000);

    setLine(std::nullopt, c.notHeld);
    clock_.Advance(seconds(2));
    runFor(c.deliver, c.up);
    EXPECT_EQ(nextFailure(), c.wantWait);
  }
  // Coming back after failures is logged when the first sample arrives.
  EXPECT_GE(rec_.Logged("info push Dev1: connected"), 1);
}

// A peer whose address can be looked at (a broker) is tried again within the reconnect interval
// of its return, however far the back-off has grown; one that takes connections but refuses the
// attempt (a login) waits the whole back-off.
TEST_F(PushedTest, APeerThatIsBackIsTriedWithinTheReconnectInterval) {
  devices_[0].limits.reconnectIntervalMs = 1000;
  devices_[0].limits.maxBackoffMs = 8000;
  project_.tags = {PushedTag("a", "k1")};
  std::atomic<bool> takes{false};
  std::atomic<int> looks{0};
  auto spec = LineSpec(line_);
  spec.takesConnections = [&](const Configured<PushSettings>&, const base::Context&) {
    ++looks;
    return takes.load();
  };
  {
    std::lock_guard lock(line_.mu);
    line_.failAtOnce = "connection refused";
  }
  StartWith(spec);
  // Waits of 1 s and 2 s, then 4 s after the third failure.
  for (std::uint64_t errors = 1; errors <= 3; ++errors) {
    ASSERT_TRUE(WaitUntil([&] { return Status().errors == errors; }));
    ASSERT_TRUE(clock_.WaitForSleepers(2));
    if (errors < 3) clock_.Advance(milliseconds(Status().retryInMs));
  }
  EXPECT_EQ(Status().retryInMs, 4000);
  // Back a moment later: the look one interval on finds it, three seconds before the back-off.
  {
    std::lock_guard lock(line_.mu);
    line_.failAtOnce.reset();
  }
  takes = true;
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));
  EXPECT_EQ(line_.binds, 4);
  EXPECT_EQ(Status().state, "connected");

  // A peer that takes connections but refuses the attempt is not tried before its back-off.
  {
    std::lock_guard lock(line_.mu);
    line_.failAtOnce = "not authorised";
  }
  line_.Stop(std::string("broker went away"));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 4; }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  const std::int64_t wait = Status().retryInMs;
  ASSERT_GE(wait, 2000);
  const int binds = line_.binds;
  const int looked = looks.load();
  clock_.Advance(milliseconds(wait - 100));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(line_.binds, binds);
  EXPECT_EQ(looks.load(), looked);  // looked at once, as the wait began
  clock_.Advance(milliseconds(100));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 5; }));
  EXPECT_EQ(line_.binds, binds + 1);
}

TEST_F(PushedTest, BuildFailsOnAKey) {
  project_.tags = {PushedTag("a", "k1"), PushedTag("b", "bad")};
  auto d = NewPushed(LineSpec(line_), project_, PlainDevices(devices_), MakeDeps());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "device \"Dev1\" tag \"Tb\": no topic");
}

// A polled half whose device cannot be reached.
class DownConn final : public Conn {
 public:
  void Close() override {}
  base::Status Connect(const base::Context&) override { return base::Fail("no route"); }
  bool Connected() override { return false; }
};

TEST_F(PushedTest, HybridMergesTheTrapSideIntoThePolledStatus) {
  project_.tags = {PushedTag("a", "k1")};
  PolledSpec<PushSettings, int> polled;
  polled.name = "snmp";
  polled.dial = [](const Configured<PushSettings>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<DownConn>();
  };
  polled.parse = [](const project::Tag&) -> base::Result<int> { return 1; };
  polled.read = [](const base::Context&, Conn&, const int&) -> base::Result<Reading> {
    return std::vector<std::uint16_t>{};
  };
  auto h = NewHybrid(polled, LineSpec(line_), project_, PlainDevices(devices_), MakeDeps());
  ASSERT_TRUE(h);
  driver_ = std::move(*h);
  EXPECT_EQ(dynamic_cast<Writer*>(driver_.get()), nullptr);
  driver_->Start(base::Context(), rec_.EmitFn());
  ASSERT_TRUE(WaitUntil([&] { return line_.Running(); }));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 1; }));
  line_.Send(Sample{.key = "k1", .words = {3}});
  line_.Send(Sample{.key = "k1", .words = {4}});

  auto s = Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.lastError, "no route");  // the polled side's error stands
  EXPECT_EQ(s.success, 2u);            // the traps
  EXPECT_EQ(s.requests, 0u);
  EXPECT_TRUE(s.lastOkAt.Equal(clock_.Now()));
  // The pushed half has no silence watch: only the poller sleeps on the clock_.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.Sleepers(), 1u);
}

}  // namespace
}  // namespace tarveloquin::sources
