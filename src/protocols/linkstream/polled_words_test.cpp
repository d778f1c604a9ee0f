// The batch reader under each fault a station can show, through the generic poller and its
// FaultPolicy on a fake clock: eight tags polled every second, seven read in batches of at most
// four and one too wide for a batch read alone. Each row states the batch and single requests a
// round, the tags GOOD a round and the connections a minute it allows during the fault and after
// it. FAULT_TABLE=1 prints each row's figures.
#include "protocols/linkstream/polled_words.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "sources/polled_rounds.hpp"

namespace tarveloquin::protocols::linkstream {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int kTags = 8;
constexpr int kWide = 7;  // a float64, too wide for a batch
constexpr int kBatchMost = 4;
constexpr milliseconds kTimeout{1000};
constexpr milliseconds kRtt{2};

enum class Fault {
  kNone,
  kSpoiled,           // every reply spoiled (it does not parse); the link stays up
  kSpoiledSometimes,  // every third reply spoiled
  kOtherCount,        // a batch answered with one item fewer
  kSilent,            // no reply: each request times out and the client closes the link
  kSilentToBatches,   // batches get no reply, reads of one tag do
  kTwoDroppers,       // a request naming D2 or D5 ends the link
  kFirstTwoDroppers,  // the same for D0 and D1, the first two of a round
  kRefusedAddress,    // D4 is refused with an end code, and with it any batch holding it
  kBusyOnce,          // the first batch of the fault is refused with a passing end code
};

// The station: counts connections and requests; what it answers depends on the fault.
struct Station {
  base::FakeClock& clock;
  Fault fault = Fault::kNone;
  int dials = 0;
  int batches = 0;
  int singles = 0;
  int replies = 0;
  bool busyUsed = false;
};

struct Addr {
  int num = 0;
};
using Item = WordItem<Addr>;
struct Config {
  Station* station = nullptr;
};

base::Error TimedOut() { return base::Error("i/o timeout", &base::kTimeout); }

class StationClient final : public sources::Conn {
 public:
  explicit StationClient(Config c) : s_(*c.station) {}
  base::Status Connect(const base::Context&) override {
    ++s_.dials;
    up_ = true;
    return {};
  }
  void Close() override { up_ = false; }
  bool Connected() override { return up_; }

  // One request for the words of `nums`, one word each (`wide`: four words of the one number).
  base::Result<std::vector<std::uint16_t>> Request(const std::vector<int>& nums, bool wide) {
    const bool batch = nums.size() > 1 || (!wide && batchNext_);
    batchNext_ = false;
    ++(batch ? s_.batches : s_.singles);
    s_.clock.Advance(kRtt);
    auto has = [&](int n) { return std::ranges::find(nums, n) != nums.end(); };
    switch (s_.fault) {
      case Fault::kSilent:
        return Hang();
      case Fault::kSilentToBatches:
        if (batch) return Hang();
        break;
      case Fault::kTwoDroppers:
      case Fault::kFirstTwoDroppers:
        if (s_.fault == Fault::kTwoDroppers ? has(2) || has(5) : has(0) || has(1)) {
          up_ = false;
          return base::Fail(base::Error("EOF", &base::kLostConnection));
        }
        break;
      case Fault::kRefusedAddress:
        if (has(4)) return base::Fail("end code 0x4031: device number out of range");
        break;
      case Fault::kBusyOnce:
        if (batch && !s_.busyUsed) {
          s_.busyUsed = true;
          return base::Fail("end code 0xC05C: busy");
        }
        break;
      default:
        break;
    }
    ++s_.replies;
    if (s_.fault == Fault::kSpoiled ||
        (s_.fault == Fault::kSpoiledSometimes && s_.replies % 3 == 0)) {
      return base::Fail("bad response subheader D1 00");
    }
    std::vector<std::uint16_t> words;
    for (int n : nums) {
      for (int k = 0; k < (wide ? 4 : 1); ++k) words.push_back(static_cast<std::uint16_t>(n));
    }
    if (s_.fault == Fault::kOtherCount && batch) words.pop_back();
    return words;
  }
  // The next request is a batch, though of one tag.
  void BatchNext() { batchNext_ = true; }

