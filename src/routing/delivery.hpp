// The delivery worker of one destination: producers hand it finished messages without waiting,
// and its own task sends them to the destination in order, retrying failures with a growing
// back-off. What waits in memory goes to the destination as one run (adapter::Destination::SendRun)
// of up to kRunSize messages, so a destination that pipelines keeps many on their way at once; the
// run's undelivered tail is kept in order (on disk, or retried first without a disk buffer). With a
// disk buffer, messages wait on disk while the destination is unreachable and are replayed when it
// returns. A destination that asks for it (routing::Gathering) gets the run that follows an idle
// spell a moment later, with the rest of its burst.
//
// Order: whatever is on disk is older than whatever waits in memory. So once anything is on disk,
// new messages go behind it, and a memory queue that overflows moves to disk whole, oldest first
// (the run being sent ahead of it, in case part of it fails; what of it was delivered is then
// acknowledged on disk unsent).
//
// Replay: the replay rate bounds only the extra load a backlog puts on a healthy destination.
// Every message that arrives while the backlog drains lets one stored record go at once; on top
// of that records go at `replayPerSec`. So the destination receives at most the arrival rate plus
// `replayPerSec`, and the backlog shrinks by `replayPerSec` a second whatever the arrival rate.
// Stored records go in runs too: what the arrivals allow and, at a rate of 100 a second or more,
// a hundredth of a second's worth of paced records at once.
//
// Drops: the memory queue has room for the first values of the whole design (MemoryQueueSizeFor),
// so a start-up snapshot reaches a destination that is up. What is dropped all the same is logged
// at warning level once per burst, with its count and its cause, and the stats say when and why;
// so is what the disk buffer discards by itself (its oldest records when full under "drop-oldest",
// records past its age limit, a file it cannot read).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/destination.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "routing/batcher.hpp"
#include "routing/gathering.hpp"
#include "storeforward/queue.hpp"

namespace tarveloquin::routing {

// The memory queue's room: at least this, and room for a design's start-up burst on top, up to
// kMaxMemoryQueueSize messages (about 60 MB at 500 bytes a message).
inline constexpr std::size_t kMemoryQueueSize = 2000;
inline constexpr std::size_t kMaxMemoryQueueSize = 120000;
// The memory queue of a destination that the design's first values send `routedMessages` to.
std::size_t MemoryQueueSizeFor(std::size_t routedMessages);
// The most messages handed to a destination in one run.
inline constexpr std::size_t kRunSize = 1000;
inline constexpr int kDefaultReplayPerSec = 50;

struct DeliveryStats {
  std::uint64_t sent = 0;        // messages delivered (replays included; a joined batch counts its
                                 // members) and values served
  std::uint64_t failed = 0;      // failed sends
  std::uint64_t dropped = 0;     // messages lost
  std::uint64_t lossySends = 0;  // of failed: sends whose messages were lost (counted in dropped)
  std::uint64_t replayed = 0;    // messages delivered from the disk buffer
  base::Time lastSentAt;         // zero until the first success
  std::string lastError;         // left out when empty
  bool buffering = false;        // the disk buffer holds unconsumed records
  storeforward::Stats buffer;    // all zero without a disk buffer
  bool bufferAlarm = false;      // the buffer refused for lack of room under the "alarm" policy
  base::Time lastDropAt;         // the last message lost; zero when none was
  std::string dropReason;        // why it was lost; empty when none was
};
base::Json ToJson(const DeliveryStats& s);
// How many messages a disk buffer record of the worker's stands for, from its first bytes (a
// joined batch stored whole counts its members); the weigher the worker gives its disk buffer.
std::int64_t RecordWeight(std::string_view prefix);
// "1 message", "47 messages".
std::string MessagesText(std::uint64_t n);

// Called with the worker's name and the error when a send fails with a text other than the last.
using FailureHook = std::function<void(std::string_view name, const base::Error& err)>;

class Delivery {
 public:
  // `queue` may be null (no disk buffer). `overflow` is the buffer's policy, used for the level of
  // the full-buffer line and for bufferAlarm. A replay rate below 1 becomes 50 per second.
  // `clock` must outlive the worker. The memory queue holds `memoryQueueSize` messages.
  Delivery(std::string name, std::unique_ptr<adapter::Destination> dest,
           std::unique_ptr<storeforward::Queue> queue, std::string overflow, int replayPerSec,
           diag::LogFn logf, base::Clock& clock = base::SystemClock(),
           std::size_t memoryQueueSize = kMemoryQueueSize);
  ~Delivery();  // stops
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Starts the destination on the caller's task with a context derived from `ctx`, then the
  // worker's own task. A tag server gets no task: messages never reach it through Enqueue. A
  // destination that connects by itself (routing::Connecting) gets its first connection attempt
  // before the first send.
  void Start(const base::Context& ctx);
  // Ends the task (a message whose send is cut short goes to disk), moves what waits in memory to
  // disk (or counts it dropped without a disk buffer), closes the destination and the disk buffer.
  // Once; call it after the producers have stopped.
  void Stop();

