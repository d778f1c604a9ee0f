#include "sources/polled.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "polling/cycle_clock.hpp"
#include "polling/schedule.hpp"
#include "sources/exchange_lock.hpp"
#include "sources/faults.hpp"
#include "sources/generic.hpp"
#include "sources/polled_rounds.hpp"
#include "sources/refusal.hpp"
#include "sources/rounds.hpp"
#include "sources/tasks.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::sources {
namespace {

using std::chrono::milliseconds;

using detail::ErasedAddress;
using detail::PolledDevice;
using detail::PolledOps;

struct Item {
  project::Tag tag;
  ErasedAddress parsed;
  TagHandle handle;  // resolved when the driver is built: readings are emitted by it
  milliseconds interval{};
  // How registers read for the tag decode, read from its texts once (DecodeWords reads them
  // for every value).
  base::Result<tags::DataType> type = tags::DataType{};
  tags::ByteOrder order{};
  int bit = -1;
};

base::Result<tags::DataType> DataTypeOf(const project::Tag& tag) {
  if (auto type = tags::ParseDataType(tag.dataType)) return *type;
  return tags::DataTypeNamed(tag.dataType);
}

// Why a wait for an ExchangeLock under ctx gave up.
base::Error StoppedWaiting(const base::Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return base::Fail("stopped waiting for the connection").error();
}

// Why a test gave up waiting for the exchange a round holds: a round still waiting on the device
// is named with how long it has waited, so the test does not read as a time-out of its own.
base::Error TestStoppedWaiting(const base::Context& ctx, ExchangeLock& io) {
  base::Error cause = StoppedWaiting(ctx);
  auto held = io.HeldFor();
  if (!held || !base::IsTimeout(cause)) return cause;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*held).count();
  return base::Error(fmt::format("the device is being read; it has not answered for {} s", seconds),
                     &base::kTimeout);
}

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
        cycle_(clock) {}

  const project::Device& Device() const { return dev_; }
  const Item* Find(std::string_view tagId) const {
    auto it = std::ranges::lower_bound(
        items_, tagId, {}, [](const Item& i) -> std::string_view { return i.tag.tagId; });
    return it == items_.end() || it->tag.tagId != tagId ? nullptr : &*it;
  }
  void Add(const project::Tag& tag, milliseconds interval, ErasedAddress parsed, TagHandle handle) {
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
    for (std::size_t i = 0; i < items_.size(); ++i) {
      sched_.SetInterval(static_cast<polling::TagIndex>(i), items_[i].interval);
    }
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
  std::vector<tags::Value> TestRead(const base::Context& ctx, const std::vector<project::Tag>& tags,
                                    bool connect);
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
  base::Duration AfterLost(std::optional<std::size_t> tag);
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
  };
  // Reads the round's first `count` due tags with the protocol's many-tag read and emits each
  // tag's result in due order, as ReadOne would have. None read when the device refuses the form
  // or the request failed (the round then reads them one by one). After a lost link the tags
  // read come first in due_, those that failed after them.
  Many ReadMany(const base::Context& ctx, const Emit& emit, std::size_t count);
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
  std::vector<polling::TagIndex> due_;  // the round's due tags, kept from round to round
  polling::TagIndex resumeAt_ = 0;      // the first tag a lost link left unread; read first
  std::map<std::string, std::string, std::less<>> tagErr_;  // last error logged per tag
  std::size_t roundGood_ = 0;                               // values read this round
  // Per tag: its read failed since the last good value of any tag. When every tag's did, the
  // device is in error, though its link is up; the next good value makes it connected again.
  std::vector<char> failedSinceGood_;
  std::size_t failedCount_ = 0;
  std::string lastTimeout_;  // the last read's time-out, for the tags a silent round skips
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

void Poller::SetState(std::string_view state, std::string error) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = state_ != state;
    state_ = state;
    lastError_ = error;
  }
  if (changed) generic::LogState(logf_, spec_.name, dev_.name, state, error);
}

base::Status Poller::Connect(const base::Context& ctx) {
  if (LinkUp()) return {};
  Disconnect();
  auto made = dial_();
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<Conn> conn(std::move(*made));
  if (auto st = conn->Connect(ctx); !st) {
    conn->Close();
    return st;
  }
  std::unique_lock lock(connMu_);
  conn_ = std::move(conn);
  return {};
}

