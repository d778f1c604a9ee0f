// Many writers, quality setters, readers and listeners that come and go, all at once. Run under
// ThreadSanitizer as well as the usual build.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tags/store.hpp"

namespace tarveloquin::tags {
namespace {

TEST(StoreStress, WritersQualitySettersAndListenerChurn) {
  constexpr int kWriters = 4;
  constexpr int kTagsPerWriter = 8;
  constexpr int kUpdates = 3000;

  Store store;
  std::vector<std::string> ids;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kTagsPerWriter; ++k)
      ids.push_back("w" + std::to_string(w) + "-" + std::to_string(k));
  }

  std::atomic<long> goodSeen{0};
  std::atomic<long> lookups{0};
  Remover counter = store.Subscribe([&](const Value& v) {
    if (v.quality == kGood) ++goodSeen;
  });
  Remover reader = store.Subscribe([&](const Value& v) {
    if (store.Get(v.tagId).has_value()) ++lookups;  // listeners may read the store
  });

  std::atomic<bool> done{false};
  std::atomic<int> overwritten{0};
  std::vector<std::thread> threads;

  // Each writer owns its tags, so right after its Update the store must hold that value (or a copy
  // of it with another quality): a quality change never puts an older reading back.
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kUpdates; ++i) {
        const std::string& id =
            ids[static_cast<std::size_t>(w * kTagsPerWriter + i % kTagsPerWriter)];
        store.Update(
            Value{.tagId = id, .value = static_cast<double>(i), .raw = {1, 2}, .quality = kGood});
        auto now = store.Get(id);
        if (!now || now->value != static_cast<double>(i)) ++overwritten;
      }
    });
  }
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&, q] {
      int round = 0;
      while (!done) {
        for (const std::string& id : ids) {
          store.SetQuality(id, (round + q) % 2 ? kBad : kStale,
                           "round " + std::to_string(round % 3));
        }
        ++round;
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (!done) {
        // An update already under way may still call a removed listener once, so what it uses
        // is shared with it rather than left on this stack.
        auto calls = std::make_shared<std::atomic<int>>(0);
        Remover remove = store.Subscribe([calls](const Value&) { ++*calls; });
        store.Update(Value{.tagId = "churn", .quality = kUncertain});
        EXPECT_GE(calls->load(), 1);  // subscribed before this update started
        remove();
        remove();  // a listener removed twice is harmless
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      std::vector<Value> all = store.Snapshot();
      for (const Value& v : all) ASSERT_FALSE(v.tagId.empty());
    }
  });

  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  counter();
  reader();

  EXPECT_EQ(overwritten, 0);
  EXPECT_EQ(goodSeen, kWriters * kUpdates);
  EXPECT_GE(lookups, kWriters * kUpdates);
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kTagsPerWriter; ++k) {
      // The last update of tag k of writer w carried the largest i with i % kTagsPerWriter == k.
      int last = kUpdates - ((kUpdates - k) % kTagsPerWriter);
      auto v = store.Get(ids[static_cast<std::size_t>(w * kTagsPerWriter + k)]);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->value, static_cast<double>(last));
      EXPECT_EQ(v->raw, (std::vector<std::uint16_t>{1, 2}));
    }
  }
}

// Writers race on the same tags from their first value on, while readers look and the table is
// pruned: every value read is one that was written whole.
TEST(StoreStress, SharedTagsFirstValuesAndPruning) {
  constexpr int kSharedWriters = 4;
  constexpr int kSharedUpdates = 2000;
  const std::vector<std::string> shared = {"s0", "s1", "s2"};
  Store store;
  std::atomic<int> torn{0};
  Remover check = store.Subscribe([&](const Value& v) {
    if (v.raw.size() != 1 || v.value != static_cast<double>(v.raw[0])) ++torn;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kSharedWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSharedUpdates; ++i) {
        const auto n = static_cast<std::uint16_t>(w * kSharedUpdates + i);
        store.Update(Value{.tagId = shared[static_cast<std::size_t>(i) % shared.size()],
                           .value = static_cast<double>(n),
                           .raw = {n},
                           .quality = kGood});
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      for (const std::string& id : shared) {
        auto v = store.Get(id);
        if (v && (v->raw.size() != 1 || v->value != static_cast<double>(v->raw[0]))) ++torn;
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop) store.Retain({{"s0", true}});
  });
  for (int w = 0; w < kSharedWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  for (std::size_t t = kSharedWriters; t < threads.size(); ++t) threads[t].join();
  check();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(store.Get("s0").has_value());
}

// Starts `writers` tasks that each store `updates` values made by `make` (from a number unique to
// the update and the tag's identifier), over `ids` in turn: the first task by name, the others
// through the places shared by all of them.
void StartWriters(std::vector<std::thread>& threads, Store& store,
                  const std::vector<std::string>& ids,
                  std::vector<std::unique_ptr<Store::Place>>& places, int writers, int updates,
                  std::function<Value(std::uint16_t, const std::string&)> make) {
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&store, &ids, &places, updates, make, w] {
      for (int i = 0; i < updates; ++i) {
        const auto n = static_cast<std::uint16_t>(w * updates + i);
        const std::size_t k = static_cast<std::size_t>(i) % ids.size();
        Value v = make(n, ids[k]);
        if (w == 0) {
          store.Update(std::move(v));
        } else {
          store.Update(std::move(v), *places[k]);
        }
      }
    });
  }
}

