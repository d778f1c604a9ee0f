// The commissioning jobs of the management API: one host or unit discovery and one register scan
// at a time, each on a task of its own that outlives the request that started it. The UI polls
// their records and results.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "protocols/modbus/discovery.hpp"
#include "protocols/modbus/scanner.hpp"

namespace tarveloquin::api {

inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobStopping = "stopping";
inline constexpr std::string_view kJobStopped = "stopped";
inline constexpr std::string_view kJobDone = "done";
inline constexpr std::string_view kJobError = "error";

// The state of one job as the UI sees it.
struct Job {
  std::string state;  // empty until the first start
  base::Time started;
  base::Time finished;  // the zero time until the job ends
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::string message;  // left out when empty
  // Not served. Each start draws a new generation: a task of an earlier start that is still
  // finishing changes nothing once a later one began.
  std::uint64_t generation = 0;
  std::shared_ptr<base::CancelSource> cancel;
};

// {"state", "started", "finished", "total", "done", "message"?}.
base::Json ToJson(const Job& job);

// What a started job's task works with.
struct JobTicket {
  base::Context ctx;  // ends only by the stop route, the job's end or the jobs' destruction
  std::uint64_t generation = 0;
};

// The two job records with their results. Every member but the task list is guarded by mu; the
// operations below take it themselves.
class Jobs {
 public:
  explicit Jobs(base::Clock& clock) : clock_(clock) {}
  // Stops every job task and waits for it.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Refuses with 409 while the record runs; otherwise replaces it with a running job of `total`
  // units and calls `clear` (which empties the kind's results) in the same step.
  base::Result<JobTicket> Start(Job& job, std::int64_t total, const std::function<void()>& clear);
  // Ends the job of `generation` (nothing when a later start replaced it): "stopping" becomes
  // "stopped", an error "error" with its text, otherwise "done"; its context is cancelled.
  void Finish(Job& job, std::uint64_t generation, const std::optional<std::string>& error);
  // Asks a running job to stop; answers {"state": the state now}.
  base::Json Stop(Job& job);
  // Runs `fn` under mu when `generation` is still the record's.
  void IfCurrent(const Job& job, std::uint64_t generation, const std::function<void()>& fn);

  // Runs `body` on a task of its own, parented by the job's context.
  void Run(std::string name, const base::Context& ctx,
           std::function<void(const base::Context&)> body, base::Task::ReportFn report);

  std::mutex mu;
  Job discover;  // host and unit discovery share it
  std::vector<protocols::modbus::DiscoverResult> discoverResults;
  std::vector<protocols::modbus::UnitResult> unitResults;
  Job scan;
  protocols::modbus::ScanConfig scanConfig;
  std::vector<protocols::modbus::ScanBlock> scanBlocks;
  protocols::modbus::ScanProgress scanProgress;

 private:
  struct Running {
    std::unique_ptr<base::Task> task;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  base::Clock& clock_;
  std::uint64_t nextGeneration_ = 0;  // guarded by mu

  std::mutex tasksMu_;  // never taken by a job's task
  std::list<Running> tasks_;
};

}  // namespace tarveloquin::api
