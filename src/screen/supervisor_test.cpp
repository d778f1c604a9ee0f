#include "screen/supervisor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarveloquin::screen {
namespace {

using namespace std::chrono_literals;

// The fakes share one record: which session is active, what Start does, and the processes
// started so far (their exit and whether they were killed).
struct FakeWorld {
  std::optional<DesktopSession> active;
  std::string startError;  // Start fails with it when not empty
  struct Helper {
    std::string session;
    std::optional<int> exit;
    bool killed = false;
  };
  std::vector<std::shared_ptr<Helper>> started;
  bool connected = false;
  bool allowed = true;
};

class FakeProc final : public Proc {
 public:
  explicit FakeProc(std::shared_ptr<FakeWorld::Helper> h) : h_(std::move(h)) {}
  std::optional<int> Exited() override { return h_->killed ? std::optional<int>(0) : h_->exit; }
  void Kill() override { h_->killed = true; }

 private:
  std::shared_ptr<FakeWorld::Helper> h_;
};

class FakeSessions final : public Sessions {
 public:
  explicit FakeSessions(FakeWorld& w) : w_(w) {}
  std::optional<DesktopSession> Active() override { return w_.active; }
  base::Result<std::unique_ptr<Proc>> Start(const DesktopSession& s) override {
    if (!w_.startError.empty()) return base::Fail(w_.startError);
    auto h = std::make_shared<FakeWorld::Helper>();
    h->session = s.id;
    w_.started.push_back(h);
    return std::make_unique<FakeProc>(h);
  }

