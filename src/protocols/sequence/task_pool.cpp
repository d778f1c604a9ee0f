#include "protocols/sequence/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tarveloquin::protocols::sequence {

struct PooledTask::Job {
  Job(std::string n, base::Task::Body b, base::Task::ReportFn r, const base::Context& parent)
      : name(std::move(n)), body(std::move(b)), report(std::move(r)), cancel(parent) {}

  // The body, on a thread of the pool.
  void Run() {
    base::RunTaskBody(name, body, cancel.Get(), report);
    // What the body holds is released before Stop returns.
    body = nullptr;
  }
  // Lets Stop return; once its thread is ready for the next task, so that a task started right
  // after Stop finds it.
  void Finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    ended.notify_all();
  }

  const std::string name;
  base::Task::Body body;
  const base::Task::ReportFn report;
  base::CancelSource cancel;
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;  // guarded by mu
};

namespace {

class Pool {
 public:
  // Never destroyed: a thread still busy when the process exits (its owner did not stop it) must
  // not find the pool gone, and an idle one just waits until the process ends.
  static Pool& Get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void Submit(const std::shared_ptr<PooledTask::Job>& job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job);
      if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
      }
    }
    try {
      std::thread([this] { Work(); }).detach();
    } catch (...) {
      // No thread could be started: the task is not taken, as base::Task's constructor throws
      // (unless a thread that fell idle meanwhile took it).
      std::lock_guard lock(mu_);
      if (std::erase(queue_, job) == 0) return;
      throw;
    }
  }

 private:
  // Threads that stay idle for the next tasks; the others end once their task has.
  static constexpr std::size_t kKeepIdle = 4;

  void Work() {
    std::unique_lock lock(mu_);
    ++idle_;
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<PooledTask::Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->Run();
      lock.lock();
      const bool leave = idle_ >= kKeepIdle;
      if (!leave) ++idle_;
      lock.unlock();
      job->Finish();
      job.reset();
      lock.lock();
      if (leave) break;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<PooledTask::Job>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                                // guarded by mu_
};

}  // namespace

PooledTask::PooledTask(std::string name, base::Task::Body body, base::Task::ReportFn report,
                       const base::Context& parent)
    : job_(std::make_shared<Job>(std::move(name), std::move(body), std::move(report), parent)) {
  Pool::Get().Submit(job_);
}

void PooledTask::Stop() {
  if (!job_) return;
  job_->cancel.Cancel();
  {
    std::unique_lock lock(job_->mu);
    job_->ended.wait(lock, [&] { return job_->done; });
  }
  job_.reset();
}

}  // namespace tarveloquin::protocols::sequence