 private:
  std::unexpected<base::Error> Hang() {
    s_.clock.Advance(kTimeout);
    up_ = false;  // out of step: the client closes its link
    return std::unexpected(TimedOut());
  }
  Station& s_;
  bool up_ = false;
  bool batchNext_ = false;
};

base::Result<std::vector<std::uint16_t>> ReadTag(const base::Context&, StationClient& c,
                                                 const Item& item) {
  return c.Request({item.addr.num}, item.words > 2);
}

// The words of `part` in one batch; a reply of another length spoils the request.
base::Status ReadBatch(StationClient& c, std::span<const Item* const> items,
                       std::span<const std::size_t> part,
                       std::vector<base::Result<std::vector<std::uint16_t>>>& out) {
  std::vector<int> nums;
  for (std::size_t i : part) nums.push_back(items[i]->addr.num);
  c.BatchNext();
  auto words = c.Request(nums, false);
  if (!words) return base::Fail(std::move(words.error()));
  if (words->size() != part.size()) {
    return base::Fail(base::Errorf("{} words for {} items", words->size(), part.size())
                          .WithKind(sources::kManyFailed));
  }
  for (std::size_t k = 0; k < part.size(); ++k) out[part[k]] = std::vector{(*words)[k]};
  return {};
}

WordDriver<StationClient, Config, Item>::ManyWords ReadTags(const base::Context& ctx,
                                                            StationClient& c,
                                                            std::span<const Item* const> items) {
  return ReadInBatches(
      ctx, c, items, kBatchMost, [](const Item& item) { return item.words <= 2 ? 1 : 0; },
      [&](std::span<const std::size_t> part,
          std::vector<base::Result<std::vector<std::uint16_t>>>& out) {
        return ReadBatch(c, items, part, out);
      },
      ReadTag);
}

base::Result<Addr> ParseAddr(std::string_view path) {
  return Addr{.num = std::stoi(std::string(path.substr(1)))};
}

WordDriver<StationClient, Config, Item> Parts() {
  WordDriver<StationClient, Config, Item> parts{
      .protocol = "station",
      .name = "station",
      .config = [](const project::Device&) -> base::Result<Config> { return Config{}; },
      .item = ParsedItem<Item, ParseAddr>,
      .read = ReadTag,
      .write = [](const base::Context&, StationClient&, const Item&,
                  const sources::WriteRequest&) -> base::Status { return {}; },
      .link = [](const project::Device&) { return std::string("station"); },
  };
  parts.readMany = ReadTags;
  return parts;
}

// Per second of the fake clock (one round a second).
struct Figures {
  double batches = 0;  // batch requests a round
  double singles = 0;  // single reads a round
  double good = 0;     // tags GOOD a round
  double dials = 0;    // connections a minute
};

struct Bounds {
  double batchesAtMost, singlesAtMost, goodAtLeast, dialsAtMost;
};

struct Row {
  Fault fault;
  base::Duration faultFor;
  std::optional<Bounds> during;  // the fault's last minute
  Bounds after;                  // the minute after `settle` once the fault ended
  base::Duration settle = minutes(1);
  std::vector<std::string> logged = {};  // log lines that must come up, each once
};

Figures RunFor(sources::detail::PolledRounds& rounds, Station& st, base::FakeClock& clock,
               int& good, base::Duration span, const sources::Emit& emit) {
  const Station before = st;
  const int good0 = good;
  const base::Instant end = clock.Steady() + span;
  int zeroWaits = 0;
  while (clock.Steady() < end) {
    auto wait = rounds.Round(base::Context(), emit);
    if (!wait) break;
    if (*wait <= base::Duration::zero()) {
      EXPECT_LT(++zeroWaits, 10000);
      continue;
    }
    clock.Advance(*wait);
  }
  const double secs = std::chrono::duration<double>(span).count();
  return {.batches = (st.batches - before.batches) / secs,
          .singles = (st.singles - before.singles) / secs,
          .good = (good - good0) / secs,
          .dials = (st.dials - before.dials) * 60.0 / secs};
}

void Expect(const Figures& f, const Bounds& b, const std::string& seen) {
  EXPECT_LE(f.batches, b.batchesAtMost) << seen;
  EXPECT_LE(f.singles, b.singlesAtMost) << seen;
  EXPECT_GE(f.good, b.goodAtLeast) << seen;
  EXPECT_LE(f.dials, b.dialsAtMost) << seen;
}

TEST(ReadInBatchesTable, RequestsGoodTagsAndConnectionsDuringAndAfterEachFault) {
  // No fault: two batches and the wide tag alone a round, every tag GOOD, one link.
  const Bounds normal{2.05, 1.05, 7.95, 1};
  const std::string marked = "is answered with an error when read alone; it is read apart";
  const std::vector<Row> rows = {
      {Fault::kNone, minutes(2), normal, normal},
      // A passing spell of spoiled replies marks nothing: the next round is back to batches.
      {Fault::kSpoiled, seconds(12), std::nullopt, normal, seconds(5)},
      // Steady spoiling: each batch's tags read alone at once, nothing GOOD, nothing marked.
      {Fault::kSpoiled, minutes(2), Bounds{2.05, 8.05, 0, 1}, normal, seconds(5)},
      // Spoiled now and then: a tag marked by chance answers apart and is read with the others.
      {Fault::kSpoiledSometimes, minutes(2), Bounds{2.05, 8.05, 4, 1}, normal, minutes(1)},
      // A reply for another item count fails that batch as a request: its tags read alone.
      {Fault::kOtherCount, minutes(2), Bounds{2.05, 8.05, 7.95, 1}, normal, minutes(11)},
      // One time-out a round, backed off.
      {Fault::kSilent, minutes(2), Bounds{0.1, 0.1, 0, 2}, normal},
      // Read one tag per request once batches failed three rounds in a row.
      {Fault::kSilentToBatches, minutes(2), Bounds{0.05, 8.05, 7.95, 1}, normal, minutes(11)},
      // Both droppers read apart at their own pace; the six others keep their rate.
      {Fault::kTwoDroppers,
       minutes(2),
       Bounds{2.05, 1.2, 0.9 * 6, 6},
       normal,
       minutes(2),
       {"tag t2 dropped the link when read alone; it is read apart",
        "tag t5 dropped the link when read alone; it is read apart"}},
      // Read first in turn, each tells nothing at first: found later, each at its own doubling
      // pace by the third minute.
      {Fault::kFirstTwoDroppers,
       minutes(3),
       Bounds{2.05, 1.2, 0.9 * 6, 6},
       normal,
       minutes(2),
       {"tag t0 dropped the link when read alone; it is read apart",
        "tag t1 dropped the link when read alone; it is read apart"}},
      // The refused address is read apart; the others keep one batch each.
      {Fault::kRefusedAddress,
       minutes(2),
       Bounds{2.05, 2.05, 6.95, 1},
       normal,
       minutes(1),
       {"tag t4 " + marked}},
      {Fault::kBusyOnce, minutes(2), normal, normal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("fault {} for {} s", static_cast<int>(row.fault),
                             std::chrono::duration_cast<seconds>(row.faultFor).count()));
    base::FakeClock clock;
    Station station{.clock = clock};
    project::Project project;
    for (int i = 0; i < kTags; ++i) {
      project::Tag t;
      t.tagId = fmt::format("t{}", i);
      t.name = t.tagId;
      t.enabled = true;
      t.source.deviceId = "d1";
      t.source.path = fmt::format("D{}", i);
      t.dataType = i == kWide ? "float64" : "uint16";
      t.pollIntervalMs = 1000;
      project.tags.push_back(t);
    }
    project::Device dev;
    dev.id = "d1";
    dev.name = "S";
    dev.enabled = true;
    dev.limits.timeoutMs = kTimeout.count();
    std::vector<std::string> log;
    sources::Deps deps;
    deps.clock = &clock;
    deps.logf = [&log](std::string_view level, std::string_view line) {
      log.push_back(fmt::format("{} {}", level, line));
    };
    const auto kind = PolledWords(Parts());
    auto bound =
        sources::detail::BindDevices(kind.spec, {sources::Configured<Config>{dev, {&station}}});
    auto rounds = sources::detail::NewPolledRounds(sources::detail::Erase(kind.spec), project,
                                                   std::move(bound[0]), deps);
    ASSERT_TRUE(rounds) << rounds.error().Message();
    int good = 0;
    sources::Emit emit(
        [&good](tags::Value v) { good += v.quality == tags::kGood ? 1 : 0; },
        [&good](sources::TagHandle, tags::Value v) { good += v.quality == tags::kGood ? 1 : 0; });
    (void)RunFor(**rounds, station, clock, good, seconds(10), emit);
    station.fault = row.fault;
    std::optional<Figures> during;
    if (row.faultFor > minutes(1)) {
      (void)RunFor(**rounds, station, clock, good, row.faultFor - minutes(1), emit);
      during = RunFor(**rounds, station, clock, good, minutes(1), emit);
    } else {
      (void)RunFor(**rounds, station, clock, good, row.faultFor, emit);
    }
    station.fault = Fault::kNone;
    (void)RunFor(**rounds, station, clock, good, row.settle, emit);
    const Figures after = RunFor(**rounds, station, clock, good, minutes(1), emit);
    auto text = [](const Figures& f) {
      return fmt::format(
          "{:.2f} batches, {:.2f} single reads, {:.2f} good a round, {:.1f} "
          "connections a minute",
          f.batches, f.singles, f.good, f.dials);
    };
    const std::string seen = fmt::format("during: {}\nafter: {}\n{}", during ? text(*during) : "-",
                                         text(after), fmt::join(log, "\n"));
    if (std::getenv("FAULT_TABLE")) {
      fmt::print("fault {} for {:3} s: during {}; after {}\n", static_cast<int>(row.fault),
                 std::chrono::duration_cast<seconds>(row.faultFor).count(),
                 during ? text(*during) : "-", text(after));
    }
    if (row.during) Expect(*during, *row.during, seen);
    Expect(after, row.after, seen);
    for (const std::string& line : row.logged) {
      EXPECT_EQ(std::ranges::count_if(
                    log, [&](const std::string& l) { return l.find(line) != std::string::npos; }),
                1)
          << line << "\n"
          << seen;
    }
    // Spoiled now and then, a tag may fail alone twice by chance: nowhere else is one marked.
    if (row.logged.empty() && row.fault != Fault::kSpoiledSometimes) {
      EXPECT_FALSE(std::ranges::any_of(log, [](const std::string& l) {
        return l.find("it is read apart") != std::string::npos &&
               l.find("is answered with an error") != std::string::npos;
      })) << seen;
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::linkstream