void Poller::Disconnect() {
  std::shared_ptr<Conn> old;
  {
    std::unique_lock lock(connMu_);
    old = std::move(conn_);
  }
  if (!old) return;
  // A write that still holds the connection finishes its exchange first.
  ExchangeGuard io(ioMu_);
  old->Close();
}

base::Duration Poller::RetryIn(base::Duration wait) {
  if (wait > base::Duration::zero()) {
    std::lock_guard lock(mu_);
    retryAt_ = clock_.Now().Add(wait);
  }
  return wait;
}

base::Duration Poller::ConnectFailed(const base::Error& err, const Emit& emit) {
  errors_.fetch_add(1, std::memory_order_relaxed);
  std::string text = err.Message();
  SetState(device::kStateError, text);
  base::Time now = clock_.Now();
  const base::Duration wait = RetryIn(faults_.ConnectFailed());
  for (const Item& item : items_) {
    emit(generic::QualityOnly(item.tag.tagId, tags::kDisconnected, text, now));
  }
  return wait;
}

std::optional<base::Duration> Poller::Round(const base::Context& ctx, const Emit& emit) {
  if (!LinkUp()) {
    SetState(device::kStateConnecting, "");
    if (auto st = Connect(ctx); !st) {
      // A connect cut short by the stop is no failure of the device.
      if (ctx.Done()) return std::nullopt;
      return ConnectFailed(st.error(), emit);
    }
    tagErr_.clear();
    SetState(device::kStateConnected, "");
    faults_.Up();
  }

  sched_.DueInto(clock_.Now(), due_);
  if (due_.empty()) {
    return std::clamp<base::Duration>(sched_.NextDue(clock_.Now()), milliseconds(5),
                                      milliseconds(500));
  }

  // The tags a lost link left unread last round go first, then the rest in index order; the
  // policy then puts the tags read apart last.
  std::ranges::rotate(due_, std::ranges::lower_bound(due_, resumeAt_));
  resumeAt_ = 0;
  const FaultPolicy::Order order = faults_.Plan(due_);

  base::Time start = clock_.Now();
  base::Instant startSteady = clock_.Steady();
  std::size_t read = 0;
  std::size_t emitted = 0;
  std::optional<std::string> lost;
  std::optional<std::size_t> lostBy;  // the tag whose own read lost the link
  roundGood_ = 0;
  if (spec_.readMany && faults_.UseMany() && order.lead > 1) {
    if (ctx.Done()) return std::nullopt;
    Many m = ReadMany(ctx, emit, order.lead);
    read = m.read;
    emitted = m.emitted;
    lost = std::move(m.lost);
    if (m.closed) {
      // The client closed a link out of step: the round goes on tag by tag on a new one.
      Disconnect();
      if (auto st = Connect(ctx); !st) {
        if (ctx.Done()) return std::nullopt;
        return ConnectFailed(st.error(), emit);
      }
      faults_.Up();
    }
  }
  // Tags the many-tag read failed as a request, read alone: whether most answered decides
  // whether the failure counts against the form.
  std::size_t alone = 0;
  std::size_t aloneGood = 0;
  bool silent = false;
  while (read < order.read && !lost) {
    if (ctx.Done()) return std::nullopt;
    const polling::TagIndex at = due_[read];
    const std::size_t goodBefore = roundGood_;
    bool timedOut = false;
    lost = ReadOne(ctx, emit, at, timedOut);
    if (read < order.lead) {
      ++alone;
      aloneGood += roundGood_ - goodBefore;
    }
    ++read;
    if (lost) {
      lostBy = at;
    } else if (faults_.SingleRead(at, timedOut)) {
      // The device answers nothing: one time-out this round, not one per tag. The next round
      // starts after this tag, so one tag that never answers is not taken for the device.
      const std::string text = lastTimeout_;
      silent = true;
      SetState(device::kStateError, text);
      if (read < order.read) resumeAt_ = due_[read];
      base::Time now = clock_.Now();
      for (; read < order.read; ++read) {
        emit(generic::QualityOnly(items_[due_[read]].tag.tagId, tags::kTimeout, text, now));
      }
    }
  }
  emitted = std::max(emitted, read);
  faults_.RoundDone(alone, aloneGood, lost.has_value());
  base::Time end = clock_.Now();
  base::Duration took = clock_.Steady() - startSteady;
  cycles_.fetch_add(1, std::memory_order_relaxed);
  if (lost) {
    // After a lost link the rest of the cycle waits for the next round's reconnect (the
    // protocol's reads always have a connection). The tags not read stay due and are read
    // first then: a tag that drops the link every time it is read must not starve those after
    // it. Until then they are as disconnected as the tag that failed.
    if (read < order.read) resumeAt_ = due_[read];
    for (std::size_t i = emitted; i < order.read; ++i) {
      emit(generic::QualityOnly(items_[due_[i]].tag.tagId, tags::kDisconnected, *lost, end));
    }
    due_.resize(read);
    sched_.Done(due_, start, end);
    return AfterLost(lostBy);
  }
  // Tags read apart that wait for their own pace are done for this round, unread.
  sched_.Done(due_, start, end);
  if (!LinkUp()) return AfterLost(std::nullopt);
  if (silent) return RetryIn(faults_.Silent());
  std::string warning = cycle_.Finish(dev_.name, due_.size(), sched_.ShortestInterval(due_), took);
  if (!warning.empty()) diag::Logf(logf_, "warning", "{}", warning);
  return std::clamp<base::Duration>(sched_.NextDue(clock_.Now()), base::Duration::zero(),
                                    milliseconds(500));
}

