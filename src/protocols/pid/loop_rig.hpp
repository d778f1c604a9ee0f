// A loop under test: a fake clock, a tag value store, a recording write function and the samples
// and log lines the loop gives, with the loop's Run on a thread of the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "protocols/pid/loop.hpp"
#include "support/testsupport.hpp"
#include "tags/store.hpp"

namespace tarveloquin::protocols::pid::rig {

struct WriteCall {
  std::string tagId;
  base::Json value;
  std::string user;
  pid_t thread = 0;  // the kernel's identifier of the thread that wrote
};

inline project::PIDInput Wired(std::string tagId) { return {.tagId = std::move(tagId)}; }
inline project::PIDInput Constant(base::Json value) { return {.value = std::move(value)}; }

// A PI loop on PV tag "pv" with setpoint constant 50, limits 0..100, cycle 1 s.
inline project::PIDLoop PlainLoop() {
  project::PIDLoop l;
  l.pv = Wired("pv");
  l.sp = Constant(50);
  l.kp = 2;
  l.ti = 30;
  l.cycleMs = 1000;
  l.cvMin = 0;
  l.cvMax = 100;
  return l;
}

class LoopRig {
 public:
  explicit LoopRig(project::PIDLoop settings, std::string deviceId = "loop-1") {
    device.id = std::move(deviceId);
    device.name = "Loop 1";
    device.protocol = "pid";
    device.enabled = true;
    device.pid = std::move(settings);
  }
  ~LoopRig() { Stop(); }
  LoopRig(const LoopRig&) = delete;
  LoopRig& operator=(const LoopRig&) = delete;

  void Put(const std::string& tagId, tags::AnyValue v, std::string_view quality = tags::kGood,
           std::string error = {}, base::Time gatewayTime = {}) {
    tags::Value value;
    value.tagId = tagId;
    value.value = std::move(v);
    value.quality = quality;
    value.error = std::move(error);
    value.gatewayTimestamp = gatewayTime;
    store.Update(std::move(value));
  }

  // The state file the loop keeps: pid/<id>.json in the rig's folder unless a test says otherwise.
  std::filesystem::path StateFile() const { return dir.Path() / "pid" / (device.id + ".json"); }

  void Start() {
    LoopDeps deps{.reader = &store,
                  .state = keepState ? StateFile() : std::filesystem::path(),
                  .clock = &clock};
    if (withWrite) {
      deps.write = [this](const base::Context& ctx, std::string_view tagId, const base::Json& value,
                          std::string_view user) -> base::Status {
        {
          std::lock_guard lock(mu);
          writes.push_back({std::string(tagId), value, std::string(user), ::gettid()});
        }
        cv.notify_all();
        std::unique_lock lock(mu);
        cv.wait(lock, ctx.Token(), [&] { return !holdWrites; });
        if (failWrites > 0) {
          --failWrites;
          return base::Fail("device not answering");
        }
        if (throwWrites > 0) {
          --throwWrites;
          lock.unlock();
          throw std::runtime_error("driver threw");
        }
        return {};
      };
    }
    deps.logf = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu);
      logs.push_back(std::string(level) + " " + std::string(message));
    };
    loop = std::make_unique<Loop>(device, std::move(deps));
    runner = std::thread([this] {
      (void)loop->Run(cancel.Get(), [this](sources::Sample s) {
        std::lock_guard lock(mu);
        samples.push_back(std::move(s));
      });
    });
  }

  // Waits until the loop sleeps for its next tick.
  void WaitForTick() { ASSERT_TRUE(clock.WaitForSleepers(1)); }

  void Stop() {
    if (!runner.joinable()) return;
    {
      std::lock_guard lock(mu);
      holdWrites = false;
    }
    cv.notify_all();
    cancel.Cancel();
    runner.join();
    loop.reset();
  }

  // Moves the clock by `d`, waits for the cycle it brings (three samples) and until the loop
  // sleeps again.
  void Cycle(base::Duration d) {
    std::size_t before = SampleCount();
    clock.Advance(d);
    ASSERT_TRUE(testing::WaitUntil([&] { return SampleCount() >= before + 3; }));
    WaitForTick();
  }

  // Runs one-second cycles until `done` holds after one, at most `most` of them; a write started by
  // a cycle may still be finishing when the next one comes, which then leaves the output alone.
  bool CycleUntil(const std::function<bool()>& done, int most = 10) {
    for (int i = 0; i < most; ++i) {
      Cycle(std::chrono::seconds(1));
      if (testing::WaitUntil(done, std::chrono::milliseconds(200))) return true;
    }
    return false;
  }

  std::size_t SampleCount() {
    std::lock_guard lock(mu);
    return samples.size();
  }
  // The last sample of a key.
  tags::AnyValue Last(std::string_view key) {
    std::lock_guard lock(mu);
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
      if (it->key == key) return *it->value;
    }
    return {};
  }
  std::string Status() {
    tags::AnyValue v = Last("status");
    return v.Text() != nullptr ? *v.Text() : std::string();
  }
  double Cv() {
    tags::AnyValue v = Last("cv");
    return v.Double() != nullptr ? *v.Double() : -1;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
  std::vector<WriteCall> Writes() {
    std::lock_guard lock(mu);
    return writes;
  }
  void HoldWrites(bool hold) {
    {
      std::lock_guard lock(mu);
      holdWrites = hold;
    }
    cv.notify_all();
  }

  project::Device device;
  base::FakeClock clock;
  tags::Store store{clock};
  testing::TempDir dir;
  bool withWrite = true;
  bool keepState = true;
  int failWrites = 0;   // the next writes that fail; guarded by mu
  int throwWrites = 0;  // the next writes that throw; guarded by mu

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<sources::Sample> samples;  // guarded by mu
  std::vector<std::string> logs;         // guarded by mu
  std::vector<WriteCall> writes;         // guarded by mu
  bool holdWrites = false;               // guarded by mu

  base::CancelSource cancel;
  std::unique_ptr<Loop> loop;
  std::thread runner;
};

}  // namespace tarveloquin::protocols::pid::rig
