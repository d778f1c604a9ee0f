// The many-property reader through the generic poller and its fault policy, on a fake clock
// against a device in memory (no sockets): what each fault of a device costs a round, what its
// tags show, and how the size learnt from refusals comes back. The same faults against node-bacnet
// are in many_test.cpp.
#include "protocols/bacnetclient/reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "protocols/bacnet/frames.hpp"
#include "sources/polled_rounds.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// What the device does wrong while the fault lasts.
enum class Fault {
  kNone,
  kSilent,          // answers nothing
  kAbortsAbove3,    // aborts (segmentation-not-supported) a request of more than 3 properties
  kRejectsAbove3,   // rejects (too-many-arguments) a request of more than 3 properties
  kSegmentsAbove3,  // answers a request of more than 3 properties with a segmented reply
  kNeverAnswers5,   // never answers a request that names analog-input 5
  kUnknown7,        // has no analog-input 7: that property's error, in place or alone
  kNoService,       // rejects ReadPropertyMultiple (unrecognized-service)
  kSpoiled,         // its acknowledgements of ReadPropertyMultiple do not decode
  kOneResultShort,  // its acknowledgements lack the last result
  kBusyOnce,        // aborts the first request of the fault (out-of-resources), then answers
};

constexpr int kTags = 17;
// One request that is never answered: three sends 5 s apart.
constexpr base::Duration kSilentFor = seconds(15);
constexpr base::Duration kRtt = std::chrono::milliseconds(5);

base::Error NoReply() {
  return base::Error("bacnet: no reply from 10.0.0.9:47808 within 5s", &base::kTimeout);
}

// A device in memory: analog-input i holds i; counts its requests.
struct Device {
  base::FakeClock& clock;
  Fault fault = Fault::kNone;
  bool busyUsed = false;
  int requests = 0;
  int rpms = 0;

  // One request naming `refs` (a ReadProperty when `single`): each property's result in `out`,
  // or the request's error with what the device answered in `refusal`.
  base::Status Answer(const std::vector<PropertyRef>& refs, bool single,
                      std::vector<PropertyResult>& out, Refusal& refusal) {
    ++requests;
    if (!single) ++rpms;
    clock.Advance(kRtt);
    auto names = [&](std::uint32_t instance) {
      return std::ranges::any_of(
          refs, [&](const PropertyRef& r) { return r.object.instance == instance; });
    };
    switch (fault) {
      case Fault::kSilent:
        clock.Advance(kSilentFor);
        return base::Fail(NoReply());
      case Fault::kNeverAnswers5:
        if (names(5)) {
          clock.Advance(kSilentFor);
          return base::Fail(NoReply());
        }
        break;
      case Fault::kAbortsAbove3:
        if (refs.size() > 3) {
          refusal = {.pduType = bacnet::kAbortPdu, .reason = 4};
          return base::Fail("bacnet: device aborted the request: segmentation-not-supported");
        }
        break;
      case Fault::kSegmentsAbove3:
        if (refs.size() > 3) {
          refusal = {.pduType = bacnet::kComplexAck};
          return base::Fail(
              "bacnet: segmented responses are not supported by this client; read fewer "
              "properties per request, or a smaller array slice");
        }
        break;
      case Fault::kRejectsAbove3:
        if (refs.size() > 3) {
          refusal = {.pduType = bacnet::kRejectPdu, .reason = 7};
          return base::Fail("bacnet: device rejected the request: too-many-arguments");
        }
        break;
      case Fault::kNoService:
        if (!single) {
          refusal = {.pduType = bacnet::kRejectPdu, .reason = 9};
          return base::Fail("bacnet: device rejected the request: unrecognized-service");
        }
        break;
      case Fault::kSpoiled:
        if (!single) {
          return base::Fail(
              base::Error("bacnet: unexpected tag 6 in a read result").WithKind(kReplyUnread));
        }
        break;
      case Fault::kBusyOnce:
        if (!busyUsed) {
          busyUsed = true;
          refusal = {.pduType = bacnet::kAbortPdu, .reason = 9};
          return base::Fail("bacnet: device aborted the request: out-of-resources");
        }
        break;
      default:
        break;
    }
    for (const PropertyRef& r : refs) {
      PropertyResult& res = out.emplace_back(
          PropertyResult{.object = r.object, .property = r.property, .arrayIndex = r.arrayIndex});
      if (fault == Fault::kUnknown7 && r.object.instance == 7) {
        res.err = bacnet::APIError{.errorClass = 1, .code = 31};
      } else {
        res.value = bacnet::Value{.tag = bacnet::AppTag::kReal,
                                  .realValue = static_cast<float>(r.object.instance)};
      }
    }
    if (fault == Fault::kOneResultShort && !single) out.pop_back();
    return {};
  }
};

