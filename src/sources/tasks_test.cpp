#include "sources/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/clock.hpp"
#include "sources/services.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::sources {
namespace {

// A body that runs until its context ends and counts its starts and ends.
struct TaskCounts {
  base::FakeClock clock;  // never advanced: only the context ends a sleep
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  TaskGroup::Spec Spec(std::string name) {
    return {std::move(name), [this](const base::Context& ctx) {
              ++started;
              clock.Sleep(ctx, std::chrono::hours(1));
              ++ended;
            }};
  }
};

TEST(TaskGroupTest, StartsOnceAndCloseJoinsEveryTask) {
  TaskCounts counts;
  TaskGroup group({});
  ASSERT_TRUE(group.Start(base::Context(), {counts.Spec("a"), counts.Spec("b")}));
  EXPECT_FALSE(group.Start(base::Context(), {counts.Spec("c")}));
  ASSERT_TRUE(testing::WaitUntil([&] { return counts.started == 2; }));
  EXPECT_TRUE(group.Close());
  EXPECT_EQ(counts.ended, 2);  // joined before Close returned
  EXPECT_FALSE(group.Close());
  // A driver closed before it was started stays stopped.
  TaskGroup closed({});
  EXPECT_TRUE(closed.Close());
  EXPECT_FALSE(closed.Start(base::Context(), {counts.Spec("late")}));
  EXPECT_EQ(counts.started, 2);
}

TEST(TaskGroupTest, TheStartContextEndsTheTasks) {
  TaskCounts counts;
  TaskGroup group({});
  base::CancelSource parent{base::Context()};
  ASSERT_TRUE(group.Start(parent.Get(), {counts.Spec("a")}));
  parent.Cancel();
  ASSERT_TRUE(testing::WaitUntil([&] { return counts.ended == 1; }));
}

struct Bus {
  int id = 0;
};
struct Inbox {
  std::string name;
};

TEST(ServicesTest, FilesObjectsByTheirType) {
  Services services;
  EXPECT_EQ(services.Get<Bus>(), nullptr);

  Bus kept{7};
  services.Put(&kept);  // its owner keeps it
  services.Put(std::make_shared<Inbox>(Inbox{"run 1"}));
  ASSERT_NE(services.Get<Bus>(), nullptr);
  EXPECT_EQ(services.Get<Bus>().get(), &kept);
  EXPECT_EQ(services.Get<Inbox>()->name, "run 1");

  // A copy shares the objects; an owned one lives as long as someone holds it.
  std::shared_ptr<Inbox> held = services.Get<Inbox>();
  Services copy = services;
  services.Put(std::make_shared<Inbox>(Inbox{"run 2"}));
  EXPECT_EQ(copy.Get<Inbox>()->name, "run 1");
  EXPECT_EQ(services.Get<Inbox>()->name, "run 2");
  EXPECT_EQ(held->name, "run 1");

  services.Put(std::shared_ptr<Bus>());  // a null object removes the entry
  EXPECT_EQ(services.Get<Bus>(), nullptr);
  EXPECT_EQ(copy.Get<Bus>().get(), &kept);
}

}  // namespace
}  // namespace tarveloquin::sources
