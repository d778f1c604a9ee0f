#include "routing/timers.hpp"

#include <vector>

namespace tarveloquin::routing {

Timers::Timers(base::Clock& clock, base::Task::ReportFn report) : clock_(clock) {
  task_.emplace(
      "route timers", [this](const base::Context& ctx) { Run(ctx); }, std::move(report));
}

Timers::~Timers() { Stop(); }

Timers::Id Timers::After(base::Duration d, std::function<void()> fn) {
  Id id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    base::Instant at = clock_.Steady() + d;
    due_.emplace(std::make_pair(at, id), std::move(fn));
    at_.emplace(id, at);
    ++gen_;
  }
  wake_.Notify();
  return id;
}

void Timers::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    auto it = at_.find(id);
    if (it == at_.end()) return;
    auto d = due_.find({it->second, id});
    if (d != due_.end()) {
      dropped = std::move(d->second);
      due_.erase(d);
    }
    at_.erase(it);
    ++gen_;
  }
  wake_.Notify();
}

void Timers::Quiesce() {
  std::unique_lock lock(mu_);
  if (runner_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return !running_; });
}

void Timers::Stop() {
  if (task_) task_->Stop();
  std::map<std::pair<base::Instant, Id>, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(due_);
    at_.clear();
    ++gen_;
  }
  cv_.notify_all();
}

bool Timers::WaitIdle(base::Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    bool nothingDue = due_.empty() || due_.begin()->first.first > clock_.Steady();
    return sleeping_ && seenGen_ == gen_ && nothingDue;
  });
}

void Timers::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    runner_ = std::this_thread::get_id();
  }
  while (!ctx.Done()) {
    std::vector<std::function<void()>> fire;
    base::Duration wait = std::chrono::hours(1);
    base::Time wallNow;
    {
      std::lock_guard lock(mu_);
      // The wait ends at a point of the clock, not after a span from whenever the sleep begins:
      // the clock may move between this reading and the sleep.
      wallNow = clock_.Now();
      base::Instant now = clock_.Steady();
      while (!due_.empty() && due_.begin()->first.first <= now) {
        auto node = due_.extract(due_.begin());
        at_.erase(node.key().second);
        fire.push_back(std::move(node.mapped()));
      }
      if (fire.empty()) {
        if (!due_.empty()) wait = due_.begin()->first.first - now;
        sleeping_ = true;
        seenGen_ = gen_;
      } else {
        running_ = true;
      }
    }
    if (!fire.empty()) {
      for (auto& f : fire) f();
      fire.clear();
      {
        std::lock_guard lock(mu_);
        running_ = false;
      }
      cv_.notify_all();
      continue;
    }
    cv_.notify_all();
    clock_.SleepUntil(ctx, wallNow.Add(wait), &wake_);
    std::lock_guard lock(mu_);
    sleeping_ = false;
  }
  std::lock_guard lock(mu_);
  sleeping_ = false;
}

}  // namespace tarveloquin::routing
