// Test fixture: a stand-in for systemd running one service unit file as systemd runs it, for a
// test process that has no systemd as PID 1. It reads the unit's [Service] section (every
// ExecStartPre, with "-" ignoring its failure; ExecStart; Restart= "on-failure" or "no";
// RestartSec, counted in tenths of its seconds), runs the pre-start steps and each main process
// with the start's INVOCATION_ID, the main process in a group of its own, then the ExecStartPost
// steps beside it with MAINPID set (their failures ignored, as "-" says), stops it with SIGTERM to
// the group (SIGKILL after 20 s), counts an exit of 0 or by SIGTERM, SIGINT, SIGHUP or SIGPIPE as
// clean, runs the ExecStopPost steps once the main process has ended, however it ended, with
// $SERVICE_RESULT, $EXIT_CODE and $EXIT_STATUS as systemd sets them, and after an end that was
// not clean starts the unit again when Restart=on-failure, through its ExecStartPre steps. An
// explicit stop is never followed by a restart. The program file's bytes at each start are kept, so
// a test can tell which build runs.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "service/systemd.hpp"

extern char** environ;

namespace tarveloquin::cmd::gateway {

class UnitStandIn {
 public:
  // `unitText`: the unit file; `logDir`: where each main process's output goes; `programLog`: a
  // log file the program keeps itself (a service run writes none to its output), of which each
  // start's part counts as its output.
  UnitStandIn(const std::string& unitText, std::filesystem::path logDir,
              std::filesystem::path programLog = {})
      : logDir_(std::move(logDir)), programLog_(std::move(programLog)) {
    std::string section;
    std::string_view rest = unitText;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = base::TrimSpace(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.empty() || line.front() == '#') continue;
      if (line.front() == '[') {
        section = std::string(line);
        continue;
      }
      const std::size_t eq = line.find('=');
      if (section != "[Service]" || eq == std::string_view::npos) continue;
      const std::string key(base::TrimSpace(line.substr(0, eq)));
      std::string value(base::TrimSpace(line.substr(eq + 1)));
      if (key == "ExecStartPre") {
        Pre pre;
        if (value.starts_with('-')) {
          pre.ignoreFailure = true;
          value.erase(0, 1);
        }
        auto words = service::SplitExecLine(value);
        if (words) pre.argv = *words;
        pres_.push_back(std::move(pre));
      } else if (key == "ExecStartPost") {
        if (value.starts_with('-')) value.erase(0, 1);  // the only kind our units write
        auto words = service::SplitExecLine(value);
        if (words) posts_.push_back(*words);
      } else if (key == "ExecStopPost") {
        if (value.starts_with('-')) value.erase(0, 1);  // the only kind our units write
        auto words = service::SplitExecLine(value);
        if (words) stopPosts_.push_back(*words);
      } else if (key == "ExecStart") {
        auto words = service::SplitExecLine(value);
        if (words) argv_ = *words;
      } else if (key == "Restart") {
        restartOnFailure_ = value == "on-failure";
      } else if (key == "RestartSec") {
        restartSec_ = std::chrono::milliseconds(std::atoi(value.c_str()) * 100);
      }
    }
  }
  ~UnitStandIn() { Stop(); }
  UnitStandIn(const UnitStandIn&) = delete;
  UnitStandIn& operator=(const UnitStandIn&) = delete;

  // "systemctl start": false (nothing done) while active or waiting to restart.
  bool Start() {
    Tick();
    if (main_ || restartAt_) return false;
    StartNow();
    return true;
  }
  // "systemctl stop": the main process's group gets SIGTERM, then SIGKILL after 20 s.
  void Stop() {
    restartAt_.reset();
    postRuns_.clear();  // the unit's other processes end with it
    if (!main_) return;
    main_->Signal(SIGTERM);
    bool timedOut = false;
    if (!main_->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
      timedOut = true;
      main_->Signal(SIGKILL);
      main_->Wait();
    }
    Ended(timedOut);
  }
  // "systemctl restart": a stop, then a start, whoever asked.
  void Restart() {
    Stop();
    StartNow();
  }
  // ActiveState is "active".
  bool Active() {
    Tick();
    return main_.has_value();
  }
  // Sees to a main process that ended and to a restart that is due.
  void Tick() {
    for (auto it = postRuns_.begin(); it != postRuns_.end();) {
      it = it->Wait(std::chrono::steady_clock::now()) ? postRuns_.erase(it) : it + 1;
    }
    if (main_) {
      if (!main_->Wait(std::chrono::steady_clock::now())) return;
      const bool clean = Ended(false);
      if (!clean && restartOnFailure_) restartAt_ = std::chrono::steady_clock::now() + restartSec_;
      return;
    }
    if (restartAt_ && std::chrono::steady_clock::now() >= *restartAt_) {
      restartAt_.reset();
      StartNow();
    }
  }

