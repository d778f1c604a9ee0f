#include "base/listeners.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarveloquin::base {
namespace {

TEST(Listeners, CallsInOrderOnTheCallersTaskWithTheSameArguments) {
  Listeners<const std::string&, int> list;
  std::vector<std::string> seen;
  const std::thread::id caller = std::this_thread::get_id();
  Remover a = list.Add([&](const std::string& s, int n) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back("a:" + s + std::to_string(n));
  });
  Remover b =
      list.Add([&](const std::string& s, int n) { seen.push_back("b:" + s + std::to_string(n)); });
  Remover none = list.Add(nullptr);  // an empty function is not added
  EXPECT_EQ(list.Size(), 2u);

  list.Notify("x", 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:x1", "b:x1"}));
  none();
  a();
  list.Notify("y", 2);
  EXPECT_EQ(seen.back(), "b:y2");
  EXPECT_EQ(seen.size(), 3u);
  b();
  EXPECT_TRUE(list.Current().Empty());
}

TEST(Listeners, ChangesDuringANotifyTakeEffectFromTheNextOne) {
  Listeners<int> list;
  std::vector<std::string> seen;
  Remover added;
  Remover removed;
  // The first callback adds one and removes the last; both changes wait for the next Notify, so
  // the removed one is called once after its remover returned.
  Remover changer = list.Add([&](int n) {
    seen.push_back("changer" + std::to_string(n));
    if (!added) added = list.Add([&](int m) { seen.push_back("added" + std::to_string(m)); });
    removed();
    removed();  // twice, from inside a callback
  });
  Remover self = list.Add([&](int n) {
    seen.push_back("self" + std::to_string(n));
    self();  // a callback may remove itself
  });
  removed = list.Add([&](int n) { seen.push_back("removed" + std::to_string(n)); });

  list.Notify(1);
  list.Notify(2);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"changer1", "self1", "removed1", "changer2", "added2"}));
  changer();
  added();
  EXPECT_EQ(list.Size(), 0u);
}

TEST(Listeners, RemoversOutliveTheList) {
  Remover remove;
  auto calls = std::make_shared<int>(0);
  Listeners<>::Snapshot inFlight;
  {
    Listeners<> list;
    remove = list.Add([calls] { ++*calls; });
    inFlight = list.Current();
  }
  remove();  // the list is gone: nothing happens
  remove();
  inFlight.Notify();  // a Notify that began before keeps its callbacks alive
  EXPECT_EQ(*calls, 1);
}

// Calls `fn` on its destruction: a capture whose clean-up reaches back into the producer.
struct OnDestroy {
  std::function<void()> fn;
  ~OnDestroy() { fn(); }
};

TEST(Listeners, ARemovedCallbackIsDestroyedOutsideTheLock) {
  Listeners<int> list;
  auto probe = std::make_shared<OnDestroy>();
  std::size_t sizeSeen = 99;
  probe->fn = [&] { sizeSeen = list.Size(); };  // takes the list's lock: deadlocks if held
  Remover remove = list.Add([probe](int) {});
  probe.reset();
  remove();
  EXPECT_EQ(sizeSeen, 0u);
}

TEST(Listeners, ConcurrentNotifyAddAndRemove) {
  Listeners<int> list;
  auto total = std::make_shared<std::atomic<long>>(0);
  Remover steady = list.Add([total](int n) { *total += n; });
  std::atomic<bool> stop{false};
  std::vector<std::jthread> notifiers;
  for (int t = 0; t < 4; ++t) {
    notifiers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) list.Notify(1);
    });
  }
  std::jthread churn([&] {
    while (!stop) {
      Remover r = list.Add([total](int) { total->fetch_add(0); });
      r();
    }
  });
  for (auto& t : notifiers) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(*total, 4 * 2000);
  steady();
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
}  // namespace tarveloquin::base
