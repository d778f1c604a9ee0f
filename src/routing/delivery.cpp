#include "routing/delivery.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include "adapter/records.hpp"
#include "base/memory.hpp"
#include "base/time.hpp"
#include "routing/connecting.hpp"
#include "routing/gathering.hpp"

namespace tarveloquin::routing {

namespace {

constexpr base::Duration kFirstBackoff = base::seconds(1);
constexpr base::Duration kMaxBackoff = base::seconds(30);
constexpr base::Duration kIdleLook = base::milliseconds(500);
constexpr base::Duration kBackoffSlice = base::milliseconds(500);
// How often a destination making its first connection is looked at.
constexpr base::Duration kConnectLook = base::milliseconds(20);
// Once this many messages arrived since the memory was last given back, the worker gives it back
// when it next runs out of work, at most once per kReturnGap: a steady stream that drains every
// cycle does not walk the heap every cycle.
constexpr std::uint64_t kBurstToReturn = 10000;
constexpr base::Duration kReturnGap = base::seconds(30);
// A burst of drops is over after this long without one; a long burst is logged this often.
constexpr base::Duration kDropBurstGap = base::seconds(1);
constexpr base::Duration kDropReportEvery = base::seconds(30);

constexpr std::array<std::string_view, 10> kDropReasons = {
    "the memory queue is full and store-and-forward is off",
    "sending failed and store-and-forward is off",
    "the destination stopped before they were sent",
    "store and forward could not keep them",
    "store and forward cannot write to disk",
    "the store and forward buffer is full and refuses new messages",
    "the store and forward buffer is full: the oldest stored messages were discarded",
    "they waited on disk longer than store and forward keeps messages",
    "a store and forward file could not be read",
    "a store and forward file was found damaged at start",
};

// A joined batch is stored as one record that says how many messages it holds, ahead of the
// message's own keys (readers pass over the key), so that what the disk buffer discards is counted
// in messages, after a restart too.
constexpr std::string_view kBatchKey = R"({"batch":)";

std::string BatchRecord(const adapter::Message& m, std::uint64_t members) {
  std::string record = adapter::MessageRecord(m);
  if (members <= 1) return record;
  return fmt::format("{}{},{}", kBatchKey, members, std::string_view(record).substr(1));
}

}  // namespace

std::int64_t RecordWeight(std::string_view prefix) {
  if (!prefix.starts_with(kBatchKey)) return 1;
  std::int64_t n = 0;
  const char* p = prefix.data() + kBatchKey.size();
  auto [end, ec] = std::from_chars(p, prefix.data() + prefix.size(), n);
  if (ec != std::errc() || end == p || n < 1) return 1;
  return n;
}

namespace {

// The message a batch of messages taken from memory is sent as: a lone message unchanged, several
// joined (the members' bytes as one JSON array, in order, under the first one's route and time; a
// member that is not JSON goes in as a string; no topic, no meta).
adapter::Message JoinTaken(std::vector<adapter::Message> taken) {
  if (taken.size() == 1) return std::move(taken.front());
  std::string joinedPayload;
  for (const adapter::Message& member : taken) {
    joinedPayload += joinedPayload.empty() ? '[' : ',';
    if (member.contentType == adapter::kContentTypeJson) {
      joinedPayload += member.payload;
    } else {
      joinedPayload += base::JsonQuote(member.payload);
    }
  }
  joinedPayload += ']';
  adapter::Message joined;
  joined.routeId = taken.front().routeId;
  joined.payload = std::move(joinedPayload);
  joined.contentType = std::string(adapter::kContentTypeJson);
  joined.time = taken.front().time;
  return joined;
}

}  // namespace

std::size_t MemoryQueueSizeFor(std::size_t routedMessages) {
  if (routedMessages >= kMaxMemoryQueueSize - kMemoryQueueSize) return kMaxMemoryQueueSize;
  return routedMessages + kMemoryQueueSize;
}

std::string MessagesText(std::uint64_t n) {
  return fmt::format("{} {}", n, n == 1 ? "message" : "messages");
}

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
  if (!s.lastDropAt.IsZero()) {
    j["lastDropAt"] = base::FormatRfc3339Nano(s.lastDropAt);
    j["dropReason"] = s.dropReason;
  }
  return j;
}

