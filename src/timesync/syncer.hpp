// The clock check of one project run: asks the time servers at an interval, and sets the
// machine's clock when it is off by more than the tolerance (or reports the drift where the
// gateway must not set it). Each state is logged when it is entered, not on every check.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "platform/resolver.hpp"
#include "timesync/config.hpp"
#include "timesync/query.hpp"
#include "timesync/status.hpp"

namespace tarveloquin::timesync {

// How a Syncer reaches the outside; tests replace each part.
struct SyncerDeps {
  // Asks the servers (default: Best with real queries).
  std::function<base::Result<Sample>(const base::Context&, const std::vector<std::string>&)> ask;
  // Sets the machine's clock (default: platform::SetSystemClock).
  std::function<base::Status(base::Time)> set;
  // Time of the checks and of the waits between them (default: the system clock).
  base::Clock* clock = nullptr;
  // Looks up the servers' names for the default `ask` (default: the system's resolver). Must
  // outlive the syncer.
  const platform::Resolver* resolver = nullptr;
};

// The wait before the next check after `failures` failed checks in a row: the interval, at most
// 1 minute after 1 to 5 failures, at most 5 minutes after 6 or more.
base::Duration NextWait(base::Duration interval, int failures);

class Syncer {
 public:
  // A syncer whose loop has not started; Check may be called directly.
  Syncer(Config cfg, diag::LogFn log, SyncerDeps deps = {});
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Ends the loop and waits until it has ended (at most one query's time-out). A check in
  // progress changes nothing. May be called twice.
  void Stop();

  // A copy of the current status; never waits for the network.
  timesync::Status Status() const;

  // One check: asks the servers, then sets the clock or reports. True when a server answered.
  // Called from the loop's task (or a test), never from two tasks at once.
  bool Check(const base::Context& ctx);

 private:
  friend std::unique_ptr<Syncer> Start(Config cfg, diag::LogFn log, SyncerDeps deps);
  void Run(const base::Context& ctx);
  // Logs `message` unless `key` is the key of the last state logged.
  void Say(std::string_view level, const std::string& key, const std::string& message);

  // Set at construction.
  const Config cfg_;
  const diag::LogFn log_;
  const SyncerDeps deps_;
  base::Clock& clock_;

  // The loop, started by Start before the syncer is handed out; its context is its own.
  std::optional<base::Task> loop_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  timesync::Status status_;
  std::string said_;
};

// Makes a Syncer with the normalised `cfg` and starts its loop on a task of its own; the first
// check runs at once. An empty `log` logs nothing.
std::unique_ptr<Syncer> Start(Config cfg, diag::LogFn log, SyncerDeps deps = {});

// The status of a running check, or {"state": "off"} when there is none.
timesync::Status StatusOf(const Syncer* syncer);

}  // namespace tarveloquin::timesync