class MemConn final : public sources::Conn, public Properties {
 public:
  MemConn(Device& d, base::Clock& clock, diag::LogFn logf)
      : d_(d), many_(clock, std::move(logf), "bacnet-client AHU") {}
  base::Status Connect(const base::Context&) override { return {}; }
  bool Connected() override { return true; }
  void Close() override {}
  base::Status ReadMultiple(const base::Context&, const std::vector<PropertyRef>& refs,
                            std::vector<PropertyResult>& out, Refusal& refusal) override {
    return d_.Answer(refs, false, out, refusal);
  }
  base::Result<sources::Reading> ReadOne(const PropertyRef& ref) {
    std::vector<PropertyResult> out;
    Refusal refusal;
    if (auto st = d_.Answer({ref}, true, out, refusal); !st) {
      return base::Fail(base::Wrapf(st.error(), "reading {}", ref.String()));
    }
    if (out[0].err) {
      return base::Fail(base::Wrapf(out[0].err->ToError(), "reading {}", ref.String()));
    }
    return ReadingOf(out[0].value);
  }
  ManyReader& Many() { return many_; }

 private:
  Device& d_;
  ManyReader many_;
};

// The driver's operations over the device in memory: ReadProperty alone, the reader for many.
sources::PolledSpec<int, PropertyRef> SpecOf(Device& device, base::Clock& clock, diag::LogFn logf) {
  sources::PolledSpec<int, PropertyRef> s;
  s.name = "bacnet-client";
  s.dial = [&device, &clock,
            logf](const sources::Configured<int>&) -> base::Result<std::unique_ptr<sources::Conn>> {
    return std::make_unique<MemConn>(device, clock, logf);
  };
  s.parse = [](const project::Tag& t) { return ParseRef(t.source.path); };
  s.read = [](const base::Context&, sources::Conn& c, const PropertyRef& ref) {
    return static_cast<MemConn&>(c).ReadOne(ref);
  };
  s.readMany = [](const base::Context& ctx, sources::Conn& c,
                  std::span<const PropertyRef* const> refs) {
    auto& conn = static_cast<MemConn&>(c);
    return conn.Many().Read(ctx, conn, refs);
  };
  return s;
}

// The device's rounds on the fake clock, one tag per analog input, polled every second.
struct Rig {
  base::FakeClock clock;
  Device device{.clock = clock};
  std::vector<std::string> log;
  std::map<std::string, tags::Value> last;  // by tag id
  int good = 0;
  std::unique_ptr<sources::detail::PolledRounds> rounds;

  Rig() {
    project::Project project;
    for (int i = 0; i < kTags; ++i) {
      project::Tag t;
      t.tagId = fmt::format("t{:02}", i);
      t.name = t.tagId;
      t.enabled = true;
      t.source.deviceId = "ahu";
      t.source.path = fmt::format("ai:{}", i);
      t.dataType = "float64";
      t.pollIntervalMs = 1000;
      project.tags.push_back(t);
    }
    project::Device dev;
    dev.id = "ahu";
    dev.name = "AHU";
    dev.enabled = true;
    sources::Deps deps;
    deps.clock = &clock;
    deps.logf = [this](std::string_view level, std::string_view line) {
      log.push_back(fmt::format("{} {}", level, line));
    };
    auto spec = SpecOf(device, clock, deps.logf);
    auto bound = sources::detail::BindDevices(spec, {sources::Configured<int>{dev, 0}});
    auto made = sources::detail::NewPolledRounds(sources::detail::Erase(spec), project,
                                                 std::move(bound[0]), deps);
    EXPECT_TRUE(made) << made.error().Message();
    if (made) rounds = std::move(*made);
  }

  sources::Emit Emit() {
    auto keep = [this](tags::Value v) {
      good += v.quality == tags::kGood ? 1 : 0;
      last[v.tagId] = std::move(v);
    };
    return sources::Emit(keep, [keep](sources::TagHandle, tags::Value v) { keep(std::move(v)); });
  }