Delivery::Delivery(std::string name, std::unique_ptr<adapter::Destination> dest,
                   std::unique_ptr<storeforward::Queue> queue, std::string overflow,
                   int replayPerSec, diag::LogFn logf, base::Clock& clock,
                   std::size_t memoryQueueSize)
    : name_(std::move(name)),
      dest_(std::move(dest)),
      queue_(std::move(queue)),
      overflow_(std::move(overflow)),
      replayPerSec_(replayPerSec < 1 ? kDefaultReplayPerSec : replayPerSec),
      pacedRun_(static_cast<std::size_t>(std::max(1, replayPerSec_ / 100))),
      logf_(std::move(logf)),
      clock_(clock),
      tagServer_(dynamic_cast<adapter::TagServer*>(dest_.get()) != nullptr),
      mem_(std::max(memoryQueueSize, kMemoryQueueSize)) {
  if (!queue_) return;
  queue_->SetWeigher(RecordWeight);
  // What the disk buffer had to give up when it was opened is told as a loss of this run.
  for (const storeforward::StartLoss& loss : queue_->StartLosses()) {
    const auto lost = static_cast<std::uint64_t>(loss.lost);
    Drop(lost, DropCause::kBufferDamaged);  // told here, file by file
    diag::Logf(logf_, "warning",
               "destination {}: store and forward file {} was damaged ({}); {} dropped", name_,
               loss.file, loss.reason, MessagesText(lost));
  }
}

// Holds diskMu_ when there is a disk buffer, and logs the lines noted under it once released.
class Delivery::DiskLock {
 public:
  explicit DiskLock(Delivery& d) : d_(d), lock_(d.diskMu_, std::defer_lock) {
    if (d_.queue_) lock_.lock();
  }
  ~DiskLock() {
    if (!lock_.owns_lock()) return;
    std::vector<std::pair<std::string, std::string>> lines;
    lines.swap(d_.diskLog_);
    lock_.unlock();
    for (const auto& [level, line] : lines) diag::Logf(d_.logf_, level, "{}", line);
  }
  DiskLock(const DiskLock&) = delete;
  DiskLock& operator=(const DiskLock&) = delete;

 private:
  Delivery& d_;
  std::unique_lock<std::mutex> lock_;
};

Delivery::~Delivery() { Stop(); }

void Delivery::Start(const base::Context& ctx) {
  if (cancel_ || stopped_) return;
  cancel_ = std::make_unique<base::CancelSource>(ctx);
  dest_->Start(cancel_->Get());
  if (tagServer_) return;
  task_.emplace(
      "destination " + name_ + " delivery", [this](const base::Context& run) { Run(run); }, logf_,
      cancel_->Get());
}

void Delivery::Stop() {
  if (stopped_.exchange(true)) return;
  if (cancel_) cancel_->Cancel();
  if (task_) task_->Stop();
  {
    DiskLock lock(*this);
    // Left by a task that ended on an error while collecting, or the tail of a failed run.
    if (!storedAhead_) {
      for (const adapter::Message& m : taken_) {
        if (queue_) {
          Buffer(m, 1);
        } else {
          Drop(1, DropCause::kStopped);
        }
      }
    }
    taken_.clear();
    Spill();
  }
  // Closed before the last count: a stored message that was on its way when drop-oldest took its
  // file is counted lost at the close, and must be in the figure and the log.
  if (queue_) queue_->Close();
  ReportDrops(true);
  dest_->Close();
}

