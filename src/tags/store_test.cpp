#include "tags/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/json.hpp"

namespace tarveloquin::tags {
namespace {

using base::Json;

// A store on a fake clock, with a listener that records every value it sees.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    remove_ = store_.Subscribe([this](const Value& v) {
      std::lock_guard lock(mu_);
      seen_.push_back(v);
    });
  }
  std::vector<Value> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  base::FakeClock clock_;
  Store store_{clock_};
  Remover remove_;
  std::mutex mu_;
  std::vector<Value> seen_;
};

TEST_F(StoreTest, UpdateStampsOnlyAZeroGatewayTime) {
  store_.Update(Value{.tagId = "a", .value = 1.5, .quality = kGood});
  const base::Time given = base::Time::FromUnix(1000, 7);
  store_.Update(Value{.tagId = "b", .value = 2.0, .quality = kGood, .gatewayTimestamp = given});

  auto a = store_.Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->gatewayTimestamp, clock_.Now());
  EXPECT_EQ(a->value, 1.5);
  EXPECT_EQ(store_.Get("b")->gatewayTimestamp, given);
  ASSERT_EQ(Seen().size(), 2u);
  EXPECT_EQ(Seen()[0].gatewayTimestamp, clock_.Now());
  EXPECT_EQ(Seen()[1].tagId, "b");
  EXPECT_FALSE(store_.Get("c").has_value());
}

// The store keeps a value without its identifier, with short raw lists inline and longer ones and
// the error text apart: every field comes back as it went in, whichever way it is read, and a
// quality change keeps the rest.
TEST_F(StoreTest, KeepsEveryFieldOfAValue) {
  const base::Time source = base::Time::FromUnix(1000, 5);
  const base::Time gateway = base::Time::FromUnix(1001, 6);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> raw;
    std::string error;
    Quality quality;
    AnyValue value;
  };
  const std::vector<Case> cases = {
      {"no raw words", {}, "", kGood, 1.5},
      {"one word", {7}, "", kUncertain, std::uint64_t{7}},
      {"four words inline", {1, 2, 3, 4}, "", kGood, std::int64_t{-3}},
      {"five words apart", {1, 2, 3, 4, 5}, "", kGood, std::string("a text longer than sixteen")},
      {"an error text", {9}, "read timed out after 2000 ms", kTimeout, nullptr},
      {"five words and an error", {1, 2, 3, 4, 5}, "exception 2", kBad, nullptr},
      {"a quality of its own", {}, "short", Quality("VENDOR_SPECIFIC_WORD"), true},
      {"disconnected", {1, 2, 3, 4, 5, 6}, "connection refused", kDisconnected, nullptr},
      {"stale", {}, "no update for 5s", kStale, 2.0},
      {"config error", {}, "unknown address", kConfigError, nullptr},
      {"no quality yet", {3}, "", Quality(), nullptr},
  };
  for (const Case& c : cases) {
    const Value in{.tagId = c.name,
                   .value = c.value,
                   .raw = c.raw,
                   .quality = c.quality,
                   .error = c.error,
                   .sourceTimestamp = source,
                   .gatewayTimestamp = gateway,
                   .responseMs = 12.5,
                   .tagIndex = 3};
    Store::Place place;
    store_.Update(in, place);
    for (const auto& out :
         {*store_.Get(c.name), *store_.Shared(c.name), *store_.Shared(c.name, place)}) {
      EXPECT_EQ(ToJson(out), ToJson(in)) << c.name;
      EXPECT_EQ(out.tagIndex, 3u) << c.name;
    }
    auto all = store_.Snapshot();
    auto it = std::ranges::find(all, std::string(c.name), &Value::tagId);
    ASSERT_NE(it, all.end()) << c.name;
    EXPECT_EQ(ToJson(*it), ToJson(in)) << c.name;

    // A quality change keeps everything else, and one back to GOOD without a text drops the
    // error text but no raw word.
    const std::pair<Quality, std::string> changes[] = {{kTimeout, "no update for 3s"}, {kGood, ""}};
    for (const auto& [quality, error] : changes) {
      store_.SetQuality(c.name, quality, error);
      Value want = in;
      want.quality = quality;
      want.error = error;
      want.gatewayTimestamp = clock_.Now();
      const Value got = *store_.Get(c.name);
      EXPECT_EQ(ToJson(got), ToJson(want)) << c.name << " " << quality.Text();
      EXPECT_EQ(got.tagIndex, 3u) << c.name;
      EXPECT_EQ(ToJson(Seen().back()), ToJson(want)) << c.name << " " << quality.Text();
      EXPECT_EQ(store_.UsableSince(c.name).has_value(), quality == kGood) << c.name;
    }
  }
}

