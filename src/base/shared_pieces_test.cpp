// The small concurrent helpers the link drivers share: the clocked queue, the receive gate and the
// shared-by-name table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/clocked_queue.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/receive_gate.hpp"
#include "base/shared_by_name.hpp"

namespace tarveloquin::base {
namespace {

using namespace std::chrono_literals;

Error QueueClosed() { return Error("queue closed"); }
Error NoItem() { return Error("no item"); }

TEST(SharedPieces, ClockedQueueOrderAfterCloseAndLimit) {
  FakeClock clock;
  ClockedQueue<int> queue(2);
  queue.Offer(1);
  queue.Offer(2);
  queue.Offer(3);  // full: dropped
  EXPECT_TRUE(queue.Close());
  EXPECT_FALSE(queue.Close());
  queue.Offer(4);  // closed: dropped
  const Context ctx;
  EXPECT_EQ(queue.Take(ctx, clock, 1s, QueueClosed, NoItem).value(), 1);
  EXPECT_EQ(queue.Take(ctx, clock, 1s, QueueClosed, NoItem).value(), 2);
  EXPECT_EQ(queue.Take(ctx, clock, 1s, QueueClosed, NoItem).error().Message(), "queue closed");

  ClockedQueue<int> open(2);
  EXPECT_EQ(open.Take(ctx, clock, 0s, QueueClosed, NoItem).error().Message(), "no item");
  CancelSource cancel;
  cancel.Cancel();
  EXPECT_TRUE(Is(open.Take(cancel.Get(), clock, 1s, QueueClosed, NoItem).error(), kCanceled));
}

// The queue's signal holds a single wake-up: Close must still end every Take that waits.
TEST(SharedPieces, ClockedQueueCloseEndsEveryWaitingTake) {
  FakeClock clock;
  ClockedQueue<int> queue(4);
  const Context ctx;
  auto take = [&] {
    auto got = queue.Take(ctx, clock, 1h, QueueClosed, NoItem);
    return got ? std::string("item") : got.error().Message();
  };
  auto first = std::async(std::launch::async, take);
  auto second = std::async(std::launch::async, take);
  ASSERT_TRUE(clock.WaitForSleepers(2));
  queue.Close();
  const bool ended = first.wait_for(10s) == std::future_status::ready &&
                     second.wait_for(10s) == std::future_status::ready;
  if (!ended) clock.Advance(2h);  // lets a stuck Take end so the test can report it
  EXPECT_TRUE(ended);
  EXPECT_EQ(first.get(), "queue closed");
  EXPECT_EQ(second.get(), "queue closed");
}

TEST(SharedPieces, ReceiveGateCloseStopsPassesAndRefusesLaterOnes) {
  ReceiveGate gate;
  std::promise<void> entered;
  auto receive = std::async(std::launch::async, [&] {
    ReceiveGate::Pass pass(gate, Context());
    EXPECT_TRUE(pass.Entered());
    entered.set_value();
    SystemClock().Sleep(pass.Get(), 1h);  // ends when Close stops the pass
    const bool closed = pass.Leave();
    EXPECT_EQ(pass.Leave(), closed);  // a second Leave repeats the answer
    return closed;
  });
  entered.get_future().wait();
  EXPECT_FALSE(gate.Closed());
  EXPECT_TRUE(gate.Close());
  EXPECT_TRUE(receive.get());
  EXPECT_FALSE(gate.Close());
  EXPECT_TRUE(gate.Closed());
  ReceiveGate::Pass late(gate, Context());
  EXPECT_FALSE(late.Entered());
  EXPECT_TRUE(late.Leave());
}

// Once Close has returned, the owner may destroy the gate while its receivers are still on their
// way out of the receive (run under the sanitizers, which see a gate touched after its end).
TEST(SharedPieces, ReceiveGateMayEndRightAfterClose) {
  for (int round = 0; round < 50; ++round) {
    auto gate = std::make_unique<ReceiveGate>();
    std::vector<std::thread> receivers;
    std::vector<std::promise<void>> entered(3);
    for (auto& e : entered) {
      receivers.emplace_back([&gate, &e] {
        ReceiveGate::Pass pass(*gate, Context());
        e.set_value();
        SystemClock().Sleep(pass.Get(), 1h);
        EXPECT_TRUE(pass.Leave());
      });
    }
    for (auto& e : entered) e.get_future().wait();
    gate->Close();
    gate.reset();
    for (auto& t : receivers) t.join();
  }
}

struct Shared {
  std::string id;
  bool failed = false;
  int retired = 0;
  std::function<void()> onEnd;
  ~Shared() {
    if (onEnd) onEnd();
  }
  std::optional<Error> Failed() const {
    if (failed) return Error("failed");
    return std::nullopt;
  }
};

TEST(SharedPieces, SharedByNameCountsRetiresAndForgets) {
  SharedByName<Shared> table;
  int made = 0;
  auto make = [&](std::string id) {
    return [&made, id]() -> Result<std::shared_ptr<Shared>> {
      ++made;
      if (id.empty()) return Fail("cannot make");
      return std::make_shared<Shared>(Shared{id});
    };
  };
  auto retire = [](Shared& s) { ++s.retired; };

  auto a = table.Take("eth0", make("a"), retire).value();
  auto again = table.Take("eth0", make("b"), retire).value();
  EXPECT_EQ(again, a);
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(table.Release("eth0", a.get()));  // one user left
  EXPECT_TRUE(table.Release("eth0", a.get()));   // the last: the caller closes it

  // A failed one gives way; its holders keep it and close it on their release.
  auto c = table.Take("eth0", make("c"), retire).value();
  auto c2 = table.Take("eth0", make("x"), retire).value();
  c->failed = true;
  auto d = table.Take("eth0", make("d"), retire).value();
  EXPECT_EQ(d->id, "d");
  EXPECT_EQ(c->retired, 1);
  EXPECT_TRUE(table.Release("eth0", c.get()));
  EXPECT_TRUE(table.Release("eth0", c2.get()));
  EXPECT_EQ(table.Take("eth0", make("y"), retire).value(), d);  // d still named, now 2 users

  // Forget drops the name at once, only while it names the object.
  table.Forget("eth0", c.get());
  EXPECT_EQ(table.Take("eth0", make("z"), retire).value(), d);
  table.Forget("eth0", d.get());
  EXPECT_TRUE(table.Release("eth0", d.get()));

  // A failed make leaves the name free.
  EXPECT_EQ(table.Take("eth1", make(""), retire).error().Message(), "cannot make");
  EXPECT_EQ(table.Take("eth1", make("e"), retire).value()->id, "e");
}

// The table's own reference goes after its lock: an object whose end uses the table (as a master
// that closes through it) never ends under the lock.
TEST(SharedPieces, SharedByNameDropsItsReferenceAfterTheLock) {
  SharedByName<Shared> table;
  auto make = [](std::string id) {
    return
        [id]() -> Result<std::shared_ptr<Shared>> { return std::make_shared<Shared>(Shared{id}); };
  };
  auto retire = [](Shared&) {};
  std::vector<bool> tableFree;
  std::vector<std::thread> others;
  auto armed = [&](const std::shared_ptr<Shared>& s) {
    s->onEnd = [&table, &tableFree, &others] {
      std::promise<void> done;
      auto other = done.get_future();
      others.emplace_back([&table, done = std::move(done)]() mutable {
        table.Forget("other", nullptr);
        done.set_value();
      });
      tableFree.push_back(other.wait_for(10s) == std::future_status::ready);
    };
  };

  // The last release, a Forget and a failed one's replacement, each with the table holding the
  // last reference.
  auto s = table.Take("eth0", make("last"), retire).value();
  const Shared* raw = s.get();
  armed(s);
  s.reset();
  EXPECT_TRUE(table.Release("eth0", raw));

  s = table.Take("eth0", make("forgotten"), retire).value();
  raw = s.get();
  armed(s);
  s.reset();
  table.Forget("eth0", raw);

  s = table.Take("eth0", make("failed"), retire).value();
  s->failed = true;
  armed(s);
  s.reset();
  EXPECT_EQ(table.Take("eth0", make("next"), retire).value()->id, "next");

  for (auto& t : others) t.join();
  EXPECT_EQ(tableFree, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace tarveloquin::base
