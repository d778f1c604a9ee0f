#include "base/task.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <exception>

namespace tarveloquin::base {

namespace {

void Report(const Task::ReportFn& report, const std::string& message) {
  if (report) {
    // A reporter that throws in turn must not take the process down either.
    try {
      report("error", message);
      return;
    } catch (...) {
    }
  }
  std::string line = message + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void RunTaskBody(std::string_view name, const Task::Body& body, const Context& ctx,
                 const Task::ReportFn& report) {
  try {
    body(ctx);
  } catch (const std::exception& e) {
    Report(report, fmt::format("{}: stopped by an error: {}", name, e.what()));
  } catch (...) {
    Report(report, fmt::format("{}: stopped by an error of unknown kind", name));
  }
}

Task::Task(std::string name, Body body, ReportFn report, const Context& parent)
    : name_(std::move(name)), cancel_(parent) {
  thread_ = std::jthread([this, name = name_, body = std::move(body), report = std::move(report),
                          ctx = cancel_.Get()] {
    // Before the body runs, so that a Stop the body makes knows it comes from the task itself.
    // Nothing of the Task is touched after this: a task let go may outlive it.
    id_.store(std::this_thread::get_id());
    RunTaskBody(name, body, ctx, report);
  });
}

Task::~Task() {
  cancel_.Cancel();
  if (std::this_thread::get_id() == id_.load()) {
    // Released from within its own body: the thread cannot wait for itself, so it is let go and
    // ends when the body returns (unless another thread is joining it already).
    std::unique_lock lock(stopMu_, std::try_to_lock);
    if (lock && thread_.joinable()) thread_.detach();
    return;
  }
  Stop();
}

void Task::Stop() {
  cancel_.Cancel();
  // The body cannot wait for itself: it only asks. The thread stays joinable, so a later Stop
  // from outside (the owner's destructor) still waits until the body has ended.
  if (std::this_thread::get_id() == id_.load()) return;
  std::lock_guard lock(stopMu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarveloquin::base