// Through a place that knows its tag, a number replaces a number in place; every other change of
// kind goes through a new kept value. Either way every field comes back as it went in: no raw word,
// error text or quality of the value before is left behind.
TEST_F(StoreTest, UpdatesThroughAKnownPlaceKeepEveryField) {
  struct Step {
    AnyValue value;
    std::vector<std::uint16_t> raw;
    Quality quality;
    std::string error;
  };
  const std::vector<Step> steps = {
      {1.5, {1, 2, 3, 4}, kGood, ""},
      {std::int64_t{-3}, {7}, kUncertain, ""},  // a number over a number, fewer words
      {std::string("a text longer than sixteen"), {1, 2, 3, 4, 5}, kGood, ""},
      {true, {}, Quality("VENDOR_SPECIFIC_WORD"), ""},  // a number over a text and long words
      {std::uint64_t{7}, {2}, kGood, ""},               // over a quality of its own
      {nullptr, {9}, kTimeout, "read timed out after 2000 ms"},
      {2.0, {}, kGood, ""},  // over an error text
      {3.0, {5, 6}, kGood, ""},
  };
  Store::Place place;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const Value in{.tagId = "p",
                   .value = s.value,
                   .raw = s.raw,
                   .quality = s.quality,
                   .error = s.error,
                   .sourceTimestamp = base::Time::FromUnix(1000 + static_cast<std::int64_t>(i), 5),
                   .gatewayTimestamp = base::Time::FromUnix(2000 + static_cast<std::int64_t>(i), 6),
                   .responseMs = 1.5 * static_cast<double>(i),
                   .tagIndex = static_cast<std::uint32_t>(i + 1)};
    store_.Update(in, place);
    for (const auto& out :
         {*store_.Get("p"), *store_.Shared("p", place), store_.Snapshot().at(0), Seen().back()}) {
      EXPECT_EQ(ToJson(out), ToJson(in)) << i;
      EXPECT_EQ(out.tagIndex, in.tagIndex) << i;
    }
    const std::optional<base::Time> usable =
        in.quality.Usable() ? std::optional(in.gatewayTimestamp) : std::nullopt;
    EXPECT_EQ(store_.UsableSince("p", place), usable) << i;
  }
}

// An update through a place stores and tells listeners exactly as one by name, before and after the
// place has found its tag, and a quality set by name meanwhile is replaced, not lost track of.
TEST_F(StoreTest, UpdateThroughAPlaceIsAnUpdateByName) {
  Store::Place place;
  for (int i = 0; i < 3; ++i) {
    store_.Update(Value{.tagId = "a", .value = static_cast<double>(i), .quality = kGood}, place);
    store_.Update(Value{.tagId = "b", .value = static_cast<double>(i), .quality = kGood});
    ASSERT_EQ(store_.Get("a")->value, AnyValue(static_cast<double>(i))) << i;
    EXPECT_EQ(store_.Get("a")->gatewayTimestamp, clock_.Now());
  }
  store_.SetQuality("a", kBad, "link down");
  store_.Update(Value{.tagId = "a", .value = 7.0, .quality = kGood}, place);
  EXPECT_EQ(store_.Get("a")->quality, kGood);
  EXPECT_EQ(store_.Get("a")->value, AnyValue(7.0));
  EXPECT_EQ(store_.Size(), 2U);
  std::vector<Value> seen = Seen();
  ASSERT_EQ(seen.size(), 8U);
  EXPECT_EQ(seen.back().tagId, "a");
  EXPECT_EQ(seen.back().value, AnyValue(7.0));

  // After a Retain dropped the tag, a new place finds the tag's new slot.
  store_.Retain({{"b", true}});
  EXPECT_FALSE(store_.Get("a").has_value());
  Store::Place fresh;
  store_.Update(Value{.tagId = "a", .value = 8.0, .quality = kGood}, fresh);
  store_.Update(Value{.tagId = "a", .value = 9.0, .quality = kGood}, fresh);
  EXPECT_EQ(store_.Get("a")->value, AnyValue(9.0));
}

TEST_F(StoreTest, SetQualityKeepsTheReadingAndSkipsNoChange) {
  const Value reading{.tagId = "a",
                      .value = 12.5,
                      .raw = {0x4148, 0},
                      .quality = kGood,
                      .sourceTimestamp = base::Time::FromUnix(500),
                      .responseMs = 4};
  store_.Update(reading);
  clock_.Advance(std::chrono::seconds(1));

  store_.SetQuality("a", kTimeout, "read timed out");
  auto v = store_.Get("a");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value, 12.5);
  EXPECT_EQ(v->raw, reading.raw);
  EXPECT_EQ(v->sourceTimestamp, reading.sourceTimestamp);
  EXPECT_EQ(v->responseMs, 4);
  EXPECT_EQ(v->quality, kTimeout);
  EXPECT_EQ(v->error, "read timed out");
  EXPECT_EQ(v->gatewayTimestamp, clock_.Now());
  const base::Time stamped = clock_.Now();
  ASSERT_EQ(Seen().size(), 2u);

  // The same quality and error: nothing happens, not even a new gateway time.
  clock_.Advance(std::chrono::seconds(1));
  store_.SetQuality("a", kTimeout, "read timed out");
  EXPECT_EQ(Seen().size(), 2u);
  EXPECT_EQ(store_.Get("a")->gatewayTimestamp, stamped);

  // A different error text alone is a change.
  store_.SetQuality("a", kTimeout, "read timed out after 3 tries");
  ASSERT_EQ(Seen().size(), 3u);
  EXPECT_EQ(Seen()[2].error, "read timed out after 3 tries");
  EXPECT_EQ(Seen()[2].value, 12.5);
}

