#include "sources/rounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace tarveloquin::sources {

bool RoundPool::Start(const base::Context& ctx, std::vector<Unit> units, base::Duration spread) {
  std::lock_guard lock(mu_);
  if (started_ || closed_) return false;
  started_ = true;
  cancel_.emplace(ctx);
  units_ = std::move(units);
  turns_.assign(units_.size(), Turn::kIdle);
  early_.assign(units_.size(), std::nullopt);
  const base::Time now = clock_.Now();
  needed_ = now;
  const auto step = std::max<std::int64_t>(spread.count(), 0) /
                    static_cast<std::int64_t>(std::max<std::size_t>(units_.size(), 1));
  for (std::size_t i = 0; i < units_.size(); ++i) {
    waiting_.push(Due{now.Add(base::Duration(step * static_cast<std::int64_t>(i))), seq_++, i});
  }
  if (units_.empty()) return true;
  AddWorkerLocked();
  // One unit never waits for another: its one worker is all it needs.
  if (units_.size() > 1) {
    watch_ = std::make_unique<base::Task>(
        "round watch", [this](const base::Context& c) { Watch(c); }, report_, cancel_->Get());
  }
  return true;
}

bool RoundPool::Close() {
  std::unique_ptr<base::Task> watch;
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    if (cancel_) cancel_->Cancel();
    watch = std::move(watch_);
    workers = std::move(workers_);
  }
  // Joined outside the lock: the workers and the watch take it on their way out.
  if (watch) watch->Stop();
  for (auto& w : workers) w.task->Stop();
  return true;
}

std::size_t RoundPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void RoundPool::AddWorkerLocked() {
  if (closed_ || workers_.size() >= units_.size()) return;
  const std::size_t id = ++nextWorker_;
  workers_.push_back(Worker{
      id, std::make_unique<base::Task>(
              fmt::format("round worker {}", id),
              [this, id](const base::Context& c) { Work(c, id); }, report_, cancel_->Get())});
}

void RoundPool::RetireIdle(std::unique_lock<std::mutex>& lock, base::Time now) {
  while (!left_.empty()) {
    std::vector<std::unique_ptr<base::Task>> gone;
    for (std::size_t id : std::exchange(left_, {})) {
      auto it = std::ranges::find(workers_, id, &Worker::id);
      if (it == workers_.end()) continue;
      gone.push_back(std::move(it->task));
      workers_.erase(it);
    }
    // Their bodies have returned: the joins are short, and take mu_ on no path.
    lock.unlock();
    for (auto& task : gone) task->Stop();
    gone.clear();
    lock.lock();
  }
  if (now.Sub(needed_) < kRetireAfter) return;
  needed_ = now;
  const std::size_t idle = followers_ - std::min(followers_, called_ + retire_);
  if (idle == 0) return;
  retire_ += idle;
  followerCv_.notify_all();
}

void RoundPool::Reschedule(std::size_t unit, base::Duration wait) {
  const base::Time at = clock_.Now().Add(std::max(wait, base::Duration::zero()));
  const bool wasEmpty = waiting_.empty();
  waiting_.push(Due{at, seq_++, unit});
  if (leading_) {
    if (!leaderAt_) {
      leaderCv_.notify_one();
    } else if (at.Add(slack_).Before(*leaderAt_)) {
      leaderWake_.Notify();
    }
  }
  if (wasEmpty) watchCv_.notify_one();
  if (watchAt_ && at.Add(grace_).Before(*watchAt_)) {
    // The watch sleeps towards a later round (or the idle workers' leave): this one would be
    // late before it looks.
    watchWake_.Notify();
  }
}

void RoundPool::Resume(std::size_t unit, std::optional<base::Duration> wait) {
  std::lock_guard lock(mu_);
  if (closed_ || unit >= turns_.size()) return;
  switch (turns_[unit]) {
    case Turn::kRunning:
      early_[unit] = wait;
      return;
    case Turn::kLater:
      turns_[unit] = Turn::kIdle;
      if (wait) Reschedule(unit, *wait);
      return;
    case Turn::kIdle:
      return;
  }
}

void RoundPool::Work(const base::Context& ctx, std::size_t id) {
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    if (!waiting_.empty() && !waiting_.top().at.After(clock_.Now())) {
      const Due due = waiting_.top();
      waiting_.pop();
      const Unit& unit = units_[due.unit];
      turns_[due.unit] = Turn::kRunning;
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
      turns_[due.unit] = Turn::kIdle;
      const auto early = std::exchange(early_[due.unit], std::nullopt);
      if (wait == kLater) {
        if (!early) {
          turns_[due.unit] = Turn::kLater;
          continue;
        }
        wait = *early;
      }
      if (wait) Reschedule(due.unit, *wait);
      continue;
    }
    if (!leading_) {
      // Leads: sleeps until the earliest round is due, then runs it itself.
      leading_ = true;
      if (waiting_.empty()) {
        leaderCv_.wait(lock, ctx.Token(), [this] { return !waiting_.empty(); });
      } else {
        const base::Time at = waiting_.top().at.Add(slack_);
        leaderAt_ = at;
        lock.unlock();
        clock_.SleepUntil(ctx, at, &leaderWake_);
        lock.lock();
        leaderAt_.reset();
      }
      leading_ = false;
      continue;
    }
    ++followers_;
    // The watch decides when waiting workers leave: it looks again at that time.
    watchCv_.notify_one();
    if (watchAt_ && needed_.Add(kRetireAfter).Before(*watchAt_)) watchWake_.Notify();
    followerCv_.wait(lock, ctx.Token(), [this] { return called_ > 0 || retire_ > 0; });
    --followers_;
    if (called_ > 0) {
      --called_;
    } else if (retire_ > 0) {
      // Not needed for a while: leaves; the watch joins it.
      --retire_;
      left_.push_back(id);
      // Kept until the watch looks, also when it is busy now (joining others that left).
      watchWake_.Notify();
      watchCv_.notify_one();
      return;
    }
  }
}

void RoundPool::Watch(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    RetireIdle(lock, clock_.Now());
    // When the waiting workers leave, unless one is needed before.
    std::optional<base::Time> at;
    if (followers_ > called_ + retire_) at = needed_.Add(kRetireAfter);
    if (!waiting_.empty()) {
      const base::Time now = clock_.Now();
      const base::Time late = waiting_.top().at.Add(grace_);
      // A round past its grace with no leader on the way to it: every worker is busy.
      if (!late.After(now) && !leading_) {
        // Needed after all: no waiting worker leaves now.
        needed_ = now;
        retire_ = 0;
        if (followers_ > called_) {
          ++called_;
          followerCv_.notify_one();
        } else {
          AddWorkerLocked();
        }
        at.reset();
      }
      const base::Time next = now.Add(grace_ / 2);
      const base::Time look = late.After(next) ? late : next;
      if (!at || look.Before(*at)) at = look;
    } else if (!at) {
      watchCv_.wait(lock, ctx.Token(), [this] {
        return !waiting_.empty() || !left_.empty() || followers_ > called_ + retire_;
      });
      continue;
    }
    watchAt_ = at;
    lock.unlock();
    clock_.SleepUntil(ctx, *at, &watchWake_);
    lock.lock();
    watchAt_.reset();
  }
}

}  // namespace tarveloquin::sources
