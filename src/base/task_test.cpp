#include "base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include "base/clock.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::base {
namespace {

using namespace std::chrono_literals;

struct Reports {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;
  Task::ReportFn Fn() {
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu);
      lines.emplace_back(level, message);
    };
  }
  std::vector<std::pair<std::string, std::string>> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

TEST(Task, StopEndsTheBodyAndMayComeTwiceFromSeveralThreads) {
  std::atomic<bool> started{false}, ended{false};
  Task task("loop", [&](const Context& ctx) {
    started = true;
    SystemClock().Sleep(ctx, 1h);
    ended = true;
  });
  EXPECT_EQ(task.Name(), "loop");
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }));
  // Every Stop returns only once the body has ended.
  std::vector<std::future<bool>> stops;
  for (int i = 0; i < 3; i++) {
    stops.push_back(std::async(std::launch::async, [&] {
      task.Stop();
      return ended.load();
    }));
  }
  for (auto& s : stops) EXPECT_TRUE(s.get());
  task.Stop();
}

// An exception that leaves a body ends its task and is reported; the process goes on.
TEST(Task, ExceptionIsCaughtAtTheThreadEdgeAndReported) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string want;
  };
  const Case cases[] = {
      {"std exception", [] { throw std::runtime_error("bad frame"); },
       "reader: stopped by an error: bad frame"},
      {"other", [] { throw 42; }, "reader: stopped by an error of unknown kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reports reports;
    Task task(
        "reader", [&](const Context&) { c.fail(); }, reports.Fn());
    task.Stop();  // the body has ended, and its failure was reported before
    task.Stop();
    EXPECT_EQ(reports.Take(),
              (std::vector<std::pair<std::string, std::string>>{{"error", c.want}}));
  }
}

TEST(Task, ContextComesFromTheParent) {
  CancelSource parent;
  Context from = parent.Get().WithRequestId("req-7").WithTimeout(1h);
  std::promise<std::string> id;
  std::atomic<bool> ended{false};
  Task task(
      "child",
      [&](const Context& ctx) {
        id.set_value(ctx.RequestId() + (ctx.Deadline() ? " with deadline" : ""));
        SystemClock().Sleep(ctx, 2h);
        ended = true;
      },
      {}, from);
  EXPECT_EQ(id.get_future().get(), "req-7 with deadline");
  parent.Cancel();
  EXPECT_TRUE(testing::WaitUntil([&] { return ended.load(); }));
  // Stopping the task does not stop the parent.
  CancelSource other;
  {
    Task quick(
        "quick", [](const Context&) {}, {}, other.Get());
  }
  EXPECT_FALSE(other.Get().Done());
}

// A body that ends up destroying its own task (its owner is released from within) does not wait
// for itself.
TEST(Task, BodyMayStopItsOwnTask) {
  std::unique_ptr<Task> task;
  std::atomic<bool> ready{false}, done{false};
  task = std::make_unique<Task>("self", [&](const Context& ctx) {
    while (!ready) std::this_thread::yield();
    task.reset();
    done = ctx.Done();
  });
  ready = true;
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }));
}

// A body may ask its own task to stop (its owner stops itself on a fatal fault) and go on with
// its clean-up; a Stop from outside afterwards, as the owner's destructor makes, must still wait
// for the body, or the owner is freed under it.
TEST(Task, StopFromOutsideAfterTheBodyAskedWaitsForTheBody) {
  struct Shared {
    std::atomic<Task*> task{nullptr};
    std::atomic<bool> asked{false}, ended{false};
    std::promise<void> cleanUp;
  };
  auto shared = std::make_shared<Shared>();
  auto task = std::make_unique<Task>("self", [shared](const Context& ctx) {
    Task* self = nullptr;
    while ((self = shared->task.load()) == nullptr) std::this_thread::yield();
    self->Stop();
    shared->asked = ctx.Done();
    shared->cleanUp.get_future().wait();
    shared->ended = true;
  });
  shared->task = task.get();
  ASSERT_TRUE(testing::WaitUntil([&] { return shared->asked.load(); }));
  auto outside = std::async(std::launch::async, [&] {
    task->Stop();
    return shared->ended.load();
  });
  // The body is still cleaning up: the outside Stop has to be waiting for it.
  EXPECT_NE(outside.wait_for(100ms), std::future_status::ready);
  shared->cleanUp.set_value();
  EXPECT_TRUE(outside.get());
  task.reset();
}

}  // namespace
}  // namespace tarveloquin::base
