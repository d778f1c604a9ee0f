#include "platform/wait.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Both ends of a connected stream socket pair, closed on the way out.
struct WaitSocketPair {
  int ours = -1;
  int peer = -1;
  WaitSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~WaitSocketPair() {
    if (ours >= 0) ::close(ours);
    ClosePeer();
  }
  void ClosePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
};

// True once thread `tid` of this process sleeps in the kernel (in poll, for the waits below), so
// that what happens next reaches a wait already under way rather than one about to start.
bool WaitThreadBlocked(pid_t tid) {
  const auto until = steady_clock::now() + 5s;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (steady_clock::now() < until) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "tid (name) S ...": the state follows the last ')'.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// What the test does to the pair or the context, before the wait or while it waits.
enum class WaitAct {
  kNothing,
  kWriteBefore,
  kWriteWhileWaiting,
  kClosePeerWhileWaiting,
  kStopBefore,
  kStopWhileWaiting
};

struct WaitCase {
  const char* name;
  short events;
  WaitAct act;
  std::chrono::milliseconds deadline;                        // the caller's, from the start
  std::optional<std::chrono::milliseconds> contextDeadline;  // the context's own
  bool openWaiter;
  WaitEnd want;
  short wantRevents;  // bits that must be among what poll saw
  const base::ErrorKind* wantContextErr;
};

TEST(Waiter, EndsOnTheDescriptorTheDeadlineOrTheContext) {
  const WaitCase cases[] = {
      {"readable at once", POLLIN, WaitAct::kWriteBefore, 10s, {}, true, WaitEnd::kReady, POLLIN},
      {"writable", POLLOUT, WaitAct::kNothing, 10s, {}, true, WaitEnd::kReady, POLLOUT},
      {"data arrives while waiting",
       POLLIN,
       WaitAct::kWriteWhileWaiting,
       10s,
       {},
       true,
       WaitEnd::kReady,
       POLLIN},
      {"peer closes while waiting",
       POLLIN,
       WaitAct::kClosePeerWhileWaiting,
       10s,
       {},
       true,
       WaitEnd::kReady,
       POLLIN},
      {"deadline passes", POLLIN, WaitAct::kNothing, 40ms, {}, true, WaitEnd::kDeadline, 0},
      {"deadline without a wake descriptor",
       POLLIN,
       WaitAct::kNothing,
       40ms,
       {},
       false,
       WaitEnd::kDeadline,
       0},
      {"the context's deadline comes first", POLLIN, WaitAct::kNothing, 10s, 40ms, true,
       WaitEnd::kStopped, 0, &base::kDeadlineExceeded},
      {"the caller's deadline comes first", POLLIN, WaitAct::kNothing, 40ms, 10s, true,
       WaitEnd::kDeadline, 0},
      {"stopped from another task while waiting",
       POLLIN,
       WaitAct::kStopWhileWaiting,
       10s,
       {},
       true,
       WaitEnd::kStopped,
       0,
       &base::kCanceled},
      {"stopped before, though the descriptor is ready",
       POLLIN,
       WaitAct::kStopBefore,
       10s,
       {},
       true,
       WaitEnd::kStopped,
       0,
       &base::kCanceled},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    WaitSocketPair pair;
    ASSERT_GE(pair.ours, 0);
    Waiter waiter;
    if (c.openWaiter) {
      auto opened = Waiter::Open();
      ASSERT_TRUE(opened) << opened.error().Message();
      waiter = std::move(*opened);
    }
    base::CancelSource cancel;
    base::Context ctx = cancel.Get();
    if (c.contextDeadline) ctx = ctx.WithTimeout(*c.contextDeadline);
    if (c.act == WaitAct::kWriteBefore || c.act == WaitAct::kStopBefore) {
      ASSERT_EQ(::write(pair.peer, "x", 1), 1);
    }
    if (c.act == WaitAct::kStopBefore) cancel.Cancel();

    const auto start = steady_clock::now();
    std::promise<pid_t> waitingTid;
    auto waited = std::async(std::launch::async, [&] {
      waitingTid.set_value(::gettid());
      return waiter.Wait(ctx, pair.ours, c.events, start + c.deadline);
    });
    const pid_t tid = waitingTid.get_future().get();
    switch (c.act) {
      case WaitAct::kWriteWhileWaiting:
        ASSERT_TRUE(WaitThreadBlocked(tid));
        ASSERT_EQ(::write(pair.peer, "x", 1), 1);
        break;
      case WaitAct::kClosePeerWhileWaiting:
        ASSERT_TRUE(WaitThreadBlocked(tid));
        pair.ClosePeer();
        break;
      case WaitAct::kStopWhileWaiting:
        ASSERT_TRUE(WaitThreadBlocked(tid));
        cancel.Cancel();
        break;
      default:
        break;
    }
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    const WaitResult got = waited.get();
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(got.end, c.want);
    EXPECT_EQ(got.revents & c.wantRevents, c.wantRevents) << got.revents;
    if (c.want == WaitEnd::kDeadline) {
      EXPECT_GE(took, c.deadline);
    }
    if (c.want != WaitEnd::kReady) {
      EXPECT_EQ(got.revents, 0);
    }
    auto err = ctx.Err();
    if (c.wantContextErr != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(*err, *c.wantContextErr)) << err->Message();
    }
  }
}

