#include "platform/clock_setter.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

TEST(TimeKeeper, ServiceBeforeKernelAndNothingWhenFree) {
  struct Case {
    bool kernel;
    std::vector<std::string> procs;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {false, {}, std::nullopt},
      {false, {"bash", "tarveloquin-gat"}, std::nullopt},
      {true, {"bash"}, "kernel"},
      {true, {"bash", "chronyd"}, "chronyd"},
      {false, {"systemd-timesyn"}, "systemd-timesyncd"},
      {false, {"ntpd"}, "ntpd"},
      {false, {"chronyd-helper"}, std::nullopt},  // names match whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeKeeperFrom(c.kernel, c.procs), c.want) << ::testing::PrintToString(c.procs);
  }
}

TEST(TimeKeeper, ReadsProcessNamesFromProc) {
  testing::TempDir proc;
  auto add = [&](const std::string& pid, const std::string& comm) {
    std::filesystem::create_directories(proc.Path() / pid);
    std::ofstream(proc.Path() / pid / "comm") << comm << "\n";
  };
  add("1", "init");
  add("4711", "systemd-timesyn");
  add("self", "ignored");                                   // not a process number
  std::filesystem::create_directories(proc.Path() / "99");  // gone before its comm was read
  auto names = RunningProcessNames(proc.Path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"init", "systemd-timesyn"}));
  EXPECT_EQ(TimeKeeperFrom(false, names), "systemd-timesyncd");

  // This process shows up in the real procfs.
  auto real = RunningProcessNames();
  EXPECT_NE(std::find(real.begin(), real.end(), std::string("platform_test").substr(0, 15)),
            real.end());
}

// Capabilities are per thread on Linux: a thread that drops CAP_SYS_TIME from its effective set
// meets the refusal without the clock ever being at risk. The call is made only once the drop
// is confirmed.
TEST(SetSystemClock, RefusalWithoutTheRightSaysNotAllowed) {
  std::optional<base::Status> result;
  std::string skip;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      skip = "capget failed";
      return;
    }
    data[CAP_TO_INDEX(CAP_SYS_TIME)].effective &= ~CAP_TO_MASK(CAP_SYS_TIME);
    if (::syscall(SYS_capset, &header, data) != 0) {
      skip = "capset failed";
      return;
    }
    __user_cap_data_struct check[2] = {};
    if (::syscall(SYS_capget, &header, check) != 0 ||
        (check[CAP_TO_INDEX(CAP_SYS_TIME)].effective & CAP_TO_MASK(CAP_SYS_TIME)) != 0) {
      skip = "CAP_SYS_TIME could not be dropped";
      return;
    }
    result = SetSystemClock(base::SystemClock().Now());
  }).join();
  if (!result) GTEST_SKIP() << skip;
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Message(),
            "the gateway is not allowed to set the clock: run it as the installed service, or as "
            "an administrator");
  EXPECT_TRUE(base::Is(result->error(), kClockNotAllowed));
}

}  // namespace
}  // namespace tarveloquin::platform