// Several tasks update the same tags through shared places, from the first value on, while others
// update them by name, set their quality and read them: no value is torn and the last one stays.
TEST(StoreStress, PlacesSharedByWriters) {
  constexpr int kWriters = 4;
  constexpr int kUpdates = 2000;
  const std::vector<std::string> ids = {"p0", "p1", "p2"};
  Store store;
  std::vector<std::unique_ptr<Store::Place>> places;
  for (std::size_t i = 0; i < ids.size(); ++i) places.push_back(std::make_unique<Store::Place>());
  std::atomic<int> torn{0};
  Remover check = store.Subscribe([&](const Value& v) {
    if (v.raw.size() == 1 && v.value != static_cast<double>(v.raw[0])) ++torn;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  StartWriters(
      threads, store, ids, places, kWriters, kUpdates, [](std::uint16_t n, const std::string& id) {
        return Value{.tagId = id, .value = static_cast<double>(n), .raw = {n}, .quality = kGood};
      });
  threads.emplace_back([&] {
    while (!stop) {
      for (const std::string& id : ids) {
        store.SetQuality(id, kBad, "lost");
        auto v = store.Shared(id);
        if (v && v->raw.size() == 1 && v->value != static_cast<double>(v->raw[0])) ++torn;
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  threads.back().join();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    store.Update(Value{.tagId = ids[k], .value = 1.0, .raw = {1}, .quality = kGood}, *places[k]);
    EXPECT_EQ(store.Get(ids[k])->value, AnyValue(1.0)) << ids[k];
  }
  check();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(store.Size(), ids.size());
}

// A quality change reads the stored value and stores it again with the new quality; an update
// through a place takes no table lock, and must still never fall between the two and be lost. Each
// round starts one update and one quality change at the same moment: the round's value stays.
TEST(StoreStress, QualityChangesLoseNoUpdateThroughAPlace) {
  constexpr int kRounds = 1000;
  Store store;
  Store::Place place;
  store.Update(Value{.tagId = "q", .value = 0.0, .quality = kGood}, place);
  std::atomic<int> round{0};
  std::atomic<int> finished{0};
  auto waitFor = [](const std::atomic<int>& counter, int n) {
    while (counter.load() < n) std::this_thread::yield();
  };
  std::thread writer([&] {
    for (int r = 1; r <= kRounds; ++r) {
      waitFor(round, r);
      store.Update(Value{.tagId = "q", .value = static_cast<double>(r), .quality = kGood}, place);
      ++finished;
    }
  });
  std::thread setter([&] {
    for (int r = 1; r <= kRounds; ++r) {
      waitFor(round, r);
      store.SetQuality("q", kUncertain, r % 2 == 0 ? "a" : "b");
      ++finished;
    }
  });
  int lost = 0;
  for (int r = 1; r <= kRounds; ++r) {
    ++round;
    waitFor(finished, 2 * r);
    if (store.Get("q")->value != AnyValue(static_cast<double>(r))) ++lost;
  }
  writer.join();
  setter.join();
  EXPECT_EQ(lost, 0);
}

// Values whose parts are kept apart from the slot (a text, more raw words than fit inline, an error
// text, a quality word of their own) are replaced in place while others copy them out and change
// their quality: every value read is one that was written whole.
TEST(StoreStress, LongValuesReplacedInPlaceWhileRead) {
  constexpr int kWriters = 3;
  constexpr int kUpdates = 1500;
  const std::vector<std::string> ids = {"long0", "long1"};
  Store store;
  std::vector<std::unique_ptr<Store::Place>> places;
  for (std::size_t i = 0; i < ids.size(); ++i) places.push_back(std::make_unique<Store::Place>());
  // A whole value: its text, its six words and its error text all name the same number.
  auto whole = [](const Value& v) {
    if (v.raw.size() != 6) return v.raw.empty();  // only a quality so far
    const std::string n = std::to_string(v.raw[0]);
    for (std::uint16_t w : v.raw) {
      if (w != v.raw[0]) return false;
    }
    const bool textOk = v.value == AnyValue(std::string("reading number ") + n);
    const bool errorOk = v.error == "error of " + n || v.error.rfind("changed ", 0) == 0;
    return textOk && errorOk;
  };
  std::atomic<int> torn{0};
  Remover check = store.Subscribe([&](const Value& v) {
    if (!whole(v)) ++torn;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  StartWriters(threads, store, ids, places, kWriters, kUpdates,
               [](std::uint16_t n, const std::string& id) {
                 return Value{.tagId = id,
                              .value = std::string("reading number ") + std::to_string(n),
                              .raw = std::vector<std::uint16_t>(6, n),
                              .quality = Quality("WORD_" + std::to_string(n % 7)),
                              .error = "error of " + std::to_string(n)};
               });
  threads.emplace_back([&] {
    int round = 0;
    while (!stop) {
      for (const std::string& id : ids) {
        store.SetQuality(id, Quality("OWN_" + std::to_string(round % 5)),
                         "changed " + std::to_string(round));
      }
      ++round;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (const Value& v : store.Snapshot()) {
        if (!whole(v)) ++torn;
      }
      for (const std::string& id : ids) {
        auto v = store.Get(id);
        if (v && !whole(*v)) ++torn;
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  check();
  EXPECT_EQ(torn, 0);
}

// Numbers written in place and values kept apart (five raw words and an error text, with a number
// or a text) take turns on the same tags through shared places, while others copy them out by
// name, by place and all at once: every value read is one that was written whole, never a number
// with the words or error text of the value before it.
TEST(StoreStress, NumbersInPlaceAndLongValuesTakeTurnsWhileRead) {
  constexpr int kWriters = 3;
  constexpr int kUpdates = 1500;
  const std::vector<std::string> ids = {"turn0", "turn1"};
  Store store;
  std::vector<std::unique_ptr<Store::Place>> places;
  for (std::size_t i = 0; i < ids.size(); ++i) places.push_back(std::make_unique<Store::Place>());
  // The writers go over the tags in turn, so a tag sees every second number: its kinds take turns
  // as n / 2 goes on. Every part of a value names its number.
  enum class Kind { kFlat, kLongNumber, kLongText };
  auto kindOf = [](std::uint16_t n) { return static_cast<Kind>(n / 2 % 3); };
  auto make = [kindOf](std::uint16_t n, const std::string& id) {
    const Kind kind = kindOf(n);
    Value v{.tagId = id,
            .value = static_cast<double>(n),
            .raw = std::vector<std::uint16_t>(kind == Kind::kFlat ? 4 : 5, n),
            .quality = kGood};
    if (kind != Kind::kFlat) {
      v.quality = kUncertain;
      v.error = "error of " + std::to_string(n);
    }
    if (kind == Kind::kLongText) v.value = std::string("reading ") + std::to_string(n);
    return v;
  };
  auto whole = [make](const Value& v) {
    if (v.raw.empty()) return false;
    const Value want = make(v.raw[0], v.tagId);
    return v.value == want.value && v.raw == want.raw && v.error == want.error &&
           v.quality == want.quality;
  };
  std::atomic<int> torn{0};
  Remover check = store.Subscribe([&](const Value& v) {
    if (!whole(v)) ++torn;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  StartWriters(threads, store, ids, places, kWriters, kUpdates, make);
  threads.emplace_back([&] {
    while (!stop) {
      for (const Value& v : store.Snapshot()) {
        if (!whole(v)) ++torn;
      }
      for (std::size_t k = 0; k < ids.size(); ++k) {
        auto byName = store.Get(ids[k]);
        if (byName && !whole(*byName)) ++torn;
        auto byPlace = store.Shared(ids[k], *places[k]);
        if (byPlace && !whole(*byPlace)) ++torn;
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  threads.back().join();
  check();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tarveloquin::tags
