#include "sources/faults.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "sources/polled_rounds.hpp"

namespace tarveloquin::sources {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// What a device does wrong while the fault lasts.
enum class Fault {
  kNone,
  kSilent,           // answers nothing (every request times out; the link stays up)
  kSilentToMany,     // answers reads of one tag, never a read of several
  kOneKiller,        // a request naming tag 3 closes the link
  kTwoKillers,       // tags 3 and 7
  kEndsAfterAnswer,  // closes the link after every answer, whatever was read
  kTransientOnce,    // the first request of the fault fails with a passing error
  kRefused,          // refuses reads of several tags as a protocol error
  kSpoiled,          // every answer is spoiled (the client cannot parse it; the link stays up)
  kOtherCount,       // answers a read of several tags with one result fewer
  kLate,             // answers every request after its time-out: the client closes the link
  kNeverAlone,       // tag 5 never answers, alone or with others (the request times out)
  kTwoNeverAlone,    // tags 0 and 1 never answer: the first two read of a round time out
};

constexpr int kTags = 10;
constexpr milliseconds kTimeout{1000};
constexpr milliseconds kRtt{2};

// A device in memory: counts connections and requests; what it answers depends on the fault.
struct Device {
  base::FakeClock& clock;
  Fault fault = Fault::kNone;
  bool transientUsed = false;
  int dials = 0;
  int requests = 0;

  bool Kills(int tag) const {
    return (fault == Fault::kOneKiller && tag == 3) ||
           (fault == Fault::kTwoKillers && (tag == 3 || tag == 7));
  }
};

base::Error TimedOut() { return base::Error("i/o timeout", &base::kTimeout); }
base::Error Closed() {
  return base::Error("connection closed by the device", &base::kLostConnection);
}

class MemConn final : public Conn {
 public:
  explicit MemConn(Device& d) : d_(d) {}
  void Close() override { up_ = false; }
  base::Status Connect(const base::Context&) override {
    ++d_.dials;
    up_ = true;
    peerClosed_ = false;
    return {};
  }
  bool Connected() override { return up_; }

  // One request for `tags` (one or several): the words of each, or the request's error.
  base::Result<std::vector<int>> Request(const std::vector<int>& tags) {
    ++d_.requests;
    d_.clock.Advance(kRtt);
    const bool several = tags.size() > 1;
    if (peerClosed_) return Lose();
    switch (d_.fault) {
      case Fault::kSilent:
        return Hang();
      case Fault::kSilentToMany:
        if (several) return Hang();
        break;
      case Fault::kOneKiller:
      case Fault::kTwoKillers:
        if (std::ranges::any_of(tags, [&](int t) { return d_.Kills(t); })) return Lose();
        break;
      case Fault::kEndsAfterAnswer:
        peerClosed_ = true;
        break;
      case Fault::kTransientOnce:
        if (!d_.transientUsed) {
          d_.transientUsed = true;
          return base::Fail("device busy");
        }
        break;
      case Fault::kRefused:
        if (several) return base::Fail(base::Error("service not supported").WithKind(kManyRefused));
        break;
      case Fault::kSpoiled:
        if (several) return base::Fail(base::Error("answer does not parse").WithKind(kManyFailed));
        return base::Fail("answer does not parse");
      case Fault::kLate:
        d_.clock.Advance(kTimeout);
        up_ = false;  // out of step: the client closes the link
        return base::Fail(TimedOut());
      case Fault::kNeverAlone:
        if (std::ranges::find(tags, 5) != tags.end()) return Hang();
        break;
      case Fault::kTwoNeverAlone:
        if (std::ranges::any_of(tags, [](int t) { return t <= 1; })) return Hang();
        break;
      default:
        break;
    }
    std::vector<int> words(tags.begin(), tags.end());
    if (d_.fault == Fault::kOtherCount && several) words.pop_back();
    return words;
  }

