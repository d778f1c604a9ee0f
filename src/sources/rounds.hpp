// The rounds of many units (a driver's devices) on a few shared tasks with one timer schedule. A
// unit's rounds run one at a time and in order; different units run side by side on the pool's
// workers. One idle worker (the leader) sleeps until the earliest due round and runs it itself,
// then leads again: a round costs one wake-up, as with a task per unit. The others wait. A watch
// task looks every half grace for a round that waited longer than the grace (every worker busy,
// say blocked on a slow or dead device): it wakes a waiting worker for it, or adds one, up to one
// worker per unit. So a unit is never held up much longer than the grace beyond what a task of
// its own would give it. Workers the watch has not needed to call or add for a while (kRetireAfter)
// leave, down to those leading or running rounds, so a burst (the first connects of many devices,
// a loaded machine) does not keep its threads for the rest of the run.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::sources {

class RoundPool {
 public:
  // Runs one round of a unit and answers how long to wait before its next one (zero or less:
  // at once; none: the unit has no more rounds). Called on a worker of the pool, never for one
  // unit on two workers at once.
  using Round = std::function<std::optional<base::Duration>(const base::Context&)>;
  struct Unit {
    std::string name;  // in the report of a round that ends by an exception
    Round round;
  };

  static constexpr base::Duration kGrace = std::chrono::milliseconds(10);
  // A round's answer when it goes on elsewhere (its requests in flight on an event loop): the
  // unit gets no round until Resume gives its wait.
  static constexpr base::Duration kLater = base::Duration::max();
  // How long waiting workers stay once the watch has no longer needed one: then they leave.
  static constexpr base::Duration kRetireAfter = std::chrono::seconds(30);

  // `report` receives the report of a round that ends by an exception; that unit has no more
  // rounds. `clock` must outlive the pool. `slack`: how late a round may start so that the
  // leader's one wake-up runs every round due by then (rounds that do not wait for their
  // answers, see kLater, then share wake-ups); at most the grace.
  RoundPool(base::Clock& clock, diag::LogFn report, base::Duration grace = kGrace,
            base::Duration slack = {})
      : clock_(clock), report_(std::move(report)), grace_(grace), slack_(std::min(slack, grace)) {}
  ~RoundPool() { Close(); }
  RoundPool(const RoundPool&) = delete;
  RoundPool& operator=(const RoundPool&) = delete;

  // Starts the units' first rounds, under a context derived from `ctx`, and returns: at once,
  // or spread evenly over `spread` in the units' order, so that units with the same interval do
  // not all come due together every time (their rounds keep the phase of their first). Only the
  // first call on a pool that was not closed starts anything; it answers true.
  bool Start(const base::Context& ctx, std::vector<Unit> units, base::Duration spread = {});

  // Ends the pool's context and returns once every worker and the watch have ended (call it
  // from outside the pool's rounds). Only the first call does so and answers true.
  bool Close();

  // Workers running now (the watch not counted): those started, less those that left idle.
  std::size_t Workers() const;

  // Ends a round that answered kLater: the unit's next round comes after `wait` (none: the unit
  // has no more rounds). `unit` is its place in Start's list. May be called from any task, also
  // before that round has returned; ignored after Close and for a unit not waiting for it.
  void Resume(std::size_t unit, std::optional<base::Duration> wait);

 private:
  struct Due {
    base::Time at;
    std::uint64_t seq;  // keeps units due at one time in the order they were scheduled
    std::size_t unit;
    bool operator>(const Due& o) const {
      if (at.Before(o.at)) return false;
      if (o.at.Before(at)) return true;
      return seq > o.seq;
    }
  };

  struct Worker {
    std::size_t id;
    std::unique_ptr<base::Task> task;
  };

  void Watch(const base::Context& ctx);
  void Work(const base::Context& ctx, std::size_t id);
  void AddWorkerLocked();  // under mu_
  // Asks the waiting workers to leave when none was needed for kRetireAfter (under mu_), and
  // joins, with mu_ released meanwhile, those that left.
  void RetireIdle(std::unique_lock<std::mutex>& lock, base::Time now);
  void Reschedule(std::size_t unit, base::Duration wait);  // under mu_

  // Set at construction.
  base::Clock& clock_;
  const diag::LogFn report_;
  const base::Duration grace_;
  const base::Duration slack_;

  mutable std::mutex mu_;
  std::condition_variable_any leaderCv_;      // the leader, when no round is scheduled
  std::condition_variable_any followerCv_;    // workers other than the leader
  std::condition_variable_any watchCv_;       // the watch, when no round is scheduled
  base::Signal leaderWake_;                   // a round is due before the leader wakes
  base::Signal watchWake_;                    // a round is late before the watch wakes
  std::optional<base::Time> watchAt_;         // guarded by mu_: when the watch wakes
  bool started_ = false;                      // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  std::optional<base::CancelSource> cancel_;  // guarded by mu_
  std::vector<Unit> units_;                   // fixed at Start
  // Guarded by mu_, by unit: its round answered kLater (or is running and may), and the wait
  // a Resume gave while the round was still running.
  enum class Turn : std::uint8_t { kIdle, kRunning, kLater };
  std::vector<Turn> turns_;
  std::vector<std::optional<std::optional<base::Duration>>> early_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> waiting_;  // guarded by mu_
  bool leading_ = false;                // guarded by mu_: a worker leads
  std::optional<base::Time> leaderAt_;  // guarded by mu_: when the leader wakes; none: no round
  std::size_t followers_ = 0;           // guarded by mu_: workers waiting to be called
  std::size_t called_ = 0;              // guarded by mu_: followers called by the watch
  std::size_t retire_ = 0;              // guarded by mu_: followers asked to leave
  base::Time needed_;                   // guarded by mu_: when the watch last called or added one
  std::vector<std::size_t> left_;       // guarded by mu_: workers that left, not joined yet
  std::size_t nextWorker_ = 0;          // guarded by mu_: the next worker's id
  std::uint64_t seq_ = 0;               // guarded by mu_
  std::unique_ptr<base::Task> watch_;   // guarded by mu_
  std::vector<Worker> workers_;         // guarded by mu_
};

}  // namespace tarveloquin::sources