base::Duration Poller::AfterLost(std::optional<std::size_t> tag) {
  return RetryIn(faults_.Lost(tag));
}

std::optional<std::string> Poller::ReadOne(const base::Context& ctx, const Emit& emit,
                                           std::size_t at, bool& timedOut) {
  const Item& item = items_[at];
  requests_.fetch_add(1, std::memory_order_relaxed);
  base::Instant t0 = clock_.Steady();
  base::Result<Reading> read = [&]() -> base::Result<Reading> {
    ExchangeGuard io(ioMu_, ctx);
    if (!io.Held()) return std::unexpected(StoppedWaiting(ctx));
    return spec_.read(ctx, *conn_, item.parsed.get());
  }();
  base::Duration rtt = clock_.Steady() - t0;
  timedOut = !read && base::IsTimeout(read.error());
  if (timedOut) lastTimeout_ = read.error().Message();
  return Apply(ctx, emit, item, std::move(read), rtt, clock_.Now(), at);
}

Poller::Many Poller::ReadMany(const base::Context& ctx, const Emit& emit, std::size_t count) {
  addresses_.clear();
  for (std::size_t i = 0; i < count; ++i) addresses_.push_back(items_[due_[i]].parsed.get());
  base::Instant t0 = clock_.Steady();
  base::Result<Readings> read = [&]() -> base::Result<Readings> {
    ExchangeGuard io(ioMu_, ctx);
    if (!io.Held()) return std::unexpected(StoppedWaiting(ctx));
    return spec_.readMany(ctx, *conn_, addresses_);
  }();
  // The tags of one call share its round trip: each waited for all of it.
  base::Duration rtt = clock_.Steady() - t0;
  base::Time end = clock_.Now();
  if (ctx.Done()) return {};
  if (read && read->size() != count) {
    read = base::Fail(
        base::Errorf("{} answered {} results for {} tags", spec_.name, read->size(), count)
            .WithKind(kManyFailed));
  }
  // Every tag timed out: the request did (a protocol that answers per item says so per item).
  if (read && !read->empty() && std::ranges::all_of(*read, [](const base::Result<Reading>& one) {
        return !one && base::IsTimeout(one.error());
      })) {
    read = base::Fail((*read)[0].error());
  }
  const bool linkUp = LinkUp();
  if (!read && base::Is(read.error(), kManyRefused) && linkUp) {
    faults_.ManyRefused(read.error().Message());
    return {};
  }
  const bool timedOut = !read && base::IsTimeout(read.error());
  if (!read && (timedOut || base::Is(read.error(), kManyFailed))) {
    // The request failed, not its tags: they are read one by one this round, on a new link when
    // the client closed its own.
    requests_.fetch_add(1, std::memory_order_relaxed);
    errors_.fetch_add(1, std::memory_order_relaxed);
    if (timedOut) {
      timeouts_.fetch_add(1, std::memory_order_relaxed);
      lastTimeout_ = read.error().Message();
    }
    faults_.ManyFailed(read.error().Message(), timedOut);
    return {.failed = true, .closed = !linkUp};
  }
  requests_.fetch_add(count, std::memory_order_relaxed);
  if (linkUp) {
    // A passing error of the whole call is every tag's, as a read alone would give it; the
    // form is kept.
    faults_.ManyAnswered();
    for (std::size_t i = 0; i < count; ++i) {
      base::Result<Reading> one =
          read ? std::move((*read)[i]) : base::Result<Reading>(std::unexpected(read.error()));
      (void)Apply(ctx, emit, items_[due_[i]], std::move(one), rtt, end, std::nullopt);
      if (ctx.Done()) return {.read = i + 1, .emitted = i + 1};
    }
    return {.read = count, .emitted = count};
  }
  // The link was lost: the values read keep theirs, each failed tag gets its error as
  // DISCONNECTED and stays due, and the next round reads tag by tag.
  Many m{.emitted = count};
  std::vector<char> failed(items_.size(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    base::Result<Reading> one =
        read ? std::move((*read)[i]) : base::Result<Reading>(std::unexpected(read.error()));
    failed[due_[i]] = one ? 0 : 1;
    auto lost = Apply(ctx, emit, items_[due_[i]], std::move(one), rtt, end, std::nullopt);
    if (lost && !m.lost) m.lost = std::move(lost);
  }
  if (!m.lost) return {.read = count, .emitted = count};
  faults_.ManyLost(*m.lost);
  auto rest = std::stable_partition(due_.begin(), due_.begin() + static_cast<std::ptrdiff_t>(count),
                                    [&](polling::TagIndex i) { return failed[i] == 0; });
  m.read = static_cast<std::size_t>(rest - due_.begin());
  return m;
}

std::optional<std::string> Poller::Apply(const base::Context& ctx, const Emit& emit,
                                         const Item& item, base::Result<Reading> read,
                                         base::Duration rtt, base::Time end,
                                         std::optional<std::size_t> alone) {
  const std::string& id = item.tag.tagId;
  if (!read) {
    const base::Error* err = &read.error();
    if (ctx.Done()) return std::nullopt;
    errors_.fetch_add(1, std::memory_order_relaxed);
    std::string_view quality = tags::kBad;
    if (base::IsTimeout(*err)) {
      quality = tags::kTimeout;
      timeouts_.fetch_add(1, std::memory_order_relaxed);
    }
    std::string text = err->Message();
    std::optional<std::string> lost;
    if (!LinkUp()) {
      SetState(device::kStateDisconnected, text);
      Disconnect();
      quality = tags::kDisconnected;
      lost = text;
    } else {
      auto it = tagErr_.find(id);
      if (it == tagErr_.end() || it->second != text) {
        tagErr_.insert_or_assign(id, text);
        diag::Logf(logf_, "warning", "{} {}: tag {}: {}", spec_.name, dev_.name, item.tag.name,
                   text);
      }
      std::string error = fmt::format("tag {}: {}", item.tag.name, text);
      if (const std::size_t at = static_cast<std::size_t>(&item - items_.data());
          at < failedSinceGood_.size() && failedSinceGood_[at] == 0) {
        failedSinceGood_[at] = 1;
        ++failedCount_;
      }
      if (failedCount_ == items_.size()) {
        SetState(device::kStateError, std::move(error));
      } else {
        std::lock_guard lock(mu_);
        lastError_ = std::move(error);
      }
    }
    emit(generic::QualityOnly(id, quality, std::move(text), end));
    return lost;
  }

  success_.fetch_add(1, std::memory_order_relaxed);
  ++roundGood_;
  if (failedCount_ > 0) {
    std::ranges::fill(failedSinceGood_, 0);
    failedCount_ = 0;
  }
  faults_.Answered(alone);
  tags::Value v;
  v.tagId = id;
  v.quality = tags::Quality(tags::kGood);
  v.sourceTimestamp = end;
  v.gatewayTimestamp = end;
  v.responseMs = generic::Ms(rtt);
  if (read->value) {
    v.value = std::move(*read->value);
  } else {
    auto decoded = item.type ? tags::Decode(read->words, *item.type, item.order, item.bit)
                             : base::Result<tags::AnyValue>(std::unexpected(item.type.error()));
    if (decoded) {
      v.value = std::move(*decoded);
    } else {
      v.quality = tags::Quality(tags::kConfigError);
      v.error = decoded.error().Message();
    }
    v.raw = std::move(read->words);
  }
  // A value that does not decode is the tag's failure as a refused read is: logged once per
  // error, and the tag reads again only once it decodes.
  if (!v.error.empty()) {
    auto it = tagErr_.find(id);
    if (it == tagErr_.end() || it->second != v.error) {
      tagErr_.insert_or_assign(id, v.error);
      diag::Logf(logf_, "warning", "{} {}: tag {}: {}", spec_.name, dev_.name, item.tag.name,
                 v.error);
    }
  } else if (tagErr_.erase(id) > 0) {
    diag::Logf(logf_, "info", "{} {}: tag {} reads again", spec_.name, dev_.name, item.tag.name);
  }
  std::optional<std::string> back;  // the device answers again: connected, its last error kept
  {
    std::lock_guard lock(mu_);
    lastOk_ = end;
    lastRtt_ = rtt;
    rttSum_ += rtt;
    ++rttN_;
    if (!v.error.empty()) {
      lastError_ = fmt::format("tag {}: {}", item.tag.name, v.error);
    } else if (tagErr_.empty() && state_ == device::kStateConnected) {
      lastError_.clear();
    }
    if (state_ == device::kStateError) back = lastError_;
  }
  if (back) SetState(device::kStateConnected, std::move(*back));
  emit(item.handle, std::move(v));
  return std::nullopt;
}

base::Status Poller::Write(const base::Context& ctx, const void* parsed, const WriteRequest& req) {
  std::shared_ptr<Conn> conn;
  {
    std::shared_lock lock(connMu_);
    conn = conn_;
  }
  // The lock waits for a read in progress, but no longer than the caller allows: the write goes
  // out between two of the poller's reads.
  ExchangeGuard io(ioMu_, ctx);
  if (!io.Held()) return std::unexpected(StoppedWaiting(ctx));
  if (!conn || !conn->Connected())
    return base::Fail(fmt::format("device {} is not connected", dev_.name));
  if (auto e = ctx.Err()) return std::unexpected(*e);
  requests_.fetch_add(1, std::memory_order_relaxed);
  auto st = spec_.write(ctx, *conn, parsed, req);
  if (!st) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    return st;
  }
  success_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

base::Error Poller::NotConnected() {
  std::string last;
  {
    std::lock_guard lock(mu_);
    last = lastError_;
  }
  std::string text = fmt::format("device {} is not connected", base::Quote(dev_.name));
  if (!last.empty()) text += ": " + last;
  return base::Error(std::move(text), &base::kLostConnection);
}

// The quality of a test read that failed: the link is down or was lost (a refused or
// unreachable peer included), the device was silent, or it answered with an error.
std::string_view TestQuality(const base::Error& err, bool linkDown) {
  // Refused credentials are the device's settings at fault, not an answer about the tag.
  if (base::Is(err, kCredentialsRefused)) return tags::kConfigError;
  if (linkDown || base::IsLostConnection(err)) return tags::kDisconnected;
  if (base::IsTimeout(err) || base::Is(err, base::kDeadlineExceeded)) return tags::kTimeout;
  return tags::kBad;
}

base::Result<std::shared_ptr<Conn>> Poller::TestLink(const base::Context& ctx, bool connect) {
  if (connect && !LinkUp()) {
    SetState(device::kStateConnecting, "");
    if (auto st = Connect(ctx); !st) {
      SetState(device::kStateError, st.error().Message());
      return std::unexpected(std::move(st.error()));
    }
    SetState(device::kStateConnected, "");
  }
  return Held();
}

std::vector<tags::Value> Poller::TestRead(const base::Context& ctx,
                                          const std::vector<project::Tag>& tags, bool connect) {
  std::vector<tags::Value> out;
  out.reserve(tags.size());
  // A link that cannot be made fails every tag alike, after one attempt.
  std::optional<base::Error> down;
  if (connect && !tags.empty()) {
    if (auto made = TestLink(ctx, true); !made) down = std::move(made.error());
  }
  for (const project::Tag& tag : tags) {
    tags::Value& v = out.emplace_back();
    v.tagId = tag.tagId;
    if (down) {
      v.quality = tags::Quality(TestQuality(*down, true));
      v.error = down->Message();
      continue;
    }
    auto parsed = spec_.parse(tag);
    if (!parsed) {
      v.quality = tags::Quality(tags::kConfigError);
      v.error = base::Wrapf(parsed.error(), "device {} tag {}", base::Quote(dev_.name),
                            base::Quote(tag.name))
                    .Message();
      continue;
    }
    bool linkDown = false;
    base::Instant t0 = clock_.Steady();
    base::Result<Reading> read = [&]() -> base::Result<Reading> {
      std::shared_ptr<Conn> conn = Held();
      // One request under the lock the rounds take: it goes out between two of theirs.
      ExchangeGuard io(ioMu_, ctx);
      if (!io.Held()) return std::unexpected(TestStoppedWaiting(ctx, ioMu_));
      if (!conn || !conn->Connected()) {
        linkDown = true;
        return std::unexpected(NotConnected());
      }
      // A test asks the device, never what the link keeps of its earlier answers.
      auto got = spec_.testRead ? spec_.testRead(ctx, *conn, parsed->get())
                                : spec_.read(ctx, *conn, parsed->get());
      linkDown = !got && !conn->Connected();
      return got;
    }();
    base::Time end = clock_.Now();
    v.sourceTimestamp = end;
    v.gatewayTimestamp = end;
    if (!read) {
      v.quality = tags::Quality(TestQuality(read.error(), linkDown));
      v.error = read.error().Message();
      continue;
    }
    v.responseMs = generic::Ms(clock_.Steady() - t0);
    v.quality = tags::Quality(tags::kGood);
    if (read->value) {
      v.value = std::move(*read->value);
      continue;
    }
    if (auto decoded = DecodeWords(tag, read->words)) {
      v.value = std::move(*decoded);
    } else {
      v.quality = tags::Quality(tags::kConfigError);
      v.error = decoded.error().Message();
    }
    v.raw = std::move(read->words);
  }
  return out;
}

base::Result<Probed> Poller::Probe(const base::Context& ctx, bool connect) {
  // The handshake answers for the device only when this test made it: on a link already up it
  // answered someone else, maybe long ago.
  const bool connects = connect && !LinkUp();
  base::Instant t0 = clock_.Steady();
  auto conn = TestLink(ctx, connect);
  if (!conn) return std::unexpected(std::move(conn.error()));
  base::Duration connecting = clock_.Steady() - t0;
  ExchangeGuard io(ioMu_, ctx);
  if (!io.Held()) return std::unexpected(TestStoppedWaiting(ctx, ioMu_));
  if (!*conn || !(*conn)->Connected()) return std::unexpected(NotConnected());
  if (spec_.connectAnswers && connects) return Probed{.rtt = connecting};
  if (spec_.probe) {
    t0 = clock_.Steady();
    auto what = spec_.probe(ctx, **conn, dev_);
    if (!what) return std::unexpected(std::move(what.error()));
    return Probed{.what = std::move(*what), .rtt = clock_.Steady() - t0};
  }
  return std::unexpected(base::Error(
      fmt::format("{} has no request that checks a device without one of its tags", spec_.name),
      &kNoProbe));
}

device::Status Poller::Status() {
  device::Status s;
  s.deviceId = dev_.id;
  s.link = link_;
  s.requests = requests_.load(std::memory_order_relaxed);
  s.success = success_.load(std::memory_order_relaxed);
  s.errors = errors_.load(std::memory_order_relaxed);
  s.timeouts = timeouts_.load(std::memory_order_relaxed);
  s.cycles = cycles_.load(std::memory_order_relaxed);
  s.tags = static_cast<std::int64_t>(items_.size());
  s.cycleMs = cycle_.LastMs();
  s.lateCycles = cycle_.Late();
  base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  s.state = dev_.enabled ? state_ : std::string(device::kStateDisabled);
  s.lastError = lastError_;
  s.avgRttMs = rttN_ > 0 ? generic::Ms(rttSum_ / rttN_) : 0;
  s.lastRttMs = generic::Ms(lastRtt_);
  s.lastOkAt = lastOk_;
  s.retryInMs = generic::MsUntil(retryAt_, now);
  return s;
}

class PolledDriver final : public Driver, public Writer, public Tester {
 public:
  PolledDriver(PolledOps spec, diag::LogFn logf, base::Clock& clock)
      : spec_(std::move(spec)), rounds_(clock, std::move(logf)) {}
  ~PolledDriver() override { Close(); }

  const PolledOps& Spec() const { return spec_; }
  std::vector<std::unique_ptr<Poller>>& Pollers() { return pollers_; }

  void Start(const base::Context& ctx, Emit emit) override {
    started_.store(true);
    std::vector<RoundPool::Unit> units;
    units.reserve(pollers_.size());
    for (auto& p : pollers_) {
      Poller* poller = p.get();
      units.push_back({fmt::format("{} poller {}", spec_.name, poller->Device().name),
                       [poller, emit](const base::Context& c) { return poller->Round(c, emit); }});
    }
    rounds_.Start(ctx, std::move(units));
  }

  void Close() override {
    if (!rounds_.Close()) return;
    for (auto& p : pollers_) p->Disconnect();
  }

  std::vector<device::Status> Status() override { return StatusOf(pollers_); }

  bool CanWrite() const override { return static_cast<bool>(spec_.write); }

  bool Tests(std::string_view deviceId) override { return Find(deviceId) != nullptr; }

  std::vector<tags::Value> TestRead(const base::Context& ctx, std::string_view deviceId,
                                    const std::vector<project::Tag>& tags) override {
    Poller* poller = Find(deviceId);
    if (poller == nullptr) {
      std::vector<tags::Value> out(tags.size());
      for (std::size_t i = 0; i < tags.size(); ++i) {
        out[i].tagId = tags[i].tagId;
        out[i].quality = tags::Quality(tags::kConfigError);
        out[i].error = NotServed(deviceId).Message();
      }
      return out;
    }
    return poller->TestRead(ctx, tags, !started_.load());
  }

  base::Result<Probed> Probe(const base::Context& ctx, std::string_view deviceId) override {
    Poller* poller = Find(deviceId);
    if (poller == nullptr) return std::unexpected(NotServed(deviceId));
    return poller->Probe(ctx, !started_.load());
  }

  base::Status Write(const base::Context& ctx, const WriteRequest& req) override {
    if (!spec_.write) return base::Failf("{} is read-only in this runtime", spec_.name);
    Poller* poller = Find(req.tag.source.deviceId);
    if (!poller) return std::unexpected(NotServed(req.tag.source.deviceId));
    if (const Item* item = poller->Find(req.tag.tagId)) {
      return poller->Write(ctx, item->parsed.get(), req);
    }
    auto parsed = spec_.parse(req.tag);
    if (!parsed) return std::unexpected(parsed.error());
    return poller->Write(ctx, parsed->get(), req);
  }

 private:
  Poller* Find(std::string_view deviceId) {
    for (auto& p : pollers_) {
      if (p->Device().id == deviceId) return p.get();
    }
    return nullptr;
  }
  static base::Error NotServed(std::string_view deviceId) {
    return base::Fail(fmt::format("device {} is not polled by this driver", base::Quote(deviceId)))
        .error();
  }

  const PolledOps spec_;
  std::vector<std::unique_ptr<Poller>> pollers_;  // fixed after building
  RoundPool rounds_;                              // the pollers' rounds
  // Start was called: tests use the rounds' links; before, a test connects itself.
  std::atomic<bool> started_{false};
};

}  // namespace