 private:
  std::unexpected<base::Error> Hang() {
    d_.clock.Advance(kTimeout);
    return std::unexpected(TimedOut());
  }
  std::unexpected<base::Error> Lose() {
    up_ = false;
    return std::unexpected(Closed());
  }
  Device& d_;
  bool up_ = false;
  bool peerClosed_ = false;
};

enum class Path { kOneTag, kManyTag, kBatch };

// The spec of the device's protocol on `path`: the batch path reads several tags as requests of
// at most 4, keeping what earlier requests read when a later one loses the link.
PolledSpec<int, int> SpecOf(Device& device, Path path) {
  PolledSpec<int, int> s;
  s.name = "mem";
  s.dial = [&device](const Configured<int>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<MemConn>(device);
  };
  s.parse = [](const project::Tag& t) -> base::Result<int> { return std::stoi(t.source.path); };
  s.read = [](const base::Context&, Conn& c, const int& a) -> base::Result<Reading> {
    auto got = static_cast<MemConn&>(c).Request({a});
    if (!got) return std::unexpected(got.error());
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(got->at(0))};
  };
  if (path == Path::kOneTag) return s;
  const std::size_t most = path == Path::kBatch ? 4 : kTags;
  s.readMany = [most](const base::Context&, Conn& c,
                      std::span<const int* const> as) -> base::Result<Readings> {
    Readings out;
    for (std::size_t at = 0; at < as.size(); at += most) {
      std::vector<int> part;
      for (std::size_t i = at; i < std::min(as.size(), at + most); ++i) part.push_back(*as[i]);
      auto got = static_cast<MemConn&>(c).Request(part);
      if (!got && !c.Connected() && !out.empty()) {
        while (out.size() < as.size()) out.push_back(std::unexpected(got.error()));
        return out;
      }
      if (!got) return std::unexpected(got.error());
      for (int w : *got)
        out.push_back(Reading(std::vector<std::uint16_t>{static_cast<std::uint16_t>(w)}));
    }
    return out;
  };
  return s;
}

// What a stretch of rounds did, per second of the fake clock (one round a second).
struct Figures {
  double requests = 0;  // per round
  double good = 0;      // tags GOOD per round
  double dials = 0;     // connections per minute
};

struct Bounds {
  double requestsAtMost, goodAtLeast, dialsAtMost;
};

struct Row {
  Path path;
  Fault fault;
  Bounds during;  // the last minute of two with the fault
  Bounds after;   // the minute after `settle` once the fault ended
  base::Duration settle = minutes(1);
};

std::string NameOf(Path p) {
  return p == Path::kOneTag ? "one tag" : p == Path::kManyTag ? "many-tag" : "batch";
}

// Runs the device's rounds over `span` of the fake clock.
Figures RunFor(detail::PolledRounds& rounds, Device& device, base::FakeClock& clock, int& good,
               base::Duration span, const Emit& emit) {
  const int dials0 = device.dials;
  const int requests0 = device.requests;
  const int good0 = good;
  const base::Instant end = clock.Steady() + span;
  int zeroWaits = 0;
  while (clock.Steady() < end) {
    auto wait = rounds.Round(base::Context(), emit);
    if (!wait) break;
    if (*wait <= base::Duration::zero()) {
      // At once: a reconnect after a lost link. Never a loop of them.
      EXPECT_LT(++zeroWaits, 10000);
      continue;
    }
    clock.Advance(*wait);
  }
  const double secs = std::chrono::duration<double>(span).count();
  return {.requests = (device.requests - requests0) / secs,
          .good = (good - good0) / secs,
          .dials = (device.dials - dials0) * 60.0 / secs};
}