void Delivery::Enqueue(adapter::Message m) {
  if (tagServer_ || stopped_) {
    Drop(1, DropCause::kStopped);
    return;
  }
  arrived_.fetch_add(1, std::memory_order_relaxed);
  if (queue_) {
    // Under the lock the task holds while it takes from memory or moves it to disk, so a message
    // never lands on disk ahead of older ones.
    DiskLock lock(*this);
    if (queue_->Len() > 0) {
      Buffer(m, 1);                            // behind the stored ones
    } else if (!mem_.TrySend(std::move(m))) {  // a refused TrySend leaves `m` as it was
      // The memory queue overflows: it moves to disk whole, oldest first, behind what the task
      // is sending, and `m` behind it.
      StoreTaken();
      Spill();
      Buffer(m, 1);
    }
  } else if (!mem_.TrySend(std::move(m))) {
    Drop(1, DropCause::kQueueFull);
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
    s.lossySends = lossySends_.load(std::memory_order_relaxed);
    s.replayed = replayed_.load(std::memory_order_relaxed);
    s.lastSentAt = lastSentAt_;
    s.lastError = lastError_;
  }
  if (const std::int64_t at = lastDropNs_.load(std::memory_order_relaxed); at != 0) {
    s.lastDropAt = base::Time::FromUnixNano(at);
    s.dropReason = std::string(
        kDropReasons.at(static_cast<std::size_t>(lastDropCause_.load(std::memory_order_relaxed))));
  }
  if (queue_) {
    s.buffer = queue_->Stats();
    s.buffering = s.buffer.records > 0;
    s.bufferAlarm = s.buffer.overflowed && overflow_ == "alarm";
  }
  return s;
}

void Delivery::AwaitFirstConnection(const base::Context& ctx) {
  auto* connecting = dynamic_cast<Connecting*>(dest_.get());
  if (connecting == nullptr) return;
  const base::Time until = clock_.Now().Add(connecting->ConnectTimeout());
  while (dest_->Status().state == adapter::kStateConnecting) {
    const base::Time now = clock_.Now();
    if (!now.Before(until)) return;
    base::Time next = now.Add(kConnectLook);
    if (until.Before(next)) next = until;
    if (clock_.SleepUntil(ctx, next) == base::Wake::kStopped) return;
  }
}

std::size_t Delivery::PaceReplay(const base::Context& ctx, std::size_t max) {
  for (;;) {
    const std::uint64_t unmatched = arrived_.load(std::memory_order_relaxed) - replayCredit_;
    const base::Time now = clock_.Now();
    const bool paced = replayAt_.IsZero() || !now.Before(replayAt_);
    if (unmatched > 0 || paced) {
      return static_cast<std::size_t>(
          std::min<std::uint64_t>(unmatched + (paced ? pacedRun_ : 0), max));
    }
    if (clock_.SleepUntil(ctx, replayAt_, &wake_) == base::Wake::kStopped) return 0;
  }
}

void Delivery::SpendReplays(std::size_t n, base::Duration interval) {
  const std::uint64_t unmatched = arrived_.load(std::memory_order_relaxed) - replayCredit_;
  const std::uint64_t matched = std::min<std::uint64_t>(n, unmatched);
  replayCredit_ += matched;
  // Keeps to the rate from this send on: a replay that came late makes up for nothing.
  if (n > matched) replayAt_ = clock_.Now().Add(interval * static_cast<std::int64_t>(n - matched));
}

bool Delivery::ReplayRun(const base::Context& ctx, base::Duration interval,
                         std::vector<adapter::Message>& run, std::vector<std::uint64_t>& weights) {
  const std::size_t allowed = PaceReplay(ctx, kRunSize);
  if (allowed == 0) return false;
  std::vector<storeforward::Record> records = queue_->PeekRun(allowed);
  run.reserve(records.size());
  weights.reserve(records.size());
  for (const storeforward::Record& rec : records) {
    adapter::Message m;
    if (!adapter::ReadMessageRecord(rec.data, "record", m)) {
      // Not a message: discarded once it leads the disk, and the run ends before it.
      if (run.empty()) queue_->Ack();
      break;
    }
    run.push_back(std::move(m));
    weights.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(1, rec.weight)));
  }
  SpendReplays(run.size(), interval);
  return true;
}

