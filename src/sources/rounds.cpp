#include "sources/rounds.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

namespace tarveloquin::sources {
bool RoundPool::Start(const base::Context& ctx, std::vector<Unit> units) {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return false;
  started_ = true;
  cancel_.emplace(ctx);
  units_ = std::move(units);
  const base::Time now = clock_.Now();
  for (std::size_t i = 0; i < units_.size(); ++i) ready_.push_back(Due{now, seq_++, i});
  if (units_.empty()) return true;
  AddWorkerLocked();
  timer_ = std::make_unique<base::Task>(
      "round timer", [this](const base::Context& c) { Timer(c); }, report_, cancel_->Get());
  return true;
}

bool RoundPool::Close() {
  std::unique_ptr<base::Task> timer;
  std::vector<std::unique_ptr<base::Task>> workers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    if (cancel_) cancel_->Cancel();
    timer = std::move(timer_);
    workers = std::move(workers_);
  }
  // Joined outside the lock: the workers and the timer take it on their way out.
  if (timer) timer->Stop();
  for (auto& w : workers) w->Stop();
  return true;
}

std::size_t RoundPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void RoundPool::AddWorkerLocked() {
  if (closed_ || workers_.size() >= units_.size()) return;
  workers_.push_back(std::make_unique<base::Task>(
      fmt::format("round worker {}", workers_.size() + 1),
      [this](const base::Context& c) { Work(c); }, report_, cancel_->Get()));
}

void RoundPool::Timer(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    const base::Time now = clock_.Now();
    while (!waiting_.empty() && !waiting_.top().at.After(now)) {
      ready_.push_back(waiting_.top());
      waiting_.pop();
      readyCv_.notify_one();  // one idle worker per round, not all of them
    }
    // Rounds that wait with every worker busy: past the grace, one more worker.
    std::optional<base::Time> wake;
    if (ready_.size() > idle_ && workers_.size() < units_.size()) {
      const base::Time late = ready_.front().at.Add(grace_);
      if (!late.After(now)) {
        AddWorkerLocked();
        wake = now.Add(grace_);
      } else {
        wake = late;
      }
    }
    if (!waiting_.empty() && (!wake || waiting_.top().at.Before(*wake))) {
      wake = waiting_.top().at;
    }
    if (!wake) {
      // Nothing to time: a unit handed back wakes the timer. It sleeps on the clock only for a
      // due time, so a test's fake clock sees a sleeper only when a round is scheduled.
      kicked_ = false;
      timerCv_.wait(lock, ctx.Token(), [this] { return kicked_; });
      continue;
    }
    timerAt_ = wake;
    lock.unlock();
    clock_.SleepUntil(ctx, *wake, &timerWake_);
    lock.lock();
    timerAt_.reset();
  }
}

void RoundPool::Work(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    if (ready_.empty()) {
      ++idle_;
      readyCv_.wait(lock, ctx.Token(), [this] { return !ready_.empty(); });
      --idle_;
      continue;
    }
    const Due due = ready_.front();
    ready_.pop_front();
    const Unit& unit = units_[due.unit];
    lock.unlock();
    std::optional<base::Duration> wait;
    try {
      wait = unit.round(ctx);
    } catch (const std::exception& e) {
      diag::Logf(report_, "error", "{}: stopped by an error: {}", unit.name, e.what());
    } catch (...) {
      diag::Logf(report_, "error", "{}: stopped by an error: {}", unit.name, "unknown error");
    }
    lock.lock();
    if (!wait) continue;
    const base::Time at = clock_.Now().Add(std::max(*wait, base::Duration::zero()));
    if (*wait <= base::Duration::zero()) {
      ready_.push_back(Due{at, seq_++, due.unit});  // this worker or an idle one takes it
    } else {
      waiting_.push(Due{at, seq_++, due.unit});
    }
    // A round due before the timer wakes needs it sooner.
    if (!timerAt_) {
      kicked_ = true;
      timerCv_.notify_one();
    } else if (at.Before(*timerAt_)) {
      timerWake_.Notify();
    }
  }
}

}  // namespace tarveloquin::sources