  // Hands over one message; never waits for the destination. While the disk buffer holds records
  // the message goes behind them on disk (written on the caller's task); otherwise into the
  // memory queue. When that is full, the memory queue moves to disk and the message behind it;
  // without a disk buffer the message is dropped.
  void Enqueue(adapter::Message m);

  const std::string& Name() const { return name_; }
  adapter::Destination& Destination() { return *dest_; }
  std::size_t MemoryQueueSize() const { return mem_.Capacity(); }
  // Messages waiting in the memory queue, in the run being sent or in its tail kept for the retry.
  std::size_t Pending() const { return mem_.Size() + inRun_.load(std::memory_order_relaxed); }
  // Adds a hook; hooks run on the worker's task, in the order they were added.
  void OnFailure(FailureHook hook);
  // Counts one value the router handed a tag server directly.
  void Served();
  DeliveryStats Stats() const;
  // Runs on the worker's task after a failed message went to disk and before the memory queue
  // follows it. Set before Start.
  void BeforeSpillForTest(std::function<void()> hook) { beforeSpill_ = std::move(hook); }

 private:
  class DiskLock;
  // Why messages were lost; the index of the counts not yet logged.
  enum class DropCause : int {
    kQueueFull,
    kSendFailed,
    kStopped,
    kNotStored,
    kDiskError,
    kBufferFull,        // refused by a full disk buffer under a refusing policy
    kBufferOldest,      // discarded by the disk buffer to make room ("drop-oldest")
    kBufferExpired,     // discarded by the disk buffer for their age
    kBufferUnreadable,  // lost with a disk buffer file that could not be read
    kBufferDamaged,     // lost with a disk buffer file found damaged at start (told apart)
    kCount
  };

  // Counts `n` messages lost for `cause`; logged later by ReportDrops.
  void Drop(std::uint64_t n, DropCause cause);
  // Logs what was lost since the last report, one line per cause: once a burst of drops is over
  // (no drop for kDropBurstGap) or has lasted kDropReportEvery, at most once per kDropReportEvery,
  // and always when `final`.
  void ReportDrops(bool final);
  // Counts, through Drop, what the disk buffer discarded by itself since it was last looked at.
  void NoteBufferDrops();

  void Run(const base::Context& ctx);
  // Waits while a destination that connects by itself makes its first connection attempt.
  void AwaitFirstConnection(const base::Context& ctx);
  // Waits until stored records may go and says how many, at most `max`: one for each arrival
  // not yet matched by a replay, and pacedRun_ more once the paced ones before have had their
  // intervals (SpendReplays). 0 when the worker is to end.
  std::size_t PaceReplay(const base::Context& ctx, std::size_t max);
  // Spends `n` replays of what PaceReplay allowed: arrivals first, then paced ones.
  void SpendReplays(std::size_t n, base::Duration interval);
  // Waits for the pace and takes the next run of stored records (at least one, when the disk
  // holds any) as messages into `run`; a record that is not a message ends the run, and when it
  // comes first it is discarded and `run` stays empty. False when the worker is to end.
  bool ReplayRun(const base::Context& ctx, base::Duration interval,
                 std::vector<adapter::Message>& run, std::vector<std::uint64_t>& weights);
  // Moves the oldest message of the memory queue into taken_; false when there is none or when
  // what was taken is already stored ahead of the memory queue.
  bool TakeOne();
  // Fills taken_ from the memory queue up to kRunSize; false when taken_ stays empty.
  bool TakeRun();
  // Keeps the members of `run` from `from` on that were not delivered: stored on disk in order
  // (those not already stored ahead), or held in taken_ without a disk buffer. Under diskMu_.
  // Without a disk buffer a joined batch's tail is lost for `cause`. True when any of it was lost
  // (not stored, or a joined tail).
  bool KeepUnsent(const std::vector<adapter::Message>& run, std::size_t from, std::uint64_t weight,
                  DropCause cause);
  // Takes what arrives within the batch wait into taken_, up to the batch size.
  void Collect(const base::Context& ctx, const BatchSettings& batch);
  // Waits `wait` (not woken by arrivals), then tops taken_ up from the memory queue: the run that
  // starts after the worker was idle takes the rest of its burst along (routing::Gathering).
  void Gather(const base::Context& ctx, base::Duration wait);
  // Once a burst has drained (kBurstToReturn messages arrived since the last time, and not within
  // kReturnGap of it): the queues' storage and the freed heap go back to the system. On the task,
  // at each look while it has no work.
  void ReturnMemoryAfterBurst();
  bool BackoffWait(const base::Context& ctx, base::Duration backoff);
  bool Sleep(const base::Context& ctx, base::Duration d);
  // Writes `m` (a joined batch of `members` messages, or one message) to the disk buffer; counts
  // `count` messages dropped on failure. `stored`, when given, receives the record's bytes on
  // success. Under diskMu_.
  bool Buffer(const adapter::Message& m, std::uint64_t count, std::string* stored = nullptr,
              std::uint64_t members = 1);
  // Stores what the task has taken from memory and not yet delivered, ahead of the memory queue.
  // Under diskMu_.
  void StoreTaken();
  // Moves the memory queue to disk (or counts it dropped without one). Under diskMu_.
  void Spill();
  void Fail(const base::Error& err);
  // Counts `delivered` successful sends.
  void Ok(std::uint64_t delivered = 1);

