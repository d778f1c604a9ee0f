// Queries a real NTP server: chronyd serving its own clock on a loopback port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/udp.hpp"
#include "support/testsupport.hpp"
#include "timesync/query.hpp"

extern char** environ;

namespace tarveloquin::timesync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChronyd = "/usr/sbin/chronyd";

// A chronyd started as a server on 127.0.0.1 with everything in its own folder; stopped (and
// reaped) at destruction.
class ChronyServer {
 public:
  explicit ChronyServer(const std::filesystem::path& dir) : dir_(dir) {}
  ~ChronyServer() { Stop(); }

  // Starts chronyd on a free port; false (with the reason in `why`) when it cannot run here.
  bool Start(std::string& why) {
    // chronyd needs a fixed port: one below the kernel's ephemeral range (a port the kernel just
    // gave out can go to the querying socket itself), and another on a clash.
    for (int attempt = 0; attempt < 5; attempt++) {
      const int port = testing::FreePort();
      if (port == 0) {
        why = "no free port";
        return false;
      }
      port_ = std::to_string(port);
      address_ = "127.0.0.1:" + port_;
      if (Spawn(why) && Answers()) return true;
      Stop();
    }
    if (why.empty()) why = "chronyd did not answer on " + address_;
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!testing::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5000ms)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  const std::string& Address() const { return address_; }

 private:
  bool Spawn(std::string& why) {
    auto conf = dir_ / "chrony.conf";
    std::ofstream(conf) << "port " << port_ << "\n"
                        << "bindaddress 127.0.0.1\n"
                        << "local stratum 8\n"
                        << "allow 127.0.0.1\n"
                        << "cmdport 0\n"
                        << "pidfile " << (dir_ / "chronyd.pid").string() << "\n"
                        << "driftfile " << (dir_ / "drift").string() << "\n";
    // -x: serve time without touching the clock; -u: stay the user the test runs as.
    const passwd* self = ::getpwuid(::geteuid());
    std::string user = self != nullptr ? self->pw_name : "root";
    std::vector<std::string> args = {kChronyd, "-d", "-x", "-u", user, "-f", conf.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto log = (dir_ / "chronyd.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = ::posix_spawn(&pid_, kChronyd, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      why = std::string("cannot start chronyd: ") + std::strerror(rc);
      return false;
    }
    return true;
  }

  // Waits until chronyd answers a query; false when it exits or stays silent.
  bool Answers() {
    bool exited = false;
    bool answered = testing::WaitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exited = true;
            return true;
          }
          return Query(base::Context(), address_).has_value();
        },
        10000ms);
    return answered && !exited;
  }

  std::filesystem::path dir_;
  std::string port_;
  std::string address_;
  pid_t pid_ = -1;
};

TEST(Chrony, QueryGivesPlausibleOffset) {
  if (!std::filesystem::exists(kChronyd)) GTEST_SKIP() << "chronyd is not installed here";
  testing::TempDir dir;
  ChronyServer chrony(dir.Path());
  std::string why;
  if (!chrony.Start(why)) GTEST_SKIP() << "chronyd cannot serve here: " << why;

  auto got = Best(base::Context().WithTimeout(20s), {chrony.Address()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->server, chrony.Address());
  EXPECT_EQ(got->stratum, 8);
  // chronyd serves this machine's own clock: the offset is what the loopback round trip and the
  // timestamps' resolution leave.
  EXPECT_LT(std::chrono::abs(got->offset), 50ms) << got->offset.count();
  EXPECT_LT(got->delay, 1s);
  EXPECT_GE(got->delay, 0s);
}

}  // namespace
}  // namespace tarveloquin::timesync