 private:
  FakeWorld& w_;
};

// One step: what changes in the world, how far the clock moves before the pass, and what the
// pass must leave: the number of helpers started so far, whether the newest was killed, and the
// log lines written by this pass.
struct Step {
  std::function<void(FakeWorld&)> change;
  base::Duration advance;
  std::size_t started;
  bool lastKilled;
  std::vector<std::string> logs;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

const DesktopSession kAnna{"2", "anna"};
const DesktopSession kBert{"5", "bert"};

void ExitNewest(FakeWorld& w, int code) { w.started.back()->exit = code; }

std::vector<Case> Cases() {
  const std::string started = "info screen: the helper was started in the desktop session of ";
  const std::string quick2 =
      "warning screen: the helper started in the desktop session of anna ended at once (exit "
      "code 2); its own log is Tarveloquin/screen-helper.log in that user's folder";
  return {
      {"no session, nothing started", {{[](FakeWorld&) {}, 0s, 0, false, {}}}},
      {"starts in the active session and keeps it",
       {{[](FakeWorld& w) { w.active = kAnna; }, 0s, 1, false, {started + "anna"}},
        {[](FakeWorld&) {}, 5s, 1, false, {}}}},
      {"a connected helper started elsewhere keeps it from starting",
       {{[](FakeWorld& w) {
           w.active = kAnna;
           w.connected = true;
         },
         0s,
         0,
         false,
         {}}}},
      {"an unknown user is its user",
       {{[](FakeWorld& w) {
           w.active = DesktopSession{"3", ""};
         },
         0s,
         1,
         false,
         {started + "its user"}}}},
      {"two quick exits with code 2 log once; the pauses grow 5, 10, 20 s",
       {{[](FakeWorld& w) { w.active = kAnna; }, 0s, 1, false, {started + "anna"}},
        {[](FakeWorld& w) { ExitNewest(w, 2); }, 1s, 1, false, {quick2}},
        {[](FakeWorld&) {}, 4s, 2, false, {}},  // 5 s after the first attempt
        {[](FakeWorld& w) { ExitNewest(w, 2); }, 1s, 2, false, {}},
        {[](FakeWorld&) {}, 5s, 2, false, {}},  // 6 s after the last attempt: 10 s wanted
        {[](FakeWorld&) {}, 4s, 3, false, {}},
        {[](FakeWorld& w) { ExitNewest(w, 2); }, 1s, 3, false, {}},
        {[](FakeWorld&) {}, 18s, 3, false, {}},  // 19 s: 20 s wanted with three failures
        {[](FakeWorld&) {}, 1s, 4, false, {}}}},
      {"a quick exit with code 0 is not logged but counts",
       {{[](FakeWorld& w) { w.active = kAnna; }, 0s, 1, false, {started + "anna"}},
        {[](FakeWorld& w) { ExitNewest(w, 0); }, 1s, 1, false, {}},
        {[](FakeWorld&) {}, 1s, 1, false, {}},
        {[](FakeWorld&) {}, 3s, 2, false, {}}}},
      {"a helper that ran 30 s resets the count and restarts at once",
       {{[](FakeWorld& w) { w.active = kAnna; }, 0s, 1, false, {started + "anna"}},
        {[](FakeWorld& w) { ExitNewest(w, 2); }, 1s, 1, false, {quick2}},
        {[](FakeWorld&) {}, 5s, 2, false, {}},
        {[](FakeWorld& w) { ExitNewest(w, 7); },
         40s,
         3,
         false,
         {"info screen: the helper in the desktop session of anna ended (exit code 7)",
          started + "anna"}}}},
      {"start failures log once per text and back off",
       {{[](FakeWorld& w) {
           w.active = kAnna;
           w.startError = "no way in";
         },
         0s,
         0,
         false,
         {"warning screen: the helper cannot be started in the desktop session of anna: no way "
          "in"}},
        {[](FakeWorld&) {}, 5s, 0, false, {}},
        {[](FakeWorld& w) { w.startError.clear(); }, 9s, 0, false, {}},
        {[](FakeWorld&) {}, 1s, 1, false, {}}}},
      {"log-off kills the helper at the next pass",
       {{[](FakeWorld& w) { w.active = kAnna; }, 0s, 1, false, {started + "anna"}},
        {[](FakeWorld& w) { w.active.reset(); }, 5s, 1, true, {}}}},
      {"another session: killed, then started there once the relay has none",
       {{[](FakeWorld& w) { w.active = kAnna; }, 0s, 1, false, {started + "anna"}},
        {[](FakeWorld& w) {
           w.active = kBert;
           w.connected = true;
         },
         5s,
         1,
         true,
         {}},
        {[](FakeWorld& w) { w.connected = false; }, 5s, 2, false, {started + "bert"}}}},
      {"switched off: killed and none started; switched on again: started",
       {{[](FakeWorld& w) { w.active = kAnna; }, 0s, 1, false, {started + "anna"}},
        {[](FakeWorld& w) { w.allowed = false; }, 5s, 1, true, {}},
        {[](FakeWorld&) {}, 5s, 1, true, {}},
        {[](FakeWorld& w) { w.allowed = true; }, 5s, 2, false, {started + "anna"}}}},
  };
}

TEST(ScreenSupervisor, Passes) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    FakeSessions sessions(world);
    base::FakeClock clock;
    std::vector<std::string> logs;
    Supervisor sup(SupervisorOptions{
        .sessions = &sessions,
        .connected = [&] { return world.connected; },
        .allowed = [&] { return world.allowed; },
        .logf =
            [&](std::string_view level, std::string_view m) {
              logs.push_back(std::string(level) + " " + std::string(m));
            },
        .clock = &clock,
    });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      s.change(world);
      clock.Advance(s.advance);
      logs.clear();
      sup.Pass();
      EXPECT_EQ(world.started.size(), s.started);
      if (!world.started.empty()) {
        EXPECT_EQ(world.started.back()->killed, s.lastKilled);
      }
      EXPECT_EQ(logs, s.logs);
    }
    sup.Stop();
    for (const auto& h : world.started) EXPECT_TRUE(h->killed || h->exit.has_value());
  }
}

TEST(ScreenSupervisor, RunPassesOnTheClockAndKillsAtTheEnd) {
  FakeWorld world;
  world.active = kAnna;
  FakeSessions sessions(world);
  base::FakeClock clock;
  Supervisor sup(SupervisorOptions{.sessions = &sessions, .clock = &clock});
  base::CancelSource cancel;
  std::thread run([&] { sup.Run(cancel.Get()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(world.started.size(), 1U);
  ExitNewest(world, 0);
  clock.Advance(5s);  // a quick exit: the next start waits 5 s more
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(world.started.size(), 2U);
  cancel.Cancel();
  run.join();
  EXPECT_TRUE(world.started.back()->killed);
}

}  // namespace
}  // namespace tarveloquin::screen