// Every path under every fault kind, through the generic poller and its policy, on a fake clock:
// ten tags polled every second; the figures a row allows during the fault (its second minute) and
// after it. The rules each row shows are in faults.hpp. FAULT_TABLE=1 prints each row's figures.
TEST(FaultTableTest, RequestsGoodTagsAndConnectionsDuringAndAfterEachFault) {
  // Bounds: requests per round at most, tags GOOD per round at least, connections a minute at
  // most.
  const Bounds normalOne{10.1, 9.9, 1}, normalMany{1.1, 9.9, 1}, normalBatch{3.1, 9.9, 1};
  std::vector<Row> rows;
  for (Path path : {Path::kOneTag, Path::kManyTag, Path::kBatch}) {
    const Bounds normal = path == Path::kOneTag    ? normalOne
                          : path == Path::kManyTag ? normalMany
                                                   : normalBatch;
    const bool many = path != Path::kOneTag;
    rows.push_back({path, Fault::kNone, normal, normal});
    // One time-out a round, the device backed off: almost no requests, nothing GOOD.
    rows.push_back({path, Fault::kSilent, {0.1, 0, 1}, normal});
    // Read one tag per request once the form failed three rounds in a row; tried again after
    // 10 minutes.
    rows.push_back({path, Fault::kSilentToMany, {10.1, 9.9, 1}, normal, minutes(11)});
    // The killer is read apart at its own pace; the others keep their rate.
    rows.push_back({path, Fault::kOneKiller, {many ? 3.1 : 10.1, 8.9, 4}, normal});
    rows.push_back({path, Fault::kTwoKillers, {many ? 3.1 : 10.1, 7.9, 6}, normal});
    // Backed off like a lost link: a few connections a minute.
    rows.push_back({path, Fault::kEndsAfterAnswer, {0.5, 0, 6}, normal, minutes(11)});
    rows.push_back({path, Fault::kTransientOnce, normal, normal});
    rows.push_back({path,
                    Fault::kRefused,
                    {path == Path::kOneTag ? 10.1 : 10.1, 9.9, 1},
                    many ? Bounds{10.1, 9.9, 1} : normal});
    // Spoiled answers: every tag BAD, the form given up after three rounds, the link kept.
    rows.push_back({path, Fault::kSpoiled, {11.1, 0, 1}, normal, minutes(11)});
    rows.push_back({path, Fault::kOtherCount, {10.1, 9.9, 1}, normal, minutes(11)});
    // Late answers: each request times out and its link is closed; backed off.
    rows.push_back({path, Fault::kLate, {0.5, 0, 6}, normal});
    // The tag that never answers is read apart; the others keep their rate.
    rows.push_back({path, Fault::kNeverAlone, {many ? 3.1 : 10.1, 8.9, 1}, normal});
    // Two such tags read first are not taken for a silent device, round after round.
    rows.push_back({path, Fault::kTwoNeverAlone, {many ? 4.1 : 10.1, 7.9, 1}, normal});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} path, fault {}", NameOf(row.path), static_cast<int>(row.fault)));
    base::FakeClock clock;
    Device device{.clock = clock};
    project::Project project;
    for (int i = 0; i < kTags; ++i) {
      project::Tag t;
      t.tagId = fmt::format("t{}", i);
      t.name = t.tagId;
      t.enabled = true;
      t.source.deviceId = "d1";
      t.source.path = std::to_string(i);
      t.dataType = "uint16";
      t.pollIntervalMs = 1000;
      project.tags.push_back(t);
    }
    project::Device dev;
    dev.id = "d1";
    dev.name = "D";
    dev.enabled = true;
    dev.limits.timeoutMs = kTimeout.count();
    std::vector<std::string> log;
    Deps deps;
    deps.clock = &clock;
    deps.logf = [&log](std::string_view level, std::string_view line) {
      log.push_back(fmt::format("{} {}", level, line));
    };
    auto spec = SpecOf(device, row.path);
    auto bound = detail::BindDevices(spec, {Configured<int>{dev, 0}});
    auto rounds = detail::NewPolledRounds(detail::Erase(spec), project, std::move(bound[0]), deps);
    ASSERT_TRUE(rounds) << rounds.error().Message();
    int good = 0;
    Emit emit([&good](tags::Value v) { good += v.quality == tags::kGood ? 1 : 0; },
              [&good](TagHandle, tags::Value v) { good += v.quality == tags::kGood ? 1 : 0; });
    (void)RunFor(**rounds, device, clock, good, seconds(10), emit);
    device.fault = row.fault;
    (void)RunFor(**rounds, device, clock, good, minutes(1), emit);
    const Figures during = RunFor(**rounds, device, clock, good, minutes(1), emit);
    device.fault = Fault::kNone;
    (void)RunFor(**rounds, device, clock, good, row.settle, emit);
    const Figures after = RunFor(**rounds, device, clock, good, minutes(1), emit);
    const std::string seen = fmt::format(
        "during: {:.2f} requests, {:.2f} good a round, {:.1f} connections a minute; "
        "after: {:.2f}, {:.2f}, {:.1f}\n{}",
        during.requests, during.good, during.dials, after.requests, after.good, after.dials,
        fmt::join(log, "\n"));
    if (std::getenv("FAULT_TABLE"))
      fmt::print("{:9} {:2}: {}\n", NameOf(row.path), static_cast<int>(row.fault),
                 seen.substr(0, seen.find('\n')));
    EXPECT_LE(during.requests, row.during.requestsAtMost) << seen;
    EXPECT_GE(during.good, row.during.goodAtLeast) << seen;
    EXPECT_LE(during.dials, row.during.dialsAtMost) << seen;
    EXPECT_LE(after.requests, row.after.requestsAtMost) << seen;
    EXPECT_GE(after.good, row.after.goodAtLeast) << seen;
    EXPECT_LE(after.dials, row.after.dialsAtMost) << seen;
  }
}

