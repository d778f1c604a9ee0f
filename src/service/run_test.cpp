#include "service/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "support/testsupport.hpp"

namespace tarveloquin::service {
namespace {

// Whether the process's main thread waits in poll(2) (x86-64 only; elsewhere it says yes).
bool MainThreadWaitsInPoll() {
#if defined(__x86_64__)
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/syscall");
  std::string call;
  return !(in >> call) || call == "7" || call == "271";  // poll or ppoll
#else
  return true;
#endif
}

class RunAsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("INVOCATION_ID", "0123456789abcdef", 1); }
  void TearDown() override { ::unsetenv("INVOCATION_ID"); }
};

TEST_F(RunAsServiceTest, NotStartedByTheServiceManager) {
  for (const char* id : {static_cast<const char*>(nullptr), ""}) {
    if (id == nullptr) {
      ::unsetenv("INVOCATION_ID");
    } else {
      ::setenv("INVOCATION_ID", id, 1);
    }
    bool called = false;
    auto r = RunAsService([&](const base::Context&) { called = true; });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(called);
  }
}

TEST_F(RunAsServiceTest, SigtermStopsTheRun) {
  // A SIGTERM before and after the run keeps its old handling (here: ignored, so the test lives).
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);

  std::latch running(1);
  std::thread killer([&] {
    running.wait();
    // The signal goes once the run waits for it. ThreadSanitizer's runtime holds a signal that
    // arrives just before a blocking call until that call returns, which here is never.
    EXPECT_TRUE(testing::WaitUntil(MainThreadWaitsInPoll)) << "the run never waited in poll";
    ::kill(::getpid(), SIGTERM);
  });
  std::atomic<bool> stopped{false};
  auto r = RunAsService([&](const base::Context& ctx) {
    running.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.Token(), [] { return false; });
    stopped = ctx.Done();
  });
  killer.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(stopped);

  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, &old, nullptr);
}

TEST_F(RunAsServiceTest, ARunThatEndsOnItsOwnOrThrows) {
  int calls = 0;
  auto r = RunAsService([&](const base::Context& ctx) {
    calls++;
    EXPECT_FALSE(ctx.Done());
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  r = RunAsService([&](const base::Context&) {
    calls++;
    throw std::runtime_error("start failed");
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tarveloquin::service
