#include "screen/sessions.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "screen/helper.hpp"

namespace tarveloquin::screen {
namespace {

std::string ReadProc(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(name), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The real user id of a process, from the "Uid:" line of its status.
std::string UidOf(pid_t pid) {
  std::istringstream status(ReadProc(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) {
      std::istringstream words(line.substr(4));
      std::string real;
      words >> real;
      return real;
    }
  }
  return "";
}

TEST(ScreenSessions, TheHelperRunsAsTheUserWithItsKeyInTheEnvironmentOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this system has no user nobody";
  std::string handed;
  auto proc = StartHelper(HelperStart{.exe = "/bin/sleep",
                                      .args = {"30"},
                                      .user = "nobody",
                                      .display = ":7",
                                      .xauthority = "/tmp/x/auth"},
                          [&](const std::string& key) { handed = key; });
  ASSERT_TRUE(proc) << proc.error().Message();
  pid_t pid = (*proc)->Pid();
  ASSERT_EQ(handed.size(), 64U);
  EXPECT_NE(handed, std::string(64, '0'));
  // The program has exec'd once /proc shows its own command line.
  std::string cmdline;
  for (int i = 0; i < 200 && !cmdline.starts_with("/bin/sleep"); ++i) {
    cmdline = ReadProc(pid, "cmdline");
    if (!cmdline.starts_with("/bin/sleep")) ::usleep(10000);
  }
  EXPECT_EQ(cmdline, std::string("/bin/sleep\0"
                                 "30\0",
                                 14));
  EXPECT_EQ(UidOf(pid), std::to_string(nobody->pw_uid));
  std::string env = ReadProc(pid, "environ");
  EXPECT_NE(env.find(std::string(kHelperKeyVariable) + "=" + handed + '\0'), std::string::npos);
  EXPECT_NE(env.find("DISPLAY=:7\0"), std::string::npos);
  EXPECT_NE(env.find(std::string("XAUTHORITY=/tmp/x/auth\0", 23)), std::string::npos);
  EXPECT_NE(env.find(std::string("USER=nobody\0", 12)), std::string::npos);
  EXPECT_EQ(::getsid(pid), pid) << "a session of its own";

  EXPECT_FALSE((*proc)->Exited());
  (*proc)->Kill();
  EXPECT_EQ((*proc)->Exited(), 128 + SIGKILL);
  (*proc)->Kill();  // harmless twice
}

TEST(ScreenSessions, AnUnknownUserIsRefused) {
  auto proc = StartHelper(HelperStart{.exe = "/bin/true", .user = "no-such-user-here"}, {});
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Message(), "there is no user no-such-user-here");
}

TEST(ScreenSessions, Logind) {
  std::string why;
  auto sessions = LogindSessions("/bin/true", {}, {}, &why);
  if (sessions == nullptr) GTEST_SKIP() << why;
  // With systemd running, the answer depends on who is logged in; it must not fail.
  (void)sessions->Active();
}

TEST(ScreenSessions, NoSupervisorOutsideTheServiceManager) {
  const char* was = std::getenv("INVOCATION_ID");
  std::string saved = was != nullptr ? was : "";
  ::unsetenv("INVOCATION_ID");
  std::string why;
  EXPECT_EQ(ServiceSessions("/bin/true", {}, {}, &why), nullptr);
  EXPECT_EQ(why, "not running as a service");
  if (was != nullptr) ::setenv("INVOCATION_ID", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarveloquin::screen