  // Runs the rounds over `span`; `until`, when given, stops them as soon as it holds.
  void Run(base::Duration span, const std::function<bool()>& until = {}) {
    const base::Instant end = clock.Steady() + span;
    const sources::Emit emit = Emit();
    while (clock.Steady() < end && !(until && until())) {
      auto wait = rounds->Round(base::Context(), emit);
      if (!wait) return;
      if (*wait > base::Duration::zero()) clock.Advance(*wait);
    }
  }

  std::size_t Lines(std::string_view part) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(log, [&](const std::string& l) { return l.contains(part); }));
  }
};

// Figures of a minute: requests and ReadPropertyMultiples per round (a round a second), values
// GOOD per round.
struct Figures {
  double requests = 0, rpms = 0, good = 0;
};

Figures Minute(Rig& rig) {
  const int requests0 = rig.device.requests;
  const int rpms0 = rig.device.rpms;
  const int good0 = rig.good;
  rig.Run(minutes(1));
  return {.requests = (rig.device.requests - requests0) / 60.0,
          .rpms = (rig.device.rpms - rpms0) / 60.0,
          .good = (rig.good - good0) / 60.0};
}

struct Bounds {
  double requestsAtMost, goodAtLeast;
};

// Every fault of the table, during (its second minute) and after it (the minute after `settle`
// once it ended): requests a round at most, values GOOD a round at least. FAULT_TABLE=1 prints
// the figures.
TEST(BacnetFaultTable, RequestsAndGoodValuesDuringAndAfterEachFault) {
  const Bounds normal{1.05, 16.9};
  struct Row {
    Fault fault;
    Bounds during;
    base::Duration settle = minutes(1);
    Bounds after = {1.05, 16.9};
  };
  const Row rows[] = {
      {Fault::kNone, normal},
      // One time-out a round, backed off: almost nothing asked, nothing GOOD.
      {Fault::kSilent, {0.1, 0}, minutes(2)},
      // Six requests of at most 3 a round; the size grows back once the device takes more
      // (3, then 6 and 12 at ten-minute steps, then all 17).
      {Fault::kAbortsAbove3, {6.05, 16.9}, minutes(31)},
      {Fault::kRejectsAbove3, {6.05, 16.9}, minutes(31)},
      {Fault::kSegmentsAbove3, {6.05, 16.9}, minutes(31)},
      // Read apart from the second round, at most once in nine times what its 15 s time-out
      // takes: the others keep 0.9 of their rate or more (read with them, they would get 1 of
      // 16 a round); a minute holds one of its reads at most.
      {Fault::kNeverAnswers5, {1.1, 12}, minutes(11)},
      // A property's own error is its tag's: one request a round, the others GOOD.
      {Fault::kUnknown7, {1.05, 15.9}},
      // Refused for good: one property a request from then on.
      {Fault::kNoService, {17.05, 16.9}, minutes(1), {17.05, 16.9}},
      // Given up after three rounds, tried again ten minutes later.
      {Fault::kSpoiled, {17.05, 16.9}, minutes(11)},
      {Fault::kOneResultShort, {17.05, 16.9}, minutes(11)},
      {Fault::kBusyOnce, normal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("fault {}", static_cast<int>(row.fault)));
    Rig rig;
    ASSERT_TRUE(rig.rounds);
    rig.Run(seconds(10));
    rig.device.fault = row.fault;
    rig.Run(minutes(1));
    const Figures during = Minute(rig);
    rig.device.fault = Fault::kNone;
    rig.Run(row.settle);
    const Figures after = Minute(rig);
    const std::string seen = fmt::format(
        "during: {:.2f} requests ({:.2f} many), {:.2f} good a round; after: {:.2f} "
        "({:.2f}), {:.2f}\n{}",
        during.requests, during.rpms, during.good, after.requests, after.rpms, after.good,
        fmt::join(rig.log, "\n"));
    if (std::getenv("FAULT_TABLE")) {
      fmt::print("fault {:2}: {}\n", static_cast<int>(row.fault), seen.substr(0, seen.find('\n')));
    }
    EXPECT_LE(during.requests, row.during.requestsAtMost) << seen;
    EXPECT_GE(during.good, row.during.goodAtLeast) << seen;
    EXPECT_LE(after.requests, row.after.requestsAtMost) << seen;
    EXPECT_GE(after.good, row.after.goodAtLeast) << seen;
  }
}