namespace detail {
namespace {

// Adds the device's kept tags to its poller.
base::Status AddTags(Poller& poller, const PolledOps& spec,
                     const std::map<std::string, std::vector<generic::KeptTag>, std::less<>>& kept,
                     const Deps& deps) {
  const project::Device& d = poller.Device();
  if (auto it = kept.find(d.id); it != kept.end()) {
    for (const auto& k : it->second) {
      auto parsed = spec.parse(k.tag);
      if (!parsed) {
        return std::unexpected(base::Wrapf(parsed.error(), "device {} tag {}", base::Quote(d.name),
                                           base::Quote(k.tag.name)));
      }
      poller.Add(k.tag, k.interval, std::move(*parsed), Resolve(deps, k.tag.tagId));
    }
  }
  poller.Built();
  return {};
}

class OneDeviceRounds final : public PolledRounds {
 public:
  OneDeviceRounds(PolledOps spec, PolledDevice device, const Deps& deps, base::Clock& clock)
      : spec_(std::move(spec)), poller_(spec_, std::move(device), deps.logf, clock) {}
  ~OneDeviceRounds() override { poller_.Disconnect(); }
  Poller& Of() { return poller_; }
  const PolledOps& Spec() const { return spec_; }
  std::optional<base::Duration> Round(const base::Context& ctx, const Emit& emit) override {
    return poller_.Round(ctx, emit);
  }
  device::Status Status() override { return poller_.Status(); }

