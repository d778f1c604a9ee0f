// Command topics of the "mqtt" destination: the topic of each writable tag, the payloads a command
// may carry, the reply published on "<command topic>/result", and the workers that apply commands
// one at a time per topic.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::protocols::mqtt {

inline constexpr std::string_view kResultSuffix = "/result";

// <base>/<prefix>/<device>/<tag>; a device without a name is "Gateway". The device and tag names
// become topic levels through routing::Sanitize, the rule published topics use.
std::string CommandTopic(std::string_view baseTopic, std::string_view prefix,
                         std::string_view device, std::string_view tag);
// The one subscription covering every command topic: <base>/<prefix>/#.
std::string CommandFilter(std::string_view baseTopic, std::string_view prefix);

// The device and tag parts of a topic under `filter`.
std::pair<std::string, std::string> CommandTarget(std::string_view topic, std::string_view filter);

// The value a command payload carries: an object's "value" member, a JSON scalar, or any other
// text as a text value.
base::Result<base::Json> ParseCommand(std::string_view payload);

// The reply to one command. `error` empty means success.
std::string CommandReply(std::string_view device, std::string_view tag, const base::Json& value,
                         std::string_view error, base::Time now);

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
