// One polled device's poller: its rounds on the driver's pool (polled_poller.cpp), and the
// writes, tests and status that other tasks ask of it (polled.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "polling/cycle_clock.hpp"
#include "polling/schedule.hpp"
#include "sources/answered.hpp"
#include "sources/exchange_lock.hpp"
#include "sources/faults.hpp"
#include "sources/generic.hpp"
#include "sources/polled.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::sources::detail {

struct Item {
  project::Tag tag;
  ErasedAddress parsed;
  TagHandle handle;  // resolved when the driver is built: readings are emitted by it
  std::chrono::milliseconds interval{};
  // How registers read for the tag decode, read from its texts once (DecodeWords reads them
  // for every value).
  base::Result<tags::DataType> type = tags::DataType{};
  tags::ByteOrder order{};
  int bit = -1;
};

base::Result<tags::DataType> DataTypeOf(const project::Tag& tag);

// Why a wait for an ExchangeLock under ctx gave up.
base::Error StoppedWaiting(const base::Context& ctx);

// One device: its rounds run one at a time on the driver's round pool. The connection is written
// only by the rounds (and by Close after the pool has ended) under the exclusive lock; writers read
// it under the shared lock and keep it alive while they use it. Every call on a connection that was
// handed out (reads, writes, Connected, Close) runs under ioMu_, so the protocol's connection
// never sees two calls at once.
class Poller {
 public:
  Poller(const PolledOps& spec, PolledDevice dev, diag::LogFn logf, base::Clock& clock)
      : spec_(spec),
        dev_(std::move(dev.device)),
        dial_(std::move(dev.dial)),
        link_(std::move(dev.link)),
        logf_(std::move(logf)),
        clock_(clock),
        faults_(generic::Backoff(dev_.limits), clock, logf_,
                fmt::format("{} {}", spec_.name, dev_.name)),
        cycle_(clock) {
    faults_.RefusalsInAnswer(spec_.refusalsInAnswer);
  }