 private:
  const PolledOps spec_;
  Poller poller_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>> NewPolled(PolledOps ops, const project::Project& project,
                                                std::vector<PolledDevice> devices,
                                                const Deps& deps) {
  base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
  auto kept = generic::KeptTags(project);
  auto driver = std::make_unique<PolledDriver>(std::move(ops), deps.logf, clock);
  const PolledOps& spec = driver->Spec();
  for (auto& dev : devices) {
    auto poller = std::make_unique<Poller>(spec, std::move(dev), deps.logf, clock);
    if (auto st = AddTags(*poller, spec, kept, deps); !st) return std::unexpected(st.error());
    driver->Pollers().push_back(std::move(poller));
  }
  return std::unique_ptr<Driver>(std::move(driver));
}

base::Result<std::unique_ptr<PolledRounds>> NewPolledRounds(PolledOps ops,
                                                            const project::Project& project,
                                                            PolledDevice device, const Deps& deps) {
  base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
  auto rounds = std::make_unique<OneDeviceRounds>(std::move(ops), std::move(device), deps, clock);
  if (auto st = AddTags(rounds->Of(), rounds->Spec(), generic::KeptTags(project), deps); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<PolledRounds>(std::move(rounds));
}

}  // namespace detail

base::Result<tags::AnyValue> DecodeWords(const project::Tag& tag,
                                         std::span<const std::uint16_t> words) {
  auto type = DataTypeOf(tag);
  if (!type) return std::unexpected(type.error());
  int bit = static_cast<int>(std::clamp<std::int64_t>(tag.bit, -1, 1 << 20));
  return tags::Decode(words, *type, tags::ParseByteOrder(tag.byteOrder), bit);
}

base::Result<std::vector<std::uint16_t>> LittleEndianWords(std::span<const std::uint8_t> bytes,
                                                           int elementSize) {
  if (elementSize < 1) return base::Fail("element size must be positive");
  auto size = static_cast<std::size_t>(elementSize);
  if (bytes.size() < size) return base::Failf("need {} bytes, got {}", elementSize, bytes.size());
  std::vector<std::uint8_t> ordered;
  ordered.reserve(bytes.size());
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    for (std::size_t i = size; i > 0; --i) ordered.push_back(bytes[at + i - 1]);
  }
  if (ordered.size() == 1) return std::vector<std::uint16_t>{ordered[0]};
  if (ordered.size() % 2 != 0) ordered.push_back(0);
  std::vector<std::uint16_t> words;
  words.reserve(ordered.size() / 2);
  for (std::size_t i = 0; i < ordered.size(); i += 2) {
    words.push_back(static_cast<std::uint16_t>(ordered[i] << 8 | ordered[i + 1]));
  }
  return words;
}

int WordCount(std::string_view dataType) {
  auto type = tags::ParseDataType(dataType);
  return type ? tags::Words(*type, 1) : 1;
}

}  // namespace tarveloquin::sources