TEST_F(StoreTest, SetQualityCreatesAValueWithOnlyItsQuality) {
  store_.SetQuality("new", kDisconnected, "connection refused");
  auto v = store_.Get("new");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(base::WriteJson(ToJson(*v)),
            R"({"tagId":"new","value":null,"quality":"DISCONNECTED","error":"connection refused",)"
            R"("sourceTimestamp":"0001-01-01T00:00:00Z","gatewayTimestamp":")" +
                base::FormatRfc3339Nano(clock_.Now()) + R"(","responseMs":0})");
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(StoreTest, RetainKeepsOnlyTrueEntriesAndCallsNoListener) {
  for (const char* id : {"a", "b", "c"}) store_.Update(Value{.tagId = id, .quality = kGood});
  const std::size_t before = Seen().size();

  store_.Retain({{"a", true}, {"b", false}});
  EXPECT_TRUE(store_.Get("a").has_value());
  EXPECT_FALSE(store_.Get("b").has_value());
  EXPECT_FALSE(store_.Get("c").has_value());

  store_.Retain({});
  EXPECT_EQ(store_.Size(), 0u);
  EXPECT_EQ(Seen().size(), before);

  std::vector<Value> empty = store_.Snapshot();
  EXPECT_TRUE(empty.empty());
}

TEST_F(StoreTest, SnapshotCopiesEveryValue) {
  store_.Update(Value{.tagId = "a", .value = 1.0, .quality = kGood});
  store_.Update(Value{.tagId = "b", .value = "x", .quality = kGood});
  store_.Update(Value{.tagId = "a", .value = 3.0, .quality = kGood});
  std::vector<Value> all = store_.Snapshot();
  std::sort(all.begin(), all.end(),
            [](const Value& x, const Value& y) { return x.tagId < y.tagId; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, 3.0);
  EXPECT_EQ(all[1].value, "x");
}

TEST_F(StoreTest, RemoversAreIdempotentAndMayOutliveTheStore) {
  std::atomic<int> calls{0};
  Remover second = store_.Subscribe([&calls](const Value&) { ++calls; });
  store_.Update(Value{.tagId = "a", .quality = kGood});
  EXPECT_EQ(calls, 1);

  second();
  second();  // twice is harmless
  store_.Retain({});
  second();  // so is a call after the store was emptied
  store_.Update(Value{.tagId = "a", .quality = kGood});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Seen().size(), 2u);  // the fixture's listener is still there

  Remover outliving;
  {
    Store local(clock_);
    outliving = local.Subscribe([](const Value&) {});
  }
  outliving();  // the store is gone: nothing happens
}

TEST_F(StoreTest, ListenersMayCallBackIntoTheStore) {
  // A calculated tag: its listener reads the source and stores a derived value, as the calculator
  // does from inside its listener.
  Remover calc = store_.Subscribe([this](const Value& v) {
    if (v.tagId != "in") return;
    auto current = store_.Get("in");
    ASSERT_TRUE(current.has_value());
    store_.Update(Value{.tagId = "twice", .value = *v.Number() * 2, .quality = kGood});
    store_.SetQuality("flag", kGood, "");
  });
  store_.Update(Value{.tagId = "in", .value = 21.0, .quality = kGood});
  EXPECT_EQ(store_.Get("twice")->value, 42.0);
  EXPECT_EQ(store_.Get("flag")->quality, kGood);
  calc();
}

TEST_F(StoreTest, ListenerAddedDuringAnUpdateFirstSeesTheNextOne) {
  std::atomic<int> late{0};
  Remover added;
  Remover adder = store_.Subscribe([&](const Value&) {
    if (!added) added = store_.Subscribe([&late](const Value&) { ++late; });
  });
  store_.Update(Value{.tagId = "a", .quality = kGood});
  EXPECT_EQ(late, 0);
  store_.Update(Value{.tagId = "a", .quality = kGood});
  EXPECT_EQ(late, 1);
  adder();
  added();
}

}  // namespace
}  // namespace tarveloquin::tags