// A mark outlives its fault by its expiry at most: a tag marked apart whose reads never come
// after other answers again (it is the device's only due tag then) is read with the others once
// kMarkFor has passed.
TEST(FaultPolicyTest, AMarkEndsAfterItsExpiry) {
  base::FakeClock clock;
  std::vector<std::string> lines;
  FaultPolicy policy(
      generic::Backoff(project::DeviceLimits{}), clock,
      [&](std::string_view level, std::string_view line) {
        lines.push_back(fmt::format("{} {}", level, line));
      },
      "mem D");
  policy.Tags({"a", "b"});
  // "b" loses a link after "a" answered on it: suspect, and the link backed off.
  policy.Up();
  policy.Answered(0);
  EXPECT_EQ(policy.Lost(1), seconds(2));
  EXPECT_TRUE(policy.Suspect(1));
  // A failed connection attempt forgets a suspicion.
  EXPECT_EQ(policy.ConnectFailed(), seconds(4));
  EXPECT_FALSE(policy.Suspect(1));
  for (int occasion = 0; occasion < 2; ++occasion) {
    policy.Up();
    policy.Answered(0);
    (void)policy.Lost(1);
  }
  // The second occasion marks it apart and the link is made again at once.
  ASSERT_TRUE(policy.Apart(1));
  policy.Up();
  policy.Answered(0);
  std::vector<polling::TagIndex> early{0, 1};
  (void)policy.Plan(early);
  EXPECT_EQ(policy.Lost(1), base::Duration::zero());
  EXPECT_EQ(std::ranges::count(lines,
                               "info mem D: tag b dropped the link when read alone; it is "
                               "read apart"),
            1);
  std::vector<polling::TagIndex> due{0, 1};
  EXPECT_EQ(policy.Plan(due).read, 1u);  // "b" waits for its own pace
  clock.Advance(kMarkFor);
  due = {0, 1};
  const auto order = policy.Plan(due);
  EXPECT_FALSE(policy.Apart(1));
  EXPECT_EQ(order.lead, 2u);
  EXPECT_EQ(std::ranges::count(lines, "info mem D: tag b is read with the others again"), 1);
}

// A size learnt from a refusal is tried again at double after a while, up to the size asked for;
// only news is worth a log line.
TEST(LearntSizeTest, GrowsBackAfterAWhile) {
  base::FakeClock clock;
  LearntSize size(clock, 16);
  EXPECT_EQ(size.Size(), 16u);
  EXPECT_TRUE(size.Refused(16));
  EXPECT_EQ(size.Size(), 8u);
  EXPECT_TRUE(size.Refused(8));
  EXPECT_FALSE(size.Refused(8));
  EXPECT_EQ(size.Size(), 4u);
  clock.Advance(kSizeAgainAfter);
  EXPECT_EQ(size.Size(), 8u);  // tried again at double
  EXPECT_FALSE(size.Refused(8));
  EXPECT_EQ(size.Size(), 4u);  // still too big: kept, tried again later
  clock.Advance(kSizeAgainAfter);
  ASSERT_EQ(size.Size(), 8u);
  size.Answered(8);
  EXPECT_EQ(size.Size(), 16u);  // the size tried answered: double is tried next
  clock.Advance(kSizeAgainAfter);
  ASSERT_EQ(size.Size(), 16u);
  size.Answered(16);
  EXPECT_EQ(size.Learnt(), 0u);  // back to the size asked for
  EXPECT_EQ(size.Size(), 16u);
}

}  // namespace
}  // namespace tarveloquin::sources
