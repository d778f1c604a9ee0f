#include "routing/delivery.hpp"

#include <algorithm>
#include <exception>

#include "adapter/records.hpp"
#include "base/time.hpp"

namespace tarveloquin::routing {

namespace {

constexpr base::Duration kFirstBackoff = base::seconds(1);
constexpr base::Duration kMaxBackoff = base::seconds(30);
constexpr base::Duration kIdleLook = base::milliseconds(500);
constexpr base::Duration kBackoffSlice = base::milliseconds(500);

}  // namespace

base::Json ToJson(const DeliveryStats& s) {
  base::Json j = base::Json::object();
  j["sent"] = s.sent;
  j["failed"] = s.failed;
  j["dropped"] = s.dropped;
  j["replayed"] = s.replayed;
  j["lastSentAt"] = base::FormatRfc3339Nano(s.lastSentAt);
  if (!s.lastError.empty()) j["lastError"] = s.lastError;
  j["buffering"] = s.buffering;
  j["buffer"] = storeforward::ToJson(s.buffer);
  j["bufferAlarm"] = s.bufferAlarm;
  return j;
}

Delivery::Delivery(std::string name, std::unique_ptr<adapter::Destination> dest,
                   std::unique_ptr<storeforward::Queue> queue, std::string overflow,
                   int replayPerSec, diag::LogFn logf, base::Clock& clock)
    : name_(std::move(name)),
      dest_(std::move(dest)),
      queue_(std::move(queue)),
      overflow_(std::move(overflow)),
      replayPerSec_(replayPerSec < 1 ? kDefaultReplayPerSec : replayPerSec),
      logf_(std::move(logf)),
      clock_(clock),
      tagServer_(dynamic_cast<adapter::TagServer*>(dest_.get()) != nullptr) {}

Delivery::~Delivery() { Stop(); }

void Delivery::Start(const base::Context& ctx) {
  if (cancel_ || stopped_) return;
  cancel_ = std::make_unique<base::CancelSource>(ctx);
  dest_->Start(cancel_->Get());
  if (tagServer_) return;
  task_ = std::jthread([this, run = cancel_->Get()] { Run(run); });
}

void Delivery::Stop() {
  if (stopped_.exchange(true)) return;
  if (cancel_) cancel_->Cancel();
  if (task_.joinable()) task_.join();
  {
    std::lock_guard lock(diskMu_);
    Spill();
  }
  dest_->Close();
  if (queue_) queue_->Close();
}

void Delivery::Enqueue(adapter::Message m) {
  if (tagServer_ || stopped_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (queue_) {
    // Under the lock the worker holds while it moves the memory queue to disk, so a message never
    // lands on disk ahead of older ones still in memory.
    std::lock_guard lock(diskMu_);
    // A refused TrySend leaves `m` as it was.
    if (queue_->Len() > 0 || !mem_.TrySend(std::move(m))) Buffer(m, 1);  // behind the stored ones
  } else if (!mem_.TrySend(std::move(m))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.Notify();
}

void Delivery::OnFailure(FailureHook hook) {
  std::lock_guard lock(mu_);
  failureHooks_.push_back(std::move(hook));
}

void Delivery::Served() {
  std::uint64_t n = sent_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 64 == 1) {
    base::Time now = clock_.Now();
    std::lock_guard lock(mu_);
    lastSentAt_ = now;
  }
}

DeliveryStats Delivery::Stats() const {
  DeliveryStats s;
  {
    std::lock_guard lock(mu_);
    s.sent = sent_.load(std::memory_order_relaxed);
    s.failed = failed_.load(std::memory_order_relaxed);
    s.dropped = dropped_.load(std::memory_order_relaxed);
    s.replayed = replayed_.load(std::memory_order_relaxed);
    s.lastSentAt = lastSentAt_;
    s.lastError = lastError_;
  }
  if (queue_) {
    s.buffer = queue_->Stats();
    s.buffering = s.buffer.records > 0;
    s.bufferAlarm = s.buffer.overflowed && overflow_ == "alarm";
  }
  return s;
}

void Delivery::Run(const base::Context& ctx) {
  BatchSettings batch;
  if (auto* b = dynamic_cast<Batcher*>(dest_.get())) batch = b->BatchSize();
  const base::Duration replayInterval = base::Duration(base::seconds(1)) / replayPerSec_;

  base::Duration backoff = kFirstBackoff;
  auto backOff = [&] {
    if (!BackoffWait(ctx, backoff)) return false;
    backoff = std::min(backoff * 2, kMaxBackoff);
    return true;
  };
  // When the next replayed record may go: replays keep to a fixed schedule, so the time a send
  // takes does not slow them. Zero: at once.
  base::Time replayAt;
  while (!ctx.Done()) {
    if (queue_) {
      if (auto rec = queue_->Peek()) {
        adapter::Message m;
        if (!adapter::ReadMessageRecord(rec->data, "record", m)) {
          queue_->Ack();  // not a message: discarded
          continue;
        }
        const base::Time started = clock_.Now();
        if (auto st = dest_->Send(ctx, m); st) {
          queue_->Ack();
          Ok();
          replayed_.fetch_add(1, std::memory_order_relaxed);
          replayAt = (replayAt.IsZero() ? started : replayAt).Add(replayInterval);
          const base::Time now = clock_.Now();
          if (replayAt.Before(now)) replayAt = now;  // behind: no burst to catch up
          if (clock_.SleepUntil(ctx, replayAt) == base::Wake::kStopped) break;
          backoff = kFirstBackoff;
        } else {
          replayAt = base::Time();
          Fail(st.error());
          if (!backOff()) break;
        }
        continue;
      }
      replayAt = base::Time();
    }

    std::optional<adapter::Message> m = mem_.TryReceive();
    if (!m) {
      if (clock_.Sleep(ctx, kIdleLook, &wake_) == base::Wake::kStopped) break;
      continue;  // the disk buffer first, then the memory queue again
    }
    std::uint64_t count = 1;
    adapter::Message out =
        batch.size > 1 ? Collect(ctx, batch, std::move(*m), count) : std::move(*m);
    if (auto st = dest_->Send(ctx, out); st) {
      Ok();
      backoff = kFirstBackoff;
      continue;
    } else if (ctx.Done()) {
      // Cut short by the stop: kept on disk, or lost and counted; not a delivery failure.
      if (queue_) {
        std::lock_guard lock(diskMu_);
        Buffer(out, count);
      } else {
        dropped_.fetch_add(count, std::memory_order_relaxed);
      }
      break;
    } else {
      Fail(st.error());
      if (queue_) {
        std::lock_guard lock(diskMu_);
        Buffer(out, count);
        if (beforeSpill_) beforeSpill_();
        Spill();  // what waited in memory goes behind it
      } else {
        dropped_.fetch_add(count, std::memory_order_relaxed);
      }
      if (!backOff()) break;
    }
  }
}

adapter::Message Delivery::Collect(const base::Context& ctx, const BatchSettings& batch,
                                   adapter::Message first, std::uint64_t& count) {
  // The batch is a JSON array of the members' bytes; a member that is not JSON goes in as a string.
  auto append = [](std::string& out, const adapter::Message& member) {
    out += out.empty() ? '[' : ',';
    if (member.contentType == adapter::kContentTypeJson) {
      out += member.payload;
    } else {
      out += base::JsonQuote(member.payload);
    }
  };
  std::string joinedPayload;
  append(joinedPayload, first);
  count = 1;
  base::Time deadline = clock_.Now().Add(batch.wait);
  while (count < static_cast<std::uint64_t>(batch.size)) {
    if (auto m = mem_.TryReceive()) {
      append(joinedPayload, *m);
      ++count;
      continue;
    }
    if (clock_.SleepUntil(ctx, deadline, &wake_) != base::Wake::kSignalled) break;
  }
  if (count == 1) return first;
  joinedPayload += ']';
  adapter::Message joined;
  joined.routeId = std::move(first.routeId);
  joined.payload = std::move(joinedPayload);
  joined.contentType = std::string(adapter::kContentTypeJson);
  joined.time = first.time;
  return joined;
}

bool Delivery::Sleep(const base::Context& ctx, base::Duration d) {
  return clock_.Sleep(ctx, d) != base::Wake::kStopped;
}

bool Delivery::BackoffWait(const base::Context& ctx, base::Duration backoff) {
  const base::Time deadline = clock_.Now().Add(backoff);
  for (int slice = 1;; ++slice) {
    base::Duration left = deadline.Sub(clock_.Now());
    if (left <= base::Duration::zero()) return true;
    if (!Sleep(ctx, std::min<base::Duration>(left + base::milliseconds(1), kBackoffSlice))) {
      return false;
    }
    // From the second slice on (about a second after the failure) a destination that has
    // reconnected is retried at once.
    if (slice >= 2 && dest_->Status().state == "connected") return true;
  }
}

void Delivery::Buffer(const adapter::Message& m, std::uint64_t count) {
  std::string data;
  try {
    data = adapter::MessageRecord(m);
  } catch (const std::exception&) {
    dropped_.fetch_add(count, std::memory_order_relaxed);
    return;
  }
  auto st = queue_->Push(data, m.time);
  if (st) return;
  dropped_.fetch_add(count, std::memory_order_relaxed);
  if (!base::Is(st.error(), storeforward::kFull)) return;
  bool logged;
  {
    std::lock_guard lock(mu_);
    logged = alarmLogged_;
    alarmLogged_ = true;
  }
  if (!logged) {
    diag::Logf(logf_, overflow_ == "alarm" ? "error" : "warning",
               "destination {}: store and forward buffer is full (policy {}); new data is being "
               "discarded",
               name_, overflow_);
  }
}

void Delivery::Spill() {
  while (auto m = mem_.TryReceive()) {
    if (queue_) {
      Buffer(*m, 1);
    } else {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void Delivery::Fail(const base::Error& err) {
  failed_.fetch_add(1, std::memory_order_relaxed);
  bool changed;
  std::vector<FailureHook> hooks;
  {
    std::lock_guard lock(mu_);
    changed = err.Message() != lastError_;
    lastError_ = err.Message();
    if (changed) hooks = failureHooks_;
  }
  if (!changed) return;
  diag::Logf(logf_, "warning", "destination {}: delivery failed: {}", name_, err.Message());
  for (const FailureHook& hook : hooks) hook(name_, err);
}

void Delivery::Ok() {
  sent_.fetch_add(1, std::memory_order_relaxed);
  base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  lastSentAt_ = now;
  lastError_.clear();
  alarmLogged_ = false;
}

}  // namespace tarveloquin::routing