  // The bytes of the program file when the running main process was started; none while none
  // runs.
  std::optional<std::string> RunningBuild() {
    Tick();
    if (!main_) return std::nullopt;
    return build_;
  }
  // What the last main process started wrote so far, to its output and to the program's log.
  std::string Output() const {
    std::string out = base::ReadFile(LogPath()).value_or("");
    if (!programLog_.empty()) {
      const std::string log = base::ReadFile(programLog_).value_or("");
      if (log.size() > programLogFrom_) out += log.substr(programLogFrom_);
    }
    return out;
  }
  // What every pre-start step wrote so far.
  std::string PreOutput() const { return preOutput_; }
  // What every stop-post step wrote so far.
  std::string StopPostOutput() const { return stopPostOutput_; }
  // What every post-start step wrote so far.
  std::string PostOutput() const { return base::ReadFile(PostLogPath()).value_or(""); }
  int Starts() const { return starts_; }

 private:
  struct Pre {
    std::vector<std::string> argv;
    bool ignoreFailure = false;
  };

  // The main process has ended: the stop-post steps run, told how, as systemd tells them. True
  // when the end was clean.
  bool Ended(bool timedOut) {
    const int status = main_->Wait().value_or(0);
    const int sig = main_->TermSignal();
    main_.reset();
    const bool clean =
        sig == 0 ? status == 0 : sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGPIPE;
    std::string result = clean ? "success" : sig == 0 ? "exit-code" : "signal";
    if (timedOut) result = "timeout";
    const char* abbrev = sig != 0 ? ::sigabbrev_np(sig) : nullptr;
    RunStopPosts(result, sig == 0 ? "exited" : "killed",
                 sig == 0            ? std::to_string(status)
                 : abbrev != nullptr ? abbrev
                                     : "?");
    return clean;
  }
  // `exitCode` empty: no main process ran.
  void RunStopPosts(const std::string& result, const std::string& exitCode,
                    const std::string& exitStatus) {
    for (const auto& post : stopPosts_) {
      std::vector<std::string> argv = {"/usr/bin/env", "INVOCATION_ID=" + std::to_string(starts_),
                                       "SERVICE_RESULT=" + result};
      if (!exitCode.empty()) {
        argv.push_back("EXIT_CODE=" + exitCode);
        argv.push_back("EXIT_STATUS=" + exitStatus);
      }
      argv.insert(argv.end(), post.begin(), post.end());
      auto ran = platform::RunProgram(argv);
      if (ran) stopPostOutput_ += ran->output;
    }
  }

  std::filesystem::path LogPath() const {
    return logDir_ / ("main-" + std::to_string(starts_) + ".log");
  }

  void StartNow() {
    ++starts_;
    for (const Pre& pre : pres_) {
      // Every process of one start shares its INVOCATION_ID, the pre-start steps' included.
      std::vector<std::string> argv = {"/usr/bin/env", "INVOCATION_ID=" + std::to_string(starts_)};
      argv.insert(argv.end(), pre.argv.begin(), pre.argv.end());
      auto ran = platform::RunProgram(argv);
      if (ran) preOutput_ += ran->output;
      const bool failed = !ran || ran->status != 0;
      if (failed && !pre.ignoreFailure) {
        RunStopPosts("exit-code", "", "");
        if (restartOnFailure_) restartAt_ = std::chrono::steady_clock::now() + restartSec_;
        return;
      }
    }
    build_ = argv_.empty() ? "" : base::ReadFile(argv_[0]).value_or("<missing>");
    if (!programLog_.empty()) programLogFrom_ = base::ReadFile(programLog_).value_or("").size();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("INVOCATION_ID=")) env.emplace_back(*e);
    }
    env.push_back("INVOCATION_ID=" + std::to_string(starts_));
    auto p = platform::StartProcess(
        argv_, {.environment = env, .outputFile = LogPath().string(), .ownGroup = true});
    if (!p) {
      // systemd's 203/EXEC: a failure like any other.
      RunStopPosts("exit-code", "exited", "203");
      if (restartOnFailure_) restartAt_ = std::chrono::steady_clock::now() + restartSec_;
      return;
    }
    main_.emplace(std::move(*p));
    // The post-start steps, with the main process's id; they run beside it.
    std::vector<std::string> postEnv = env;
    postEnv.push_back("MAINPID=" + std::to_string(main_->Pid()));
    for (const auto& post : posts_) {
      auto run = platform::StartProcess(
          post, {.environment = postEnv, .outputFile = PostLogPath().string(), .ownGroup = true});
      if (run) postRuns_.push_back(std::move(*run));
    }
  }
  std::filesystem::path PostLogPath() const { return logDir_ / "post.log"; }

  std::filesystem::path logDir_;
  std::filesystem::path programLog_;
  std::size_t programLogFrom_ = 0;
  std::vector<Pre> pres_;
  std::vector<std::string> argv_;
  std::vector<std::vector<std::string>> posts_;
  std::vector<std::vector<std::string>> stopPosts_;
  std::vector<platform::Process> postRuns_;
  bool restartOnFailure_ = false;
  std::chrono::milliseconds restartSec_{0};

  std::optional<platform::Process> main_;
  std::optional<std::chrono::steady_clock::time_point> restartAt_;
  std::string build_;
  std::string preOutput_;
  std::string stopPostOutput_;
  int starts_ = 0;
};

}  // namespace tarveloquin::cmd::gateway
