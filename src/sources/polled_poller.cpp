#include "sources/polled_poller.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "sources/answered.hpp"
#include "sources/refusal.hpp"

namespace tarveloquin::sources::detail {

using std::chrono::milliseconds;

base::Result<tags::DataType> DataTypeOf(const project::Tag& tag) {
  if (auto type = tags::ParseDataType(tag.dataType)) return *type;
  return tags::DataTypeNamed(tag.dataType);
}

// Why a wait for an ExchangeLock under ctx gave up.
base::Error StoppedWaiting(const base::Context& ctx) {
  if (auto e = ctx.Err()) return *e;
  return base::Fail("stopped waiting for the connection").error();
}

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
  continued_.reset();  // the round does not go on: its tags are read when they are due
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
  // A link made before this round: lost by the round's first request, it was found closed.
  bool carried = true;
  if (!LinkUp()) {
    carried = false;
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
  if (!due_.empty() && gather_ > base::Duration::zero()) {
    // Never a tag under suspicion or read apart before its time: the tag that just lost the link
    // may be due that soon.
    sched_.DueInto(clock_.Now().Add(gather_), soon_);
    std::erase_if(soon_, [&](polling::TagIndex t) {
      return (faults_.Suspect(t) || faults_.Apart(t)) && !std::ranges::binary_search(due_, t);
    });
    due_.swap(soon_);
  }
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
  // A round that goes on where the last one lost the link, made again at once: its tags keep
  // that round's times, so that they stay in step with the tags it read.
  const auto continued = std::exchange(continued_, std::nullopt);
  const base::Time doneStart = continued ? continued->first : start;
  std::size_t read = 0;
  std::size_t emitted = 0;
  std::optional<std::string> lost;
  std::optional<std::size_t> lostBy;  // the tag whose own read lost the link
  bool lostTimedOut = false;          // ... by timing out: the client closed it
  bool foundClosed = false;           // no read lost it: it ended while it sat idle
  bool manyClosed = false;            // the same, found by the many-tag read
  roundGood_ = 0;
  if (spec_.readMany && faults_.UseMany() && order.lead > 1) {
    if (ctx.Done()) return std::nullopt;
    Many m = ReadMany(ctx, emit, order.lead, carried && faults_.SatIdle());
    read = m.read;
    emitted = m.emitted;
    lost = std::move(m.lost);
    manyClosed = m.foundClosed;
    carried = false;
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
    const bool closedIfLost = carried && read == 0 && faults_.WasClosed(at);
    lost = ReadOne(ctx, emit, at, timedOut);
    if (lost && closedIfLost) {
      // Found closed: no fault of the tag, whose DISCONNECTED is out; it stays due and is read
      // after the others on the next link.
      foundClosed = true;
      emitted = 1;
      break;
    }
    if (read < order.lead) {
      ++alone;
      aloneGood += roundGood_ - goodBefore;
    }
    ++read;
    if (lost) {
      lostBy = at;
      lostTimedOut = timedOut;
    } else if (faults_.SingleRead(at, timedOut, spoiled_)) {
      // The device answers nothing: one time-out this round, not one per tag. The next round
      // starts after this tag, so one tag that never answers is not taken for the device.
      silent = true;
      SetState(device::kStateError, lastTimeout_);
      if (read < order.read) resumeAt_ = due_[read];
      const std::string text =
          fmt::format("not read, the device did not answer this round: {}", lastTimeout_);
      base::Time now = clock_.Now();
      for (; read < order.read; ++read) {
        emit(generic::QualityOnly(items_[due_[read]].tag.tagId,
                                  FailedQuality(Heard::kSilent, spec_.timeoutQuality), text, now));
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
    // it. Unless the link is made again at once, they are as disconnected as the tag that failed.
    const bool closed = foundClosed || manyClosed;
    const base::Duration wait =
        closed ? RetryIn(faults_.FoundClosed()) : AfterLost(lostBy, lostTimedOut);
    if (read < order.read) resumeAt_ = due_[foundClosed && order.read > 1 ? 1 : read];
    if (wait > base::Duration::zero()) {
      if (closed) SetState(device::kStateDisconnected, *lost);
      for (std::size_t i = emitted; i < order.read; ++i) {
        emit(generic::QualityOnly(items_[due_[i]].tag.tagId, tags::kDisconnected, *lost, end));
      }
    }
    due_.resize(read);
    sched_.Done(due_, doneStart, continued ? continued->second : end);
    if (wait <= base::Duration::zero() && read < order.read) {
      continued_.emplace(doneStart, continued ? continued->second : end);
    }
    return wait;
  }
  // Tags read apart that wait for their own pace are done for this round, unread.
  sched_.Done(due_, doneStart, continued ? continued->second : end);
  if (!LinkUp()) return AfterLost(std::nullopt);
  if (silent) return RetryIn(faults_.Silent());
  std::string warning = cycle_.Finish(dev_.name, due_.size(), sched_.ShortestInterval(due_), took);
  if (!warning.empty()) diag::Logf(logf_, "warning", "{}", warning);
  return std::clamp<base::Duration>(sched_.NextDue(clock_.Now()), base::Duration::zero(),
                                    milliseconds(500));
}

base::Duration Poller::AfterLost(std::optional<std::size_t> tag, bool timedOut) {
  return RetryIn(faults_.Lost(tag, timedOut));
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
  spoiled_ = !read && base::Is(read.error(), kUnreadAnswer);
  return Apply(ctx, emit, item, std::move(read), rtt, clock_.Now(), at);
}

Poller::Many Poller::ReadMany(const base::Context& ctx, const Emit& emit, std::size_t count,
                              bool idle) {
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
  const bool spoiled = !read && base::Is(read.error(), kUnreadAnswer);
  if (!read && (timedOut || spoiled || base::Is(read.error(), kManyFailed))) {
    // The request failed, not its tags: they are read one by one this round, on a new link when
    // the client closed its own.
    requests_.fetch_add(1, std::memory_order_relaxed);
    errors_.fetch_add(1, std::memory_order_relaxed);
    if (timedOut) {
      timeouts_.fetch_add(1, std::memory_order_relaxed);
      lastTimeout_ = read.error().Message();
    }
    faults_.ManyFailed(read.error().Message(), timedOut, spoiled);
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
  // Lost with nothing answered on a link that sat idle: found closed. No tag is charged and the
  // form is kept; the tags stay due.
  if (idle && (!read || std::ranges::none_of(*read, [](const base::Result<Reading>& one) {
        return one.has_value();
      }))) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    Disconnect();
    return {.lost = read ? (*read)[0].error().Message() : read.error().Message(),
            .foundClosed = true};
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
  // Where some tags answered, those that did not go after them next round: one of them ended it.
  std::vector<std::size_t> unanswered;
  for (std::size_t i = 0; i < count; ++i) {
    if (failed[due_[i]] != 0) unanswered.push_back(due_[i]);
  }
  if (unanswered.size() == count) unanswered.clear();
  faults_.ManyLost(*m.lost, unanswered);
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
    // Silence, an answer that does not read included, shows as a connection test shows it.
    std::string_view quality = tags::kBad;
    if (HeardOf(*err) == Heard::kSilent)
      quality = FailedQuality(Heard::kSilent, spec_.timeoutQuality);
    if (base::IsTimeout(*err)) timeouts_.fetch_add(1, std::memory_order_relaxed);
    std::string text = err->Message();
    std::optional<std::string> lost;
    // A tag read apart says so, and why; its device is not disconnected for it.
    const bool apart = alone && faults_.Apart(*alone);
    if (!LinkUp()) {
      lost = text;
      Disconnect();
      SetState(device::kStateDisconnected, text);
      quality = apart ? tags::kBad : tags::kDisconnected;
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
    if (apart) text = fmt::format("read apart: {}: {}", faults_.Evidence(*alone), text);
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

}  // namespace tarveloquin::sources::detail
