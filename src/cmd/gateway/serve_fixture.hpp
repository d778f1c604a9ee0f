// The helpers of the `run` command's process tests: the gateway started in the background or run
// to its end, the listening sockets and child processes of a process, the management port it
// names, and small designs.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

inline std::string GatewayPath() {
  return (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string();
}

inline ProcessResult RunServeGateway(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), GatewayPath());
  options.unsetEnv.emplace_back("INVOCATION_ID");
  options.timeout = std::chrono::seconds(30);
  return testing::RunProcess(args, options);
}

// A fresh output file per process.
inline int NextOutputNumber() {
  static int n = 0;
  return ++n;
}

// A gateway running in the background with its output in a file; SIGTERM ends it.
class RunningGateway {
 public:
  // `underNohup`: started through nohup, so with SIGHUP ignored.
  RunningGateway(const std::filesystem::path& dir, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env = {}, bool underNohup = false)
      : errPath_(dir / ("gateway-" + std::to_string(NextOutputNumber()) + ".err")) {
    args.insert(args.begin(), GatewayPath());
    if (underNohup) args.insert(args.begin(), "/usr/bin/nohup");
    pid_ = testing::SpawnWithOutput(std::move(args), env, errPath_);
    EXPECT_GT(pid_, 0) << "the gateway did not start";
  }
  ~RunningGateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningGateway(const RunningGateway&) = delete;
  RunningGateway& operator=(const RunningGateway&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Output() const {
    std::ifstream in(errPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits for `text` in the output, or for the process to end.
  bool WaitFor(const std::string& text) {
    return testing::WaitUntil([&] { return Output().find(text) != std::string::npos || Exited(); },
                              std::chrono::seconds(20)) &&
           Output().find(text) != std::string::npos;
  }
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Sends SIGTERM and returns the exit status (-1 when it did not end in time).
  int Terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return AwaitExit();
  }
  // The exit status once the process ends by itself (-1 when it did not end in time).
  int AwaitExit() {
    testing::WaitUntil([&] { return Exited(); }, std::chrono::seconds(20));
    return status_.value_or(-1);
  }

 private:
  std::filesystem::path errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The inodes of the TCP sockets that listen on this machine.
inline std::set<std::string> ListeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() > 9 && f[3] == "0A") out.insert(f[9]);
    }
  }
  return out;
}

// Whether process `pid` holds a listening TCP socket.
inline bool Listens(pid_t pid) {
  auto listening = ListeningInodes();
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!target.starts_with("socket:[")) continue;
    if (listening.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// The port in the line that names the management URL.
inline int ManagementPort(const std::string& output) {
  const std::string marker = "configuration UI: ";
  std::size_t at = output.find(marker);
  if (at == std::string::npos) return -1;
  std::size_t end = output.find(" (", at);
  std::size_t colon = output.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos || colon < at + marker.size()) {
    return -1;
  }
  return std::atoi(output.substr(colon + 1, end - colon - 1).c_str());
}

inline ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "10"});
  return testing::RunProcess(args);
}

constexpr const char* kEmpty =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant"})";
// One device whose protocol no driver serves: an error.
constexpr const char* kBroken =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "devices":[{"id":"d1","name":"Press","protocol":"no-such-protocol","enabled":true}]})";
// Two alarms whose expressions read no tag: warnings, no error.
constexpr const char* kWarned =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "alarms":[{"id":"a1","name":"Always","type":"expression","expression":"1 > 0","severity":"info","enabled":true},
            {"id":"a2","name":"Never","type":"expression","expression":"1 < 0","severity":"info","enabled":true}]})";

// A script device that is soon inside long built-in calls that never look at its engine's
// interrupt (quadratic conversions of the largest number the engine holds to base 3, seconds
// each, one after another with no loop between them where a stop could be taken), so that only
// ending its engine process ends it sooner; with a minute to go.
constexpr const char* kBusyScript =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "devices":[{"id":"s1","name":"Busy","protocol":"script","enabled":true,
    "script":{"code":"const x = 7n ** 356000n; x.toString(3); x.toString(3); x.toString(3); x.toString(3);",
              "timeoutMs":60000,"schedules":[{"everyMs":1000}]}}]})";

// The processes `pid` has started.
inline std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// Whether `pid` is still running: a process that has ended and waits to be reaped by whoever
// took it over is not.
inline bool Running(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

class ServeTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_ / name, text));
    return (dir_ / name).string();
  }
  std::string DataDir() const { return (dir_ / "data").string(); }

  TempDir dir_;
};

}  // namespace tarveloquin::cmd::gateway