void Delivery::Run(const base::Context& ctx) {
  BatchSettings batch;
  if (auto* b = dynamic_cast<Batcher*>(dest_.get())) batch = b->BatchSize();
  base::Duration gather{0};
  if (auto* g = dynamic_cast<Gathering*>(dest_.get())) gather = g->GatherFor();
  bool idle = true;  // the memory queue was found empty since the last run
  {
    DiskLock lock(*this);
    joinsBatches_ = batch.size > 1;
  }
  const base::Duration replayInterval = base::Duration(base::seconds(1)) / replayPerSec_;

  AwaitFirstConnection(ctx);
  base::Duration backoff = kFirstBackoff;
  auto backOff = [&] {
    // What arrived while the destination failed waits its turn at the replay rate.
    replayAt_ = base::Time();
    replayCredit_ = arrived_.load(std::memory_order_relaxed);
    if (!BackoffWait(ctx, backoff)) return false;
    backoff = std::min(backoff * 2, kMaxBackoff);
    replayCredit_ = arrived_.load(std::memory_order_relaxed);
    return true;
  };
  while (!ctx.Done()) {
    ReportDrops(false);
    if (queue_) {
      if (auto rec = queue_->Peek()) {
        if (!skipStored_.empty()) {
          const bool same = rec->data == skipStored_.front();
          if (same) {
            skipStored_.pop_front();
            queue_->Ack();  // stored by an overflow while it was being sent: delivered already
            continue;
          }
          skipStored_.clear();
        }
        std::vector<adapter::Message> replay;
        std::vector<std::uint64_t> weights;  // messages each record stands for
        if (!ReplayRun(ctx, replayInterval, replay, weights)) break;
        if (replay.empty()) continue;  // the first record was not a message: discarded
        std::size_t delivered = 0;
        adapter::RunResult result;
        if (replay.size() == 1) {
          result.status = dest_->Send(ctx, replay.front());
          delivered = result.status ? 1 : 0;
        } else {
          result = dest_->SendRun(ctx, replay);
          delivered = std::min(result.delivered, replay.size());
        }
        if (delivered > 0) {
          queue_->Ack(delivered);
          std::uint64_t messages = 0;
          for (std::size_t i = 0; i < delivered; ++i) messages += weights[i];
          Ok(messages);
          replayed_.fetch_add(messages, std::memory_order_relaxed);
          backoff = kFirstBackoff;
        }
        if (delivered == replay.size()) continue;
        if (ctx.Done()) break;  // cut short by the stop: the rest stays on disk
        if (result.status) {
          result.status = base::Failf("the destination sent {} of {} messages and gave no reason",
                                      delivered, replay.size());
        }
        Fail(result.status.error());
        if (!backOff()) break;
        continue;
      }
      // The disk is empty: what arrives goes through memory, and a later backlog is paced anew.
      skipStored_.clear();
      replayAt_ = base::Time();
      replayCredit_ = arrived_.load(std::memory_order_relaxed);
    }

    const bool took = batch.size > 1 ? TakeOne() : TakeRun();
    if (!took) {
      ReturnMemoryAfterBurst();
      idle = true;
      if (clock_.Sleep(ctx, kIdleLook, &wake_) == base::Wake::kStopped) break;
      continue;  // the disk buffer first, then the memory queue again
    }
    if (batch.size > 1) {
      Collect(ctx, batch);
    } else if (idle && gather > base::Duration::zero()) {
      Gather(ctx, gather);
    }
    idle = false;
    // A joined batch is one member standing for `weight` messages; a run's members stand for one.
    std::vector<adapter::Message> run;
    std::uint64_t weight = 1;
    {
      DiskLock lock(*this);
      if (batch.size > 1) {
        weight = taken_.size();
        run.push_back(JoinTaken(std::move(taken_)));
      } else {
        run = std::move(taken_);
      }
      taken_.clear();
      sending_ = &run;
    }
    inRun_.store(run.size() * weight, std::memory_order_relaxed);
    adapter::RunResult result;
    try {
      result = dest_->SendRun(ctx, run);
    } catch (...) {
      // The task ends on this (reported by base::Task); the run is kept, or counted. How much of
      // it went out is unknown: all of it is sent again.
      {
        DiskLock lock(*this);
        KeepUnsent(run, 0, weight, DropCause::kSendFailed);
      }
      inRun_.store(0, std::memory_order_relaxed);
      throw;
    }
    inRun_.store(0, std::memory_order_relaxed);
    const std::size_t delivered = std::min(result.delivered, run.size());
    if (delivered < run.size() && result.status) {
      result.status = base::Failf("the destination sent {} of {} messages and gave no reason",
                                  delivered, run.size());
    }
    if (delivered > 0) {
      Ok(delivered * weight);
      backoff = kFirstBackoff;
    }
    if (delivered == run.size()) {
      DiskLock lock(*this);
      sending_ = nullptr;
      if (storedAhead_) {
        // Their stored copies are not sent again.
        for (std::string& stored : *storedAhead_) skipStored_.push_back(std::move(stored));
        storedAhead_.reset();
      }
      continue;
    }
    if (ctx.Done()) {
      // Cut short by the stop: the rest is kept on disk, or lost and counted; not a failure.
      DiskLock lock(*this);
      KeepUnsent(run, delivered, weight, DropCause::kStopped);
      break;
    }
    Fail(result.status.error());
    {
      DiskLock lock(*this);
      bool lost = true;
      if (queue_) {
        lost = KeepUnsent(run, delivered, weight, DropCause::kSendFailed);
        if (beforeSpill_) beforeSpill_();
        Spill();  // what waited in memory goes behind it
      } else {
        // The message that failed is lost; the rest of the run goes first when the worker
        // retries.
        KeepUnsent(run, delivered + 1, weight, DropCause::kSendFailed);
        Drop(weight, DropCause::kSendFailed);
        inRun_.store(taken_.size(), std::memory_order_relaxed);  // still waiting
      }
      // The failure and what it lost are one error per message lost (the disk buffer may have
      // refused what the send gave back).
      if (lost) lossySends_.fetch_add(1, std::memory_order_relaxed);
    }
    if (!backOff()) break;
  }
  // Ended right after a send whose stored copies lead the disk: they are not sent again.
  while (queue_ && !skipStored_.empty()) {
    auto rec = queue_->Peek();
    if (!rec || rec->data != skipStored_.front()) break;
    queue_->Ack();
    skipStored_.pop_front();
  }
  ReportDrops(true);
}

