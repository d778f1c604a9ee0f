// Short tasks of the logic nodes (a run's time-out, a PID loop's output write) on long-lived
// threads that the whole process shares: a run or a changed output does not start an operating
// system thread of its own. A task holds its thread for its whole life, so the pool holds as many
// threads as tasks are alive at once (a couple per running device at most); of the threads that
// fall idle, a few stay for the next tasks and the others end.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/task.hpp"

namespace tarveloquin::protocols::sequence {

class PooledTask {
 public:
  // Starts `body` on a thread of the pool, with a context that stops when Stop is called or when
  // `parent` stops. An exception that leaves the body ends it and is reported as base::Task
  // reports one ("<name>: stopped by an error: <what>", level "error"; standard error when
  // `report` is empty).
  PooledTask(std::string name, base::Task::Body body, base::Task::ReportFn report = {},
             const base::Context& parent = base::Context());
  ~PooledTask() { Stop(); }
  PooledTask(const PooledTask&) = delete;
  PooledTask& operator=(const PooledTask&) = delete;

  // Asks the body to end, then waits until it has; harmless twice. Never from the body itself.
  void Stop();

  struct Job;

 private:
  std::shared_ptr<Job> job_;
};

}  // namespace tarveloquin::protocols::sequence