  // Set at construction.
  const std::string name_;
  const std::unique_ptr<adapter::Destination> dest_;
  const std::unique_ptr<storeforward::Queue> queue_;
  const std::string overflow_;
  const int replayPerSec_;
  // Stored records one paced replay lets go at once: a hundredth of a second's worth, at least
  // one (the next paced replay waits as many intervals).
  const std::size_t pacedRun_;
  const diag::LogFn logf_;
  base::Clock& clock_;
  const bool tagServer_;
  std::function<void()> beforeSpill_;

  base::Channel<adapter::Message> mem_;
  base::Signal wake_;  // notified by Enqueue: the task looks again
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> replayed_{0};
  std::atomic<std::uint64_t> arrived_{0};  // messages handed over; each one lets a replay go
  // Messages in the run being sent, or (without a disk buffer) its tail kept for the retry.
  std::atomic<std::size_t> inRun_{0};
  std::atomic<bool> stopped_{false};
  // Messages lost and not yet logged, by cause; the last loss (unix nanoseconds, 0: none) and its
  // cause.
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(DropCause::kCount)> unreported_{};
  std::atomic<std::uint64_t> lossySends_{0};
  // The disk buffer's discards already counted: oldest, expired, unreadable (Discards).
  std::array<std::atomic<std::int64_t>, 3> bufferSeen_{};
  std::atomic<std::int64_t> lastDropNs_{0};
  std::atomic<int> lastDropCause_{0};
  std::mutex reportMu_;  // one report at a time (the task, or Stop)
  // Guarded by reportMu_: when the drops not yet logged were first seen, and the last line.
  base::Time burstSeenAt_;
  base::Time lastLoggedAt_;

  // Held across a producer's choice between memory and disk and its write, across the task's
  // taking from memory, and across any move to disk. Taken before mu_; nothing is logged under it
  // (DiskLock logs what was noted once it is released).
  std::mutex diskMu_;
  // Guarded by diskMu_ when there is a disk buffer (else used by the task alone).
  // Taken from memory and not yet handed over: a batch being collected, or (without a disk
  // buffer) the tail of a failed run, sent first.
  std::vector<adapter::Message> taken_;
  bool joinsBatches_ = false;                               // taken_ is sent joined into one
  const std::vector<adapter::Message>* sending_ = nullptr;  // the run being sent
  // The records of the run being sent (or of the batch collected), in order, when an overflow
  // stored them ahead of the memory queue; a disk error may leave only a prefix stored.
  std::optional<std::vector<std::string>> storedAhead_;
  bool diskFailing_ = false;    // the last write to disk failed
  std::uint64_t diskLost_ = 0;  // messages lost to disk errors since it began
  std::vector<std::pair<std::string, std::string>> diskLog_;  // lines to log after release

  mutable std::mutex mu_;
  // Guarded by mu_.
  base::Time lastSentAt_;
  std::string lastError_;
  bool alarmLogged_ = false;
  std::vector<FailureHook> failureHooks_;

  // Used by the task only.
  std::deque<std::string> skipStored_;       // stored copies of messages sent from memory, in order
  std::uint64_t replayCredit_ = 0;           // arrived_ up to which arrivals let replays go
  base::Time replayAt_;                      // when the next paced replay may go; zero: at once
  std::uint64_t handledAtReturn_ = 0;        // arrived_ when memory was last given back
  std::optional<base::Instant> returnedAt_;  // when it was; none: not yet

  // Used by Start and Stop only.
  std::unique_ptr<base::CancelSource> cancel_;
  std::optional<base::Task> task_;
};

}  // namespace tarveloquin::routing