bool Delivery::KeepUnsent(const std::vector<adapter::Message>& run, std::size_t from,
                          std::uint64_t weight, DropCause cause) {
  sending_ = nullptr;
  bool lost = false;
  std::size_t stored = 0;  // members already on disk, ahead of the memory queue
  if (storedAhead_) {
    stored = storedAhead_->size();
    // Those delivered lead the disk: their copies are not sent again.
    for (std::size_t i = 0; i < std::min(from, stored); ++i) {
      skipStored_.push_back(std::move((*storedAhead_)[i]));
    }
    storedAhead_.reset();
  }
  for (std::size_t i = std::max(from, stored); i < run.size(); ++i) {
    if (queue_) {
      lost = !Buffer(run[i], weight, nullptr, weight) || lost;
    } else {
      taken_.push_back(run[i]);
    }
  }
  if (!queue_ && joinsBatches_ && !taken_.empty()) {
    // A joined batch is never held back: it counts as lost.
    Drop(weight * taken_.size(), cause);
    taken_.clear();
    lost = true;
  }
  return lost;
}

bool Delivery::TakeOne() {
  DiskLock lock(*this);
  if (storedAhead_) return false;
  std::optional<adapter::Message> m = mem_.TryReceive();
  if (!m) return false;
  taken_.push_back(std::move(*m));
  return true;
}

bool Delivery::TakeRun() {
  DiskLock lock(*this);
  if (storedAhead_) return !taken_.empty();
  while (taken_.size() < kRunSize) {
    std::optional<adapter::Message> m = mem_.TryReceive();
    if (!m) break;
    taken_.push_back(std::move(*m));
  }
  return !taken_.empty();
}

