// Helpers of the console's tests: a Ui that records what a command shows, and the scripted
// stand-in for the runtime's management API (testdata/event_peer.py).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "cmd/console/guards.hpp"
#include "cmd/console/terminal.hpp"
#include "platform/process.hpp"
#include "service/serving.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console::testui {

// A clock whose sleeps pass at once: waits of 30 s take no real time.
class InstantClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::FromUnix(1'767'225'600 + elapsed_, 0); }
  base::Instant Steady() const override { return base::Instant(std::chrono::seconds(elapsed_)); }
  base::Wake Sleep(const base::Context&, base::Duration d, base::Signal*) override {
    elapsed_ += std::chrono::ceil<std::chrono::seconds>(d).count();
    return base::Wake::kElapsed;
  }
  std::int64_t Elapsed() const { return elapsed_; }

 private:
  std::int64_t elapsed_ = 0;
};

// A ZIP archive of `members` with their folder parts, made with Debian's zip.
inline void ZipForInstall(const std::filesystem::path& out,
                          const std::vector<std::pair<std::string, std::string>>& members) {
  testing::TempDir stage;
  for (const auto& [name, content] : members) {
    std::filesystem::create_directories((stage / name).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(stage / name, content));
  }
  auto r = testing::RunProcess({"/bin/sh", "-c", "cd \"$1\" && zip -q -X -r \"$2\" .", "sh",
                                stage.Path().string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Writes the data directory's serving file as a runtime does once it listens: process `pid`
// (0: this test's own process, which runs as long as the test) serves on `address`; `service`:
// it was started by the service manager.
inline void ServeAs(const std::string& dataDir, const std::string& address, std::int64_t pid = 0,
                    bool service = true) {
  service::Serving s = service::ThisProcess("2.5.2");
  if (pid != 0) {
    s.pid = pid;
    s.startTicks = service::ProcessStartTicks(pid).value_or(0);
  }
  s.url = "http://" + address;
  s.address = address;
  s.asked = address;
  s.service = service;
  std::filesystem::create_directories(dataDir);
  ASSERT_TRUE(service::WriteServing(dataDir, s));
}

// Leaves a process of `program` (a copy of fake_edge: the test's installed runtime) behind that
// says in `dataDir`'s serving file that it serves on `address`, as the runtime does once it
// listens (`service`: started by the service manager). It stays while the file names it, the
// folder is there and the test runs.
inline void HoldServing(const std::string& program, const std::string& dataDir,
                        const std::string& address, bool service = true) {
  auto r = testing::RunProcess({program, "hold", dataDir, address, service ? "1" : "0"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Keeps what a command shows, one line per call.
class RecordingUi final : public Ui {
 public:
  explicit RecordingUi(std::vector<std::string>* lines) : lines_(lines) {}
  void Banner(std::string_view text) override { lines_->push_back("banner: " + std::string(text)); }
  void Fail(std::string_view text) override { lines_->push_back("fail: " + std::string(text)); }
  bool Finished(std::string_view url) override {
    lines_->push_back("finished: " + std::string(url));
    return false;
  }
  void Note(std::string_view text) override { lines_->push_back("note: " + std::string(text)); }
  void Step(std::string_view text) override { lines_->push_back("step: " + std::string(text)); }

 private:
  std::vector<std::string>* lines_;
};

// The scripted management API on 127.0.0.1 (HTTPS with a certificate and key), answering from
// `script` (see event_peer.py); stopped with the object.
class EventPeer {
 public:
  explicit EventPeer(std::string_view script, const std::string& cert = {},
                     const std::string& key = {}) {
    const std::filesystem::path scriptFile = dir_ / "script.json";
    (void)base::WriteFileAtomic(scriptFile, script);
    std::vector<std::string> argv = {
        testing::kPython,
        (testing::SourceDir() / "src/cmd/console/testdata/event_peer.py").string(),
        scriptFile.string()};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    platform::StartOptions start;
    start.outputFile = (dir_ / "peer.log").string();
    auto started = platform::StartProcess(argv, start);
    if (!started) return;
    process_.emplace(std::move(*started));
    (void)testing::WaitUntil([&] {
      auto log = base::ReadFile(dir_ / "peer.log");
      if (!log) return false;
      auto at = log->find("port ");
      auto nl = log->find('\n', at == std::string::npos ? 0 : at);
      if (at == std::string::npos || nl == std::string::npos) return false;
      port_ = std::stoi(log->substr(at + 5, nl - at - 5));
      return true;
    });
  }
  ~EventPeer() {
    if (process_) {
      process_->Signal(SIGKILL);
      process_->Wait();
    }
  }
  EventPeer(const EventPeer&) = delete;
  EventPeer& operator=(const EventPeer&) = delete;

  // 0 when the peer did not start.
  int Port() const { return port_; }
  std::int64_t Pid() const { return process_ ? process_->Pid() : 0; }
  std::string Listen() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  std::optional<platform::Process> process_;
  int port_ = 0;
};

// Another real gateway on this machine, the runtime program run by hand with a data directory of
// its own on a free loopback port: the program a console must never take for its own. Stopped
// with the object.
class OtherGateway {
 public:
  OtherGateway() {
    platform::StartOptions start;
    start.outputFile = (dir_ / "gateway.log").string();
    auto started = platform::StartProcess(
        {(testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string(), "run",
         "--data-dir", (dir_ / "data").string(), "--listen", "127.0.0.1:0", "--no-ui"},
        start);
    if (!started) return;
    process_.emplace(std::move(*started));
    // It says where it serves, as every runtime does.
    (void)testing::WaitUntil(
        [&] {
          auto s = service::LiveServing((dir_ / "data").string());
          if (s) listen_ = s->address;
          return s.has_value();
        },
        std::chrono::seconds(90));
  }
  ~OtherGateway() {
    if (!process_) return;
    process_->Signal(SIGINT);
    if (!process_->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
      process_->Signal(SIGKILL);
      process_->Wait();
    }
  }
  OtherGateway(const OtherGateway&) = delete;
  OtherGateway& operator=(const OtherGateway&) = delete;

  // host:port it serves on; empty when it did not come up.
  const std::string& Listen() const { return listen_; }
  std::string Log() const { return base::ReadFile(dir_ / "gateway.log").value_or(""); }

 private:
  testing::TempDir dir_;
  std::optional<platform::Process> process_;
  std::string listen_;
};

// Whether `name` is an executable on PATH.
inline bool OnPath(const std::string& name) { return !platform::FindOnPath(name).empty(); }

// Programs in a tmux server of the test's own (its own socket, killed at the end), each run in a
// window of its own. The deadlines are generous: a loaded machine starts a sanitized program
// slowly, and every wait ends as soon as the screen shows what it waits for.
class TmuxFixture : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kDeadline{60000};

  void SetUp() override {
    if (!OnPath("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    std::FILE* conf = std::fopen((dir_ / "tmux.conf").c_str(), "w");
    ASSERT_NE(conf, nullptr);
    // A window stays when its program ends, so a failure shows what it left.
    std::fputs("set -g remain-on-exit on\n", conf);
    std::fclose(conf);
  }
  void TearDown() override {
    if (!IsSkipped()) Tmux({"kill-server"});
  }

  testing::ProcessResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"tmux", "-S", (dir_ / "sock").string(), "-f", (dir_ / "tmux.conf").string()});
    testing::ProcessOptions options;
    options.env["TERM"] = "xterm";
    options.env["LC_ALL"] = "C.UTF-8";
    options.timeout = kDeadline;
    return testing::RunProcess(args, options);
  }

  // Starts `argv` as the program of a new session's window, run directly (no shell).
  void Start(const std::string& session, std::vector<std::string> argv) {
    std::vector<std::string> args = {"new-session", "-d", "-s", session, "-x", "120", "-y", "30"};
    args.insert(args.end(), argv.begin(), argv.end());
    testing::ProcessResult r = Tmux(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string Screen(const std::string& session) {
    // From the start of the history: the screen may have scrolled lines into it.
    return Tmux({"capture-pane", "-p", "-S", "-", "-t", session}).out;
  }

  bool Shows(const std::string& session, const std::string& text) {
    return testing::WaitUntil([&] { return Screen(session).find(text) != std::string::npos; },
                              kDeadline);
  }

  void Keys(const std::string& session, const std::string& literal) {
    ASSERT_EQ(Tmux({"send-keys", "-t", session, "-l", literal}).status, 0);
  }
  void Key(const std::string& session, const std::string& key) {
    ASSERT_EQ(Tmux({"send-keys", "-t", session, key}).status, 0);
  }

  testing::TempDir dir_;
};

// A process that holds the run lock of `dataDir` as a runtime does while it runs (flock(1) with a
// shell that sleeps), with the words `more` at the end of its command line ("--service": the
// service manager's runtime).
inline platform::Process HoldRunLock(const std::filesystem::path& dataDir,
                                     std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {
      "flock", (dataDir / "gateway.lock").string(), "sh", "-c", "sleep 60", "runtime"};
  argv.insert(argv.end(), more.begin(), more.end());
  auto p = platform::StartProcess(argv);
  EXPECT_TRUE(p) << p.error().Message();
  // The holder of an earlier call may still be on its way out and hold the lock a moment longer:
  // the folder is this process's once the lock table names it.
  const std::int64_t pid = p ? p->Pid() : -1;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto holder = HoldsDataDir(dataDir.string());
        return holder && holder->pid == pid;
      },
      std::chrono::seconds(30)));
  return std::move(*p);
}

}  // namespace tarveloquin::cmd::console::testui
