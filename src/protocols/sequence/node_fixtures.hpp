// What the logic nodes' tests share: a record of published samples and log lines, a stub run that
// records its commands and can be held at a gate, a runner running on a thread of its own, and a
// script host that records what a script does.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "protocols/sequence/runner.hpp"
#include "protocols/sequence/script_run.hpp"
#include "protocols/sequence/values.hpp"
#include "support/testsupport.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence::fixtures {

// Published samples and log lines, safe for the runner's tasks.
class Recorder {
 public:
  sources::Deliver Deliver() {
    return [this](sources::Sample s) {
      std::lock_guard lock(mu_);
      samples_.push_back(std::move(s));
    };
  }
  diag::LogFn Log() {
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(level) + " " + std::string(message));
    };
  }
  void Clear() {
    std::lock_guard lock(mu_);
    samples_.clear();
    lines_.clear();
  }
  // The values published under `key`, in their printed form, oldest first.
  std::vector<std::string> Values(std::string_view key) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : samples_) {
      if (s.key == key) out.push_back(s.value ? tags::FormatValue(*s.value) : "<none>");
    }
    return out;
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : samples_) out.push_back(s.key);
    return out;
  }
  // The log lines ("<level> <message>") that contain `part`.
  std::vector<std::string> Lines(std::string_view part = {}) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<sources::Sample> samples_;
  std::vector<std::string> lines_;
};

// A run that records its command, can be held until the test opens the gate, and puts the run at
// a given step meanwhile.
class StubRun {
 public:
  Execute Fn(std::int64_t step = 0) {
    return [this, step](Runner& runner, const base::Context& ctx, const Command& cmd,
                        const sources::Deliver& emit) {
      runner.BeginRun();
      runner.SetStep(step);
      emit(sources::Sample{.key = "step", .value = tags::AnyValue(step)});
      std::unique_lock lock(mu_);
      commands_.push_back(cmd);
      changed_.notify_all();
      changed_.wait(lock, ctx.Token(), [this] { return open_; });
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::vector<Command> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // The commands' values in their printed form.
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (const auto& c : Commands()) out.push_back(FormatCommand(c.value));
    return out;
  }
  bool WaitForRuns(std::size_t n) {
    return testing::WaitUntil([&] { return Commands().size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<Command> commands_;
  bool open_ = true;
};

// Moves a fake clock on by `step` whenever something sleeps on it, until destroyed; with a
// `ready` test, only once it holds (a watchdog's ticks wait until the script's body runs, so a
// budget does not run out while the script is still being set up).
class Ticker {
 public:
  Ticker(base::FakeClock& clock, base::Duration step, std::function<bool()> ready = {})
      : thread_([this, &clock, step, ready = std::move(ready)] {
          while (!stop_.load()) {
            if (!clock.WaitForSleepers(1, std::chrono::milliseconds(5))) continue;
            if (ready && !ready()) {
              std::this_thread::yield();  // the sleeper is there at once: give way, do not spin
              continue;
            }
            clock.Advance(step);
          }
        }) {}
  ~Ticker() {
    stop_.store(true);
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A runner's Run on a thread of its own, stopped and joined at the end of the scope.
class RunningRunner {
 public:
  RunningRunner(std::shared_ptr<Runner> runner, sources::Deliver emit)
      : runner_(std::move(runner)),
        thread_([this, emit = std::move(emit)] { (void)runner_->Run(cancel_.Get(), emit); }) {}
  ~RunningRunner() { Stop(); }
  void Stop() {
    cancel_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  Runner& operator*() { return *runner_; }
  Runner* operator->() { return runner_.get(); }

 private:
  std::shared_ptr<Runner> runner_;
  base::CancelSource cancel_;
  std::thread thread_;
};

// A host that records what the script does. Its waits move its fake clock at once; `onSleep`
// may end the run instead (it then cancels `stop`).
class TestHost final : public ScriptHost {
 public:
  void Log(std::string_view text) override { logs.emplace_back(text); }
  base::Clock& Clock() override { return clock; }
  base::Result<Peeked> Peek(std::string_view name) override {
    if (name == "ghost") return base::Fail("\"ghost\" is not among the tags this script can use");
    ++peeks;
    peeked.store(true);
    auto it = values.find(std::string(name));
    if (it == values.end()) return Peeked{.reason = fmt::format("{} has no value", name)};
    return Peeked{.value = it->second};
  }
  void Progress(std::string_view text) override { progress.emplace_back(text); }
  base::Status Publish(std::string_view name, const tags::AnyValue& value) override {
    published.push_back(fmt::format("{}={}", name, FormatAny(value)));
    return {};
  }
  bool Sleep(base::Duration d) override {
    if (stop.Get().Done()) return false;
    if (onSleep && !onSleep(d)) {
      stop.Cancel();
      return false;
    }
    clock.Advance(d);
    return true;
  }
  base::Status Write(std::string_view name, const tags::AnyValue& value) override {
    if (name == "locked") return base::Fail("locked is read-only");
    writes.push_back(fmt::format("{}={}", name, FormatAny(value)));
    values.insert_or_assign(std::string(name), value);
    return {};
  }
  bool Wrote() const override { return !writes.empty(); }

  base::FakeClock clock;
  base::CancelSource stop;
  std::function<bool(base::Duration)> onSleep;  // false: the run's context ends now
  std::map<std::string, tags::AnyValue> values;
  std::vector<std::string> logs, progress, published, writes;
  int peeks = 0;
  std::atomic<bool> peeked{false};  // read by other threads
};

}  // namespace tarveloquin::protocols::sequence::fixtures