void Delivery::Collect(const base::Context& ctx, const BatchSettings& batch) {
  const base::Time deadline = clock_.Now().Add(batch.wait);
  // Only this task changes taken_, so it reads its size without the lock.
  while (taken_.size() < static_cast<std::size_t>(batch.size)) {
    if (TakeOne()) continue;
    if (clock_.SleepUntil(ctx, deadline, &wake_) != base::Wake::kSignalled) break;
  }
}

void Delivery::Gather(const base::Context& ctx, base::Duration wait) {
  if (taken_.size() >= kRunSize) return;
  inRun_.store(taken_.size(), std::memory_order_relaxed);  // waiting, as part of the run
  // Not woken by arrivals: the wait is what lets them gather. A stop ends it; the run then goes
  // the way of any run cut short by the stop.
  if (clock_.Sleep(ctx, wait) == base::Wake::kStopped) return;
  TakeRun();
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
    ReportDrops(false);
    // From the second slice on (about a second after the failure) a destination that has
    // reconnected is retried at once.
    if (slice >= 2 && dest_->Status().state == "connected") return true;
  }
}

bool Delivery::Buffer(const adapter::Message& m, std::uint64_t count, std::string* stored,
                      std::uint64_t members) {
  std::string data;
  try {
    data = BatchRecord(m, members);
  } catch (const std::exception&) {
    Drop(count, DropCause::kNotStored);
    return false;
  }
  auto st = queue_->Push(data, m.time);
  NoteBufferDrops();  // under "drop-oldest" the push may have made room
  if (st) {
    if (diskFailing_) {
      diskFailing_ = false;
      diskLog_.emplace_back("warning",
                            fmt::format("destination {}: store and forward writes to disk again; "
                                        "{} messages were discarded while it could not",
                                        name_, diskLost_));
      diskLost_ = 0;
    }
    if (stored != nullptr) *stored = std::move(data);
    return true;
  }
  if (base::Is(st.error(), storeforward::kTooLarge)) {
    Drop(count, DropCause::kNotStored);  // the message's own fault
    return false;
  }
  if (!base::Is(st.error(), storeforward::kFull)) {
    Drop(count, DropCause::kDiskError);
    // A disk error, a full disk most of all: one line when it begins, the count when it ends.
    if (!diskFailing_) {
      diskFailing_ = true;
      diskLog_.emplace_back("error",
                            fmt::format("destination {}: store and forward cannot write to disk "
                                        "({}); new data is being discarded",
                                        name_, st.error().Message()));
    }
    diskLost_ += count;
    return false;
  }
  Drop(count, DropCause::kBufferFull);
  bool logged;
  {
    std::lock_guard lock(mu_);
    logged = alarmLogged_;
    alarmLogged_ = true;
  }
  if (!logged) {
    diskLog_.emplace_back(overflow_ == "alarm" ? "error" : "warning",
                          fmt::format("destination {}: store and forward buffer is full (policy "
                                      "{}); new data is being discarded",
                                      name_, overflow_));
  }
  return false;
}

void Delivery::StoreTaken() {
  if (storedAhead_) return;
  // Not counted as dropped when this fails: the send may still succeed, and what fails is stored
  // (or counted) then.
  std::vector<std::string> stored;
  auto store = [&](const adapter::Message& m) {
    std::string data;
    if (!Buffer(m, 0, &data)) return false;
    stored.push_back(std::move(data));
    return true;
  };
  if (sending_ != nullptr) {
    for (const adapter::Message& m : *sending_) {
      if (!store(m)) break;  // later members behind a gap would break the order
    }
  } else if (!taken_.empty()) {
    if (joinsBatches_) {
      std::string data;
      if (Buffer(JoinTaken(taken_), 0, &data, taken_.size())) stored.push_back(std::move(data));
    } else {
      for (const adapter::Message& m : taken_) {
        if (!store(m)) break;
      }
    }
  }
  if (!stored.empty()) storedAhead_ = std::move(stored);
}