// A stop that woke one wait leaves the eventfd written; the next wait, under a context that has
// not stopped, must still run to its own end.
TEST(Waiter, AWakeUpLeftFromAStoppedWaitDoesNotEndTheNext) {
  WaitSocketPair pair;
  auto waiter = Waiter::Open();
  ASSERT_TRUE(waiter) << waiter.error().Message();
  {
    base::CancelSource cancel;
    std::promise<pid_t> waitingTid;
    auto waited = std::async(std::launch::async, [&] {
      waitingTid.set_value(::gettid());
      return waiter->Wait(cancel.Get(), pair.ours, POLLIN, steady_clock::now() + 10s);
    });
    ASSERT_TRUE(WaitThreadBlocked(waitingTid.get_future().get()));
    cancel.Cancel();
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waited.get().end, WaitEnd::kStopped);
  }
  const auto start = steady_clock::now();
  EXPECT_EQ(waiter->Wait(base::Context(), pair.ours, POLLIN, start + 40ms).end, WaitEnd::kDeadline);
  EXPECT_GE(steady_clock::now() - start, 40ms);

  ASSERT_EQ(::write(pair.peer, "x", 1), 1);
  EXPECT_EQ(waiter->Wait(base::Context(), pair.ours, POLLIN).end, WaitEnd::kReady);
}

// A connection's reader and writer may wait on its one waiter at once under the same context: a
// stop must end both waits, not only the one that saw the wake-up first.
TEST(Waiter, AStopEndsEveryWaitUnderTheSameContext) {
  WaitSocketPair pair;
  auto waiter = Waiter::Open();
  ASSERT_TRUE(waiter) << waiter.error().Message();
  base::CancelSource cancel;
  auto waitOn = [&](std::promise<pid_t>& tid) {
    tid.set_value(::gettid());
    return waiter->Wait(cancel.Get(), pair.ours, POLLIN, steady_clock::now() + 10s);
  };
  std::promise<pid_t> firstTid;
  std::promise<pid_t> secondTid;
  auto first = std::async(std::launch::async, waitOn, std::ref(firstTid));
  auto second = std::async(std::launch::async, waitOn, std::ref(secondTid));
  ASSERT_TRUE(WaitThreadBlocked(firstTid.get_future().get()));
  ASSERT_TRUE(WaitThreadBlocked(secondTid.get_future().get()));
  cancel.Cancel();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().end, WaitEnd::kStopped);
  EXPECT_EQ(second.get().end, WaitEnd::kStopped);
}

}  // namespace
}  // namespace tarveloquin::platform
