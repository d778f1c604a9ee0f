// The tasks of one driver: started together under a context derived from the one the engine's
// Start gives, stopped together by Close. Every driver's Start and Close go through one of these,
// so "started twice", "closed twice" and "started after Close" mean the same everywhere.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/task.hpp"
#include "device/status.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::sources {

class TaskGroup {
 public:
  struct Spec {
    std::string name;  // the task's name in its crash report
    std::function<void(const base::Context&)> body;
  };

  // `report` receives the report of a body that ends by an exception.
  explicit TaskGroup(diag::LogFn report) : report_(std::move(report)) {}
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts one task per spec under a context derived from `ctx`, and returns at once. Only the
  // first call on a group that was not closed starts anything; it answers true.
  bool Start(const base::Context& ctx, std::vector<Spec> specs) {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return false;
    started_ = true;
    cancel_.emplace(ctx);
    tasks_.reserve(specs.size());
    for (Spec& s : specs) {
      tasks_.push_back(std::make_unique<base::Task>(std::move(s.name), std::move(s.body), report_,
                                                    cancel_->Get()));
    }
    return true;
  }

  // Ends the tasks' context and returns once every task has ended (call it from outside the
  // group's tasks). Only the first call does so and answers true; a later call returns false
  // once the first has returned.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    if (cancel_) cancel_->Cancel();
    for (auto& t : tasks_) t->Stop();
    tasks_.clear();
    return true;
  }

 private:
  const diag::LogFn report_;

  std::mutex mu_;                                   // orders Start and Close
  bool started_ = false;                            // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  std::optional<base::CancelSource> cancel_;        // guarded by mu_
  std::vector<std::unique_ptr<base::Task>> tasks_;  // guarded by mu_
};

// The statuses of a driver's units (pollers, listeners), in their order.
template <typename Units>
std::vector<device::Status> StatusOf(const Units& units) {
  std::vector<device::Status> out;
  out.reserve(units.size());
  for (const auto& u : units) out.push_back(u->Status());
  return out;
}

}  // namespace tarveloquin::sources