// A device that stops answering: every tag shows the failure within one time-out of the many
// read and one of the read alone after it, not one per tag, and the device is backed off.
TEST(BacnetFaultTable, ASilentDeviceShowsEveryTagFailedWithinOneRound) {
  Rig rig;
  ASSERT_TRUE(rig.rounds);
  rig.Run(seconds(5));
  rig.device.fault = Fault::kSilent;
  const base::Instant stopped = rig.clock.Steady();
  const int requests0 = rig.device.requests;
  auto allFailed = [&] {
    return std::ranges::all_of(rig.last,
                               [](const auto& kv) { return kv.second.quality == tags::kTimeout; });
  };
  rig.Run(minutes(5), allFailed);
  ASSERT_TRUE(allFailed());
  EXPECT_LE(rig.clock.Steady() - stopped, 2 * kSilentFor + seconds(3));
  EXPECT_EQ(rig.device.requests - requests0, 2);
  EXPECT_TRUE(rig.last["t16"].error.ends_with("bacnet: no reply from 10.0.0.9:47808 within 5s"))
      << rig.last["t16"].error;
  EXPECT_EQ(rig.rounds->Status().state, "error");
  // Backed off: the next minutes cost a few requests, not one round a second.
  const int requests1 = rig.device.requests;
  rig.Run(minutes(5));
  EXPECT_LE(rig.device.requests - requests1, 20);
}

// The size learnt from refusals is logged once when learnt, is what every later round asks, and
// grows back by doubling once the device takes more; a device still limited is not logged again.
TEST(BacnetFaultTable, TheSizeLearntIsLoggedOnceAndGrowsBack) {
  struct Case {
    std::string name;
    Fault fault;
    std::string refusal;
  } cases[] = {
      {"aborts", Fault::kAbortsAbove3, "segmentation-not-supported"},
      {"rejects", Fault::kRejectsAbove3, "too-many-arguments"},
      {"segments", Fault::kSegmentsAbove3, "segmented responses"},
  };
  const std::string learnt =
      "warning bacnet-client AHU: the device answers at most 3 properties a request";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.rounds);
    rig.device.fault = c.fault;
    rig.Run(seconds(30));
    ASSERT_EQ(rig.Lines(learnt), 1u) << fmt::format("{}", fmt::join(rig.log, "\n"));
    EXPECT_TRUE(rig.Lines(c.refusal) >= 1);
    EXPECT_EQ(rig.rounds->Status().state, "connected");
    // Still limited when tried again at 6 after ten minutes: kept at 3, not logged again.
    rig.Run(minutes(25));
    EXPECT_EQ(rig.Lines(learnt), 1u) << fmt::format("{}", fmt::join(rig.log, "\n"));
    const int rpms0 = rig.device.rpms;
    rig.Run(seconds(10));
    EXPECT_LE(rig.device.rpms - rpms0, 61);
    // The device takes every size again: 6, 12, then all 17 in one request.
    rig.device.fault = Fault::kNone;
    rig.Run(minutes(31));
    EXPECT_EQ(rig.Lines("info bacnet-client AHU: the device answers 6 properties a request "
                        "again"),
              1u)
        << fmt::format("{}", fmt::join(rig.log, "\n"));
    const int rpms1 = rig.device.rpms;
    rig.Run(seconds(10));
    EXPECT_LE(rig.device.rpms - rpms1, 11);
  }
}

// A property that never answers is read apart from the second round; one the device has not is
// that tag's error alone: neither makes the device's other tags wait or fail.
TEST(BacnetFaultTable, OnePropertysFaultStaysItsTags) {
  struct Case {
    std::string name;
    Fault fault;
    std::string tag;
    std::string quality;
    std::string error;
  } cases[] = {
      {"never answers", Fault::kNeverAnswers5, "t05", "TIMEOUT",
       "reading analog-input:5 present-value: bacnet: no reply from 10.0.0.9:47808 within 5s"},
      {"unknown object", Fault::kUnknown7, "t07", "BAD",
       "reading analog-input:7 present-value: bacnet: device returned error "
       "object/unknown-object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.rounds);
    rig.device.fault = c.fault;
    rig.Run(seconds(40));
    EXPECT_EQ(rig.last[c.tag].quality.Text(), c.quality);
    EXPECT_EQ(rig.last[c.tag].error, c.error);
    EXPECT_EQ(rig.rounds->Status().state, "connected");
    // Every other tag reads on, one request a round.
    const int rpms0 = rig.device.rpms;
    rig.Run(seconds(10));
    EXPECT_GE(rig.device.rpms - rpms0, 1);
    for (const auto& [id, v] : rig.last) {
      if (id != c.tag) {
        EXPECT_EQ(v.quality, tags::kGood) << id;
      }
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
