#include "api/jobs.hpp"

#include "api/server.hpp"
#include "base/record.hpp"

namespace tarveloquin::api {

namespace {

constexpr auto kJobFields = std::tuple{
    base::record::Always("state", &Job::state),
    base::record::Always("started", &Job::started),
    base::record::Always("finished", &Job::finished),
    base::record::Always("total", &Job::total),
    base::record::Always("done", &Job::done),
    base::record::IfSet("message", &Job::message),
};

}  // namespace

base::Json ToJson(const Job& job) { return base::record::Write(job, kJobFields); }

Jobs::~Jobs() {
  std::list<Running> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  {
    // A task may be waiting on the network: cancel every job first, so they end together.
    std::lock_guard lock(mu);
    for (Job* job : {&discover, &scan}) {
      if (job->cancel) job->cancel->Cancel();
    }
  }
  for (Running& r : tasks) r.task->Stop();
}

base::Result<JobTicket> Jobs::Start(Job& job, std::int64_t total,
                                    const std::function<void()>& clear) {
  std::lock_guard lock(mu);
  if (job.state == kJobRunning) {
    return base::Fail(ApiError(409, "a job of this kind is already running; stop it first"));
  }
  job = Job{
      .state = std::string(kJobRunning),
      .started = clock_.Now(),
      .finished = {},
      .total = total,
      .done = 0,
      .message = {},
      .generation = ++nextGeneration_,
      // Descends from no request: only a stop, the job's end or the jobs' end cancel it.
      .cancel = std::make_shared<base::CancelSource>(),
  };
  if (clear) clear();
  return JobTicket{job.cancel->Get(), job.generation};
}

void Jobs::Finish(Job& job, std::uint64_t generation, const std::optional<std::string>& error) {
  std::shared_ptr<base::CancelSource> cancel;
  {
    std::lock_guard lock(mu);
    if (job.generation != generation) return;
    job.finished = clock_.Now();
    if (job.state == kJobStopping) {
      job.state = kJobStopped;
    } else if (error) {
      job.state = kJobError;
      job.message = *error;
    } else {
      job.state = kJobDone;
    }
    cancel = job.cancel;
  }
  if (cancel) cancel->Cancel();
}

base::Json Jobs::Stop(Job& job) {
  std::lock_guard lock(mu);
  if (job.state == kJobRunning) {
    job.state = kJobStopping;
    if (job.cancel) job.cancel->Cancel();
  }
  return base::Json{{"state", job.state}};
}

void Jobs::IfCurrent(const Job& job, std::uint64_t generation, const std::function<void()>& fn) {
  std::lock_guard lock(mu);
  if (job.generation == generation) fn();
}

void Jobs::Run(std::string name, const base::Context& ctx,
               std::function<void(const base::Context&)> body, base::Task::ReportFn report) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::list<Running> finished;
  std::lock_guard lock(tasksMu_);
  // Tasks of earlier jobs that have ended are joined here, outside the jobs' lock.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->ended->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  tasks_.push_back(Running{std::make_unique<base::Task>(
                               std::move(name),
                               [body = std::move(body), ended](const base::Context& taskCtx) {
                                 struct Mark {
                                   std::shared_ptr<std::atomic<bool>> ended;
                                   ~Mark() { ended->store(true); }
                                 } mark{ended};
                                 body(taskCtx);
                               },
                               std::move(report), ctx),
                           ended});
}

}  // namespace tarveloquin::api
