// A task: one thread that runs a body with a context of its own, owned by the object that
// started it. Stop asks the body to end (through the context) and waits until it has.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"

namespace tarveloquin::base {

class Task {
 public:
  using Body = std::function<void(const Context& ctx)>;
  // Where a body's failure is reported, on the task's own thread and before Stop returns: the
  // same shape as the components' log function (level, message), so a component passes its own.
  // Empty: standard error.
  using ReportFn = std::function<void(std::string_view level, std::string_view message)>;

  // Starts `body` on a new thread. Its context stops when Stop is called or when `parent`
  // stops; it carries the parent's deadline and request identifier. An exception that leaves the
  // body ends the task and is reported at level "error" as "<name>: stopped by an error: <what>";
  // it never reaches the rest of the process.
  Task(std::string name, Body body, ReportFn report = {}, const Context& parent = Context());
  // Stops the task. Destroyed from within its own body, it lets the thread end on its own.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Asks the body to end, then waits until it has. May be called twice and from several
  // threads; every call from outside the body returns after the body has ended. Called from the
  // body itself (through its owner), it only asks; a later Stop from outside still waits.
  void Stop();

  const std::string& Name() const { return name_; }

 private:
  // Set at construction.
  const std::string name_;
  CancelSource cancel_;

  std::mutex stopMu_;  // orders concurrent Stops: one joins, the others wait for it
  std::jthread thread_;
  std::atomic<std::thread::id> id_;  // set by the thread itself before the body runs
};

// Runs `body` as a Task runs it: an exception that leaves it is reported through `report` (standard
// error when empty or when the reporter throws in turn) and goes no further. For runners that
// keep a thread of their own, so that their tasks fail the same way.
void RunTaskBody(std::string_view name, const Task::Body& body, const Context& ctx,
                 const Task::ReportFn& report);

}  // namespace tarveloquin::base
