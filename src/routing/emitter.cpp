#include "routing/emitter.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace tarveloquin::routing {

namespace {

std::vector<project::Step> PostSteps(const std::vector<project::Step>& steps) {
  std::vector<project::Step> out;
  std::copy_if(steps.begin(), steps.end(), std::back_inserter(out), IsPostStep);
  return out;
}

base::Duration Millis(std::int64_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

bool IsPostStep(const project::Step& s) {
  return s.type == "batch" || s.type == "debounce" || s.type == "throttle" || s.type == "template";
}

Emitter::Emitter(const project::Route& route, std::string projectName, base::Clock& clock,
                 Timers& timers, DeliverFn deliver, PendingFn pending)
    : routeId_(route.id),
      routeName_(route.name),
      topic_(route.topic),
      projectName_(std::move(projectName)),
      steps_(PostSteps(route.steps)),
      clock_(clock),
      timers_(timers),
      deliver_(std::move(deliver)),
      pending_(std::move(pending)) {}

Emitter::~Emitter() { Stop(); }

void Emitter::Stop() {
  std::vector<Timers::Id> timers;
  std::map<std::size_t, Batch> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [_, b] : batches_) {
      if (b.timer) timers.push_back(*b.timer);
    }
    for (auto& [_, id] : debounce_) timers.push_back(id);
    dropped.swap(batches_);
    debounce_.clear();
  }
  for (Timers::Id id : timers) timers_.Cancel(id);
  // A timer that fired just before it was cancelled may still be running on this emitter.
  timers_.Quiesce();
}

base::Time Emitter::LastPublish() const {
  std::lock_guard lock(mu_);
  return lastPublish_;
}

void Emitter::Send(Outbound msg, const base::Json& payload) {
  auto bytes = Encode(payload);
  if (!bytes) return;
  msg.payload = std::move(*bytes);
  SendEncoded(std::move(msg));
}

void Emitter::SendEncoded(Outbound msg) {
  msg.contentType = kContentJson;
  Emit(0, std::move(msg));
}

void Emitter::Emit(std::size_t from, Outbound msg) {
  for (std::size_t pos = from; pos < steps_.size(); ++pos) {
    const project::Step& step = steps_[pos];
    if (step.type == "batch") {
      // A batch without a count collects until its window closes; one with neither flushes
      // every message.
      std::int64_t limit = step.maxCount >= 1 ? step.maxCount : (step.maxMs > 0 ? 0 : 1);
      bool flush = false;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        Batch& b = batches_[pos];
        if (b.payloads.empty()) {
          b.first = msg;
          b.gen = ++batchGen_;
          if (step.maxMs > 0) {
            b.timer = timers_.After(Millis(step.maxMs),
                                    [this, pos, gen = b.gen] { FlushBatch(pos, gen); });
          }
        }
        b.payloads.push_back(std::move(msg.payload));
        flush = limit > 0 && static_cast<std::int64_t>(b.payloads.size()) >= limit;
      }
      if (flush) FlushBatch(pos);
      return;
    }
    if (step.type == "debounce") {
      base::Duration quiet = Millis(std::max<std::int64_t>(step.quietMs, 1));
      std::lock_guard lock(mu_);
      if (stopped_) return;
      auto key = std::make_pair(pos, msg.key);
      auto it = debounce_.find(key);
      if (it != debounce_.end()) timers_.Cancel(it->second);
      debounce_[key] = timers_.After(
          quiet, [this, pos, m = std::move(msg)]() mutable { Emit(pos + 1, std::move(m)); });
      return;
    }
    if (step.type == "template") {
      Rendered r = Render(step.templateText, msg, projectName_, routeName_);
      msg.payload = std::move(r.payload);
      msg.contentType = std::move(r.contentType);
      continue;
    }
    if (step.type == "throttle") {
      std::size_t queue = static_cast<std::size_t>(std::max<std::int64_t>(step.queue, 1));
      if (pending_ && pending_() >= queue) {
        suppressed_.fetch_add(1);
        return;
      }
      continue;
    }
  }
  Deliver(std::move(msg));
}

void Emitter::FlushBatch(std::size_t pos, std::optional<std::uint64_t> gen) {
  Batch taken;
  {
    std::lock_guard lock(mu_);
    auto it = batches_.find(pos);
    if (it == batches_.end()) return;
    // A window that fired while a count flush took its batch finds a newer batch here.
    if (gen && it->second.gen != *gen) return;
    taken = std::move(it->second);
    batches_.erase(it);
  }
  if (taken.timer) timers_.Cancel(*taken.timer);
  if (taken.payloads.empty()) return;
  auto bytes = BatchPayload(taken.payloads);
  if (!bytes) return;
  Outbound out;
  out.topic = Expand(topic_.empty() ? "tarveloquin/{device}" : topic_, projectName_, nullptr,
                     taken.first.device);
  out.payload = std::move(*bytes);
  out.contentType = kContentJson;
  out.at = taken.first.at;
  out.key = "batch";
  out.device = taken.first.device;
  Emit(pos + 1, std::move(out));
}

void Emitter::Deliver(Outbound msg) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    lastPublish_ = clock_.Now();
  }
  published_.fetch_add(1);
  adapter::Message m;
  m.routeId = routeId_;
  m.topic = std::move(msg.topic);
  m.payload = std::move(msg.payload);
  m.contentType = std::move(msg.contentType);
  m.time = msg.at;
  if (topic_.empty()) m.meta["defaultTopic"] = "true";
  if (deliver_) deliver_(std::move(m));
}

}  // namespace tarveloquin::routing
