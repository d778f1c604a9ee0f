#include "protocols/mqtt/ordered_workers.hpp"

#include <utility>

namespace tarveloquin::protocols::mqtt {

OrderedWorkers::OrderedWorkers(int tasks, std::size_t limit, diag::LogFn logf) : limit_(limit) {
  for (int i = 0; i < tasks; ++i) {
    tasks_.push_back(std::make_unique<base::Task>(
        "mqtt commands", [this](const base::Context& ctx) { Run(ctx); }, logf));
  }
}

OrderedWorkers::~OrderedWorkers() { Stop(); }

bool OrderedWorkers::Add(const std::string& key, Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || waiting_ >= limit_) return false;
    auto& q = pending_[key];
    q.push_back(std::move(job));
    ++waiting_;
    if (q.size() == 1 && !busy_.contains(key)) ready_.push_back(key);
  }
  readyCv_.notify_one();
  return true;
}

void OrderedWorkers::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  readyCv_.notify_all();
  for (auto& t : tasks_) t->Stop();
  std::lock_guard lock(mu_);
  pending_.clear();
  ready_.clear();
  waiting_ = 0;
}

void OrderedWorkers::Run(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::stop_token token = ctx.Token();
    readyCv_.wait(lock, token, [this] { return stopped_ || !ready_.empty(); });
    if (stopped_ || ctx.Done()) return;
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.empty()) continue;
    Job job = std::move(it->second.front());
    it->second.pop_front();
    --waiting_;
    busy_.insert(key);
    lock.unlock();
    job(ctx);
    job = nullptr;  // destroyed outside the lock
    lock.lock();
    busy_.erase(key);
    it = pending_.find(key);
    if (it != pending_.end()) {
      if (it->second.empty()) {
        pending_.erase(it);
      } else {
        ready_.push_back(key);
        readyCv_.notify_one();
      }
    }
  }
}

}  // namespace tarveloquin::protocols::mqtt