  const project::Device& Device() const { return dev_; }
  const Item* Find(std::string_view tagId) const {
    auto it = std::ranges::lower_bound(
        items_, tagId, {}, [](const Item& i) -> std::string_view { return i.tag.tagId; });
    return it == items_.end() || it->tag.tagId != tagId ? nullptr : &*it;
  }
  void Add(const project::Tag& tag, std::chrono::milliseconds interval, ErasedAddress parsed,
           TagHandle handle) {
    items_.push_back(Item{.tag = tag,
                          .parsed = std::move(parsed),
                          .handle = handle,
                          .interval = interval,
                          .type = DataTypeOf(tag),
                          .order = tags::ParseByteOrder(tag.byteOrder),
                          .bit = static_cast<int>(std::clamp<std::int64_t>(tag.bit, -1, 1 << 20))});
  }
  // Once every tag was added: the tags in byte order of their ids (the order of a round), each
  // scheduled by its place in that order. A tag added twice keeps its last entry.
  void Built() {
    std::ranges::stable_sort(items_, {},
                             [](const Item& i) -> const std::string& { return i.tag.tagId; });
    std::vector<Item> unique;
    unique.reserve(items_.size());
    for (Item& item : items_) {
      if (!unique.empty() && unique.back().tag.tagId == item.tag.tagId) {
        unique.back() = std::move(item);
      } else {
        unique.push_back(std::move(item));
      }
    }
    items_ = std::move(unique);
    std::vector<polling::TagIndex> all;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      sched_.SetInterval(static_cast<polling::TagIndex>(i), items_[i].interval);
      all.push_back(static_cast<polling::TagIndex>(i));
    }
    gather_ = sched_.ShortestInterval(all) / 4;
    std::vector<std::string> names;
    names.reserve(items_.size());
    for (const Item& item : items_) names.push_back(item.tag.name);
    faults_.Tags(std::move(names));
    failedSinceGood_.assign(items_.size(), 0);
  }

  // One round: connects when the link is down (answering the back-off's wait when that fails),
  // else reads the due tags. Answers the wait before the next round; none once ctx has ended.
  std::optional<base::Duration> Round(const base::Context& ctx, const Emit& emit);
  base::Status Write(const base::Context& ctx, const void* parsed, const WriteRequest& req);
  // A test's reads and request on the connection the rounds hold (Tester); `connect`: the
  // rounds do not run (a driver built for the test), so the test connects first.
  // `heard`, when given, gets for each tag what its read said of the device (a reading:
  // kAnswered).
  std::vector<tags::Value> TestRead(const base::Context& ctx, const std::vector<project::Tag>& tags,
                                    bool connect, std::vector<Heard>* heard = nullptr);
  base::Result<Probed> Probe(const base::Context& ctx, bool connect);
  device::Status Status();
  void Disconnect();

 private:
  bool LinkUp() {
    if (!conn_) return false;
    ExchangeGuard io(ioMu_);
    return conn_->Connected();
  }
  base::Status Connect(const base::Context& ctx);
  // The connection the rounds hold, kept alive for a caller on another task (a write, a test).
  std::shared_ptr<Conn> Held() {
    std::shared_lock lock(connMu_);
    return conn_;
  }
  // "device %q is not connected", with the link's last error when it has one.
  base::Error NotConnected();
  // The connection a test uses: the rounds' own, or with `connect` one made now when the link
  // is down.
  base::Result<std::shared_ptr<Conn>> TestLink(const base::Context& ctx, bool connect);
  // The wait before reconnecting after the link was lost during a round, by `tag`'s own read or
  // (none) otherwise.
  base::Duration AfterLost(std::optional<std::size_t> tag, bool timedOut = false);
  // Waits `wait` before the next attempt: shown in the status.
  base::Duration RetryIn(base::Duration wait);
  // Emits every tag as DISCONNECTED with a failed connection attempt's error and answers the
  // wait before the next.
  base::Duration ConnectFailed(const base::Error& err, const Emit& emit);
  // Reads one tag alone and emits what came of it. Answers the error's text when the read lost
  // the link (the connection is then closed); `timedOut` tells a time-out.
  std::optional<std::string> ReadOne(const base::Context& ctx, const Emit& emit, std::size_t at,
                                     bool& timedOut);
  // What came of a many-tag read.
  struct Many {
    std::size_t read = 0;             // due_[0, read) are read and done
    std::size_t emitted = 0;          // due_[read, emitted) have their error emitted but stay due
    std::optional<std::string> lost;  // the lost link's text
    bool failed = false;              // the request failed, not its tags: read them one by one
    bool closed = false;              // and the client closed the link (out of step)
    bool foundClosed = false;         // lost with nothing answered, first on a link made before
  };
  // Reads the round's first `count` due tags with the protocol's many-tag read and emits each
  // tag's result in due order, as ReadOne would have. None read when the device refuses the form
  // or the request failed (the round then reads them one by one). After a lost link the tags
  // read come first in due_, those that failed after them.
  // `idle`: the link was made before the round and sat idle since its last answer; lost with
  // nothing answered, it was found closed.
  Many ReadMany(const base::Context& ctx, const Emit& emit, std::size_t count, bool idle);
  // Emits what came of one tag's read and keeps the figures, for either kind of read (`alone`:
  // the tag's index when it was read alone).
  std::optional<std::string> Apply(const base::Context& ctx, const Emit& emit, const Item& item,
                                   base::Result<Reading> read, base::Duration rtt, base::Time end,
                                   std::optional<std::size_t> alone);
  void SetState(std::string_view state, std::string error);

  // Set at construction (items_ while building), then only read.
  const PolledOps& spec_;  // the driver's, which outlives its pollers
  const project::Device dev_;
  const std::function<base::Result<std::unique_ptr<Conn>>()> dial_;
  const std::string link_;
  const diag::LogFn logf_;
  base::Clock& clock_;
  std::vector<Item> items_;  // by tag id, in byte order

  // The poller's rounds only.
  FaultPolicy faults_;  // what a fault means for the device
  polling::Schedule sched_;
  // A round that reads also takes the tags due within a quarter of the shortest interval of its
  // start: tags a fault left out of step with the others are read with them again, in one
  // request, not in a round of their own. Each keeps its own grid: read early, its rate holds.
  base::Duration gather_{};
  std::vector<polling::TagIndex> soon_;  // the tags due within gather_, kept from round to round
  std::vector<polling::TagIndex> due_;   // the round's due tags, kept from round to round
  polling::TagIndex resumeAt_ = 0;       // the first tag a lost link left unread; read first
  // The times of a round that lost its link and goes on at once on a new one.
  std::optional<std::pair<base::Time, base::Time>> continued_;
  std::map<std::string, std::string, std::less<>> tagErr_;  // last error logged per tag
  std::size_t roundGood_ = 0;                               // values read this round
  // Per tag: its read failed since the last good value of any tag. When every tag's did, the
  // device is in error, though its link is up; the next good value makes it connected again.
  std::vector<char> failedSinceGood_;
  std::size_t failedCount_ = 0;
  std::string lastTimeout_;  // the last read's time-out, for the tags a silent round skips
  bool spoiled_ = false;     // the last read alone was answered with a reply that did not read
  std::vector<const void*> addresses_;  // a many-tag read's addresses, kept from round to round

  std::shared_mutex connMu_;
  std::shared_ptr<Conn> conn_;  // written under connMu_ by the rounds and Close
  ExchangeLock ioMu_;           // held around every call on a connection that was handed out

  std::atomic<std::uint64_t> requests_{0}, success_{0}, errors_{0}, timeouts_{0}, cycles_{0};
  polling::CycleClock cycle_;

  std::mutex mu_;
  std::string state_{device::kStateDisconnected};  // guarded by mu_
  std::string lastError_;                          // guarded by mu_
  base::Time lastOk_;                              // guarded by mu_
  base::Duration lastRtt_{};                       // guarded by mu_
  base::Duration rttSum_{};                        // guarded by mu_
  std::int64_t rttN_ = 0;                          // guarded by mu_
  base::Time retryAt_;                             // guarded by mu_
};

}  // namespace tarveloquin::sources::detail
