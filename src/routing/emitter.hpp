// The last stretch of a route: a finished message is encoded, passed through the route's
// post-steps ("batch", "debounce", "throttle", "template") and handed to the destination's
// delivery worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/records.hpp"
#include "base/clock.hpp"
#include "project/route.hpp"
#include "routing/payload.hpp"
#include "routing/timers.hpp"

namespace tarveloquin::routing {

// Whether a step acts on finished messages.
bool IsPostStep(const project::Step& s);

class Emitter {
 public:
  using DeliverFn = std::function<void(adapter::Message)>;
  // Messages waiting in the memory queue of the route's delivery worker.
  using PendingFn = std::function<std::size_t()>;

  // `route` gives the identifier, name, topic template and steps (only the post-steps are kept).
  Emitter(const project::Route& route, std::string projectName, base::Clock& clock, Timers& timers,
          DeliverFn deliver, PendingFn pending);
  ~Emitter();
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Writes `payload` in the payload form into `msg` and runs every post-step. A payload holding
  // a NaN or an infinity drops the message, uncounted.
  void Send(Outbound msg, const base::Json& payload);
  // The same for a message whose payload is already written in the payload form.
  void SendEncoded(Outbound msg);
  // Whether the route has post-steps: only they read a message's key, device, tag and value.
  bool HasPostSteps() const { return !steps_.empty(); }
  // Runs the post-steps from position `from` of the post-step list, then hands the message over.
  void Emit(std::size_t from, Outbound msg);

  // Stops the batch and debounce timers and drops what they hold. Messages sent after it are
  // dropped.
  void Stop();

  // The route's topic template ("" when the route has none) with its default for a kind.
  const std::string& Topic() const { return topic_; }

  std::uint64_t Published() const { return published_.load(); }
  std::uint64_t Suppressed() const { return suppressed_.load(); }
  base::Time LastPublish() const;

 private:
  struct Batch {
    std::vector<std::string> payloads;
    Outbound first;
    std::optional<Timers::Id> timer;
    std::uint64_t gen = 0;  // tells this batch's window from that of an earlier one
  };

  // `gen`: set by a window timer, which flushes only the batch it was started for.
  void FlushBatch(std::size_t pos, std::optional<std::uint64_t> gen = std::nullopt);
  void Deliver(Outbound msg);

  const std::string routeId_;
  const std::string routeName_;
  const std::string topic_;
  const std::string projectName_;
  const std::vector<project::Step> steps_;  // the post-steps, in list order
  base::Clock& clock_;
  Timers& timers_;
  const DeliverFn deliver_;
  const PendingFn pending_;

  mutable std::mutex mu_;
  bool stopped_ = false;                                                // guarded by mu_
  std::map<std::size_t, Batch> batches_;                                // by step position; mu_
  std::uint64_t batchGen_ = 0;                                          // guarded by mu_
  std::map<std::pair<std::size_t, std::string>, Timers::Id> debounce_;  // mu_
  base::Time lastPublish_;                                              // guarded by mu_
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace tarveloquin::routing
