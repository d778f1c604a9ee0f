// Runs jobs on a few tasks, one at a time per key, for every MQTT user that must not do its work on
// the library's receiving thread (commands and their replies).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::protocols::mqtt {

// Runs jobs on a few tasks, keeping the jobs of one key in the order they were added: a key's next
// job starts only after its previous one has ended, while jobs of other keys run beside it.
class OrderedWorkers {
 public:
  using Job = std::function<void(const base::Context& ctx)>;

  // `limit` bounds the jobs waiting at once.
  OrderedWorkers(int tasks, std::size_t limit, diag::LogFn logf);
  ~OrderedWorkers();  // Stop()
  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;

  // False when the limit is reached or the workers stopped; the job is then not run.
  bool Add(const std::string& key, Job job);
  // Ends the tasks: jobs not yet started are dropped, running ones see their context stop.
  void Stop();

 private:
  void Run(const base::Context& ctx);

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable_any readyCv_;
  // Guarded by mu_.
  std::map<std::string, std::deque<Job>> pending_;
  std::deque<std::string> ready_;  // keys with jobs and no job running
  std::set<std::string> busy_;     // keys with a job running
  std::size_t waiting_ = 0;
  bool stopped_ = false;

  std::vector<std::unique_ptr<base::Task>> tasks_;
};

}  // namespace tarveloquin::protocols::mqtt