void Delivery::Spill() {
  while (auto m = mem_.TryReceive()) {
    if (queue_) {
      Buffer(*m, 1);
    } else {
      Drop(1, DropCause::kStopped);
    }
  }
}

void Delivery::ReturnMemoryAfterBurst() {
  const std::uint64_t handled = arrived_.load(std::memory_order_relaxed);
  if (handled - handledAtReturn_ < kBurstToReturn) return;
  const base::Instant now = clock_.Steady();
  if (returnedAt_ && now - *returnedAt_ < kReturnGap) return;
  returnedAt_ = now;
  handledAtReturn_ = handled;
  mem_.Shrink();
  std::deque<std::string>().swap(skipStored_);
  if (queue_) queue_->Shrink();
  base::ReturnFreedMemory();
}

void Delivery::Drop(std::uint64_t n, DropCause cause) {
  if (n == 0) return;
  const auto index = static_cast<std::size_t>(cause);
  dropped_.fetch_add(n, std::memory_order_relaxed);
  if (cause != DropCause::kBufferDamaged)
    unreported_[index].fetch_add(n, std::memory_order_relaxed);
  lastDropCause_.store(static_cast<int>(index), std::memory_order_relaxed);
  lastDropNs_.store(std::max<std::int64_t>(clock_.Now().UnixNano(), 1), std::memory_order_relaxed);
}

void Delivery::NoteBufferDrops() {
  if (!queue_) return;
  const storeforward::Discards now = queue_->Discarded();
  // Counted once, whoever sees a new total first.
  auto note = [&](std::atomic<std::int64_t>& seen, std::int64_t total, DropCause cause) {
    std::int64_t before = seen.load(std::memory_order_relaxed);
    while (total > before) {
      if (seen.compare_exchange_weak(before, total, std::memory_order_relaxed)) {
        Drop(static_cast<std::uint64_t>(total - before), cause);
        return;
      }
    }
  };
  note(bufferSeen_[0], now.oldest, DropCause::kBufferOldest);
  note(bufferSeen_[1], now.expired, DropCause::kBufferExpired);
  note(bufferSeen_[2], now.unreadable, DropCause::kBufferUnreadable);
}

void Delivery::ReportDrops(bool final) {
  NoteBufferDrops();
  bool any = false;
  for (const auto& count : unreported_) any = any || count.load(std::memory_order_relaxed) > 0;
  if (!any) return;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(reportMu_);
    const base::Time now = clock_.Now();
    if (burstSeenAt_.IsZero()) burstSeenAt_ = now;
    if (!final) {
      const base::Time lastDrop =
          base::Time::FromUnixNano(lastDropNs_.load(std::memory_order_relaxed));
      const bool over = !now.Before(lastDrop.Add(kDropBurstGap));
      const bool long_ = !now.Before(burstSeenAt_.Add(kDropReportEvery));
      const bool quietSince =
          lastLoggedAt_.IsZero() || !now.Before(lastLoggedAt_.Add(kDropReportEvery));
      // A burst is logged once it is over, a long one every kDropReportEvery while it lasts; a
      // destination that drops a message on every retry gets one line per kDropReportEvery.
      if (!(over || long_) || !quietSince) return;
    }
    for (std::size_t i = 0; i < unreported_.size(); ++i) {
      const std::uint64_t n = unreported_[i].exchange(0, std::memory_order_relaxed);
      // A disk error has lines of its own, the count in the second (Buffer).
      if (n == 0 || i == static_cast<std::size_t>(DropCause::kDiskError)) continue;
      lines.push_back(fmt::format("destination {}: {} dropped: {}", name_, MessagesText(n),
                                  kDropReasons.at(i)));
    }
    lastLoggedAt_ = now;
    burstSeenAt_ = base::Time();
  }
  for (const std::string& line : lines) diag::Logf(logf_, "warning", "{}", line);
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

void Delivery::Ok(std::uint64_t delivered) {
  sent_.fetch_add(delivered, std::memory_order_relaxed);
  base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  lastSentAt_ = now;
  lastError_.clear();
  alarmLogged_ = false;
}

}  // namespace tarveloquin::routing
