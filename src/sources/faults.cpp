#include "sources/faults.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "sources/held.hpp"

namespace tarveloquin::sources {

FaultPolicy::FaultPolicy(generic::Backoff backoff, base::Clock& clock, diag::LogFn logf,
                         std::string prefix)
    : backoff_(backoff),
      clock_(clock),
      logf_(std::move(logf)),
      prefix_(std::move(prefix)),
      wait_(backoff_.first) {}

void FaultPolicy::Tags(std::vector<std::string> names) {
  names_ = std::move(names);
  marks_.assign(names_.size(), Mark{});
}

std::string FaultPolicy::NameOf(std::size_t tag) const {
  return tag < names_.size() ? names_[tag] : std::to_string(tag);
}

base::Duration FaultPolicy::BackOff() {
  const base::Duration wait = wait_;
  wait_ = backoff_.Next(wait_);
  return wait;
}

base::Duration FaultPolicy::HeldNow() {
  wait_ = backoff_.first;
  return base::Duration::zero();
}

bool FaultPolicy::Held() const {
  // One answer a link says nothing: a device that ends the link after each answer gives one.
  return LinkHeld(clock_.Steady() - upAt_, backoff_.first,
                  answers_ >= 2 ? LinkSays::kNothing : LinkSays::kNotHeld);
}

base::Duration FaultPolicy::ForOthers() {
  // At once, for the other tags' sake; the back-off is neither started over nor grown: a device
  // that ends every link after one answer still backs off through its other losses.
  return base::Duration::zero();
}

base::Duration FaultPolicy::ConnectFailed() {
  // The device may come back restarted or replaced: a form given up is tried on the next link,
  // and what one loss made of a tag is forgotten (a mark, from two, stays until it ends).
  if (givenUp_) againAt_ = {};
  linkAnswered_ = false;
  for (Mark& m : marks_) {
    if (m.suspect || m.lostFirst) m = Mark{};
  }
  return BackOff();
}

void FaultPolicy::Up() {
  upAt_ = clock_.Steady();
  lastEventAt_ = upAt_;
  answers_ = 0;
  answersAtRound_ = 0;
  manyOnLink_ = false;
  manyCounted_ = false;
  soleAnswerer_.reset();
  othersAnswered_ = false;
  answeredAt_ = upAt_;
  answeredPlain_ = false;
}

void FaultPolicy::Answered(std::optional<std::size_t> tag) {
  lastEventAt_ = clock_.Steady();
  const bool after = answers_ > 0;
  if (!tag || (after && soleAnswerer_ != tag)) othersAnswered_ = true;
  if (!after) soleAnswerer_ = tag;
  answeredAt_ = clock_.Steady();
  // A many-tag answer is one answer of the link however many tags it carried; each counts for
  // the round.
  if (tag || !manyCounted_) ++answers_;
  manyCounted_ = !tag;
  manyOnLink_ = manyOnLink_ || !tag;
  ++roundAnswers_;
  // A link that has held starts the back-off over now, while it is up: however it is lost later,
  // the next failed attempt waits the reconnect interval.
  const bool held = Held();
  answeredAlone_ = tag;
  if (!tag || *tag >= marks_.size()) {
    answeredPlain_ = true;
    if (held) wait_ = backoff_.first;
    return;
  }
  Mark& m = marks_[*tag];
  if (m.apart) {
    // Read after answers of the same link and answered: the fault passed. Read first on its link
    // it says nothing of what it does after others; its own pace starts over.
    if (after) {
      m = Mark{};
      diag::Logf(logf_, "info",
                 "{}: tag {} answers when read apart; it is read with the others again", prefix_,
                 NameOf(*tag));
    } else {
      m.wait = backoff_.first;
      m.nextAt = {};
    }
    return;
  }
  if (m.suspect && after) m = Mark{};
  m.timeouts = 0;
  m.refusals = 0;
  m.lostFirst = false;
  if (!m.suspect) answeredPlain_ = true;
  if (held) wait_ = backoff_.first;
}

base::Duration FaultPolicy::Lost(std::optional<std::size_t> tag, bool timedOut) {
  const base::Instant now = clock_.Steady();
  const base::Duration took = now - lastEventAt_;
  lastEventAt_ = now;
  const bool held = Held();
  const bool answeredBefore = answers_ > 0;
  // Made again at once for the others where a tag read apart lost it: after two answers or a
  // many-tag answer (a device that ends every link after one answer of one tag gives neither),
  // or when no other tag is marked.
  const bool forOthers =
      answeredPlain_ &&
      (answers_ >= 2 || manyOnLink_ ||
       std::ranges::count_if(marks_, [](const Mark& o) { return o.apart || o.suspect; }) <= 1);
  const int thisRound = answers_ - answersAtRound_;
  const bool lastLinkAnswered = std::exchange(linkAnswered_, !tag && answers_ > 0);
  answers_ = 0;
  if (!tag || *tag >= marks_.size()) return held ? HeldNow() : BackOff();
  Expire(*tag);
  Mark& m = marks_[*tag];
  if (timedOut) m.cost = took;
  if (m.apart) {
    // Each read of a tag whose read timed out costs the others that time-out: its wait doubles
    // to kApartMostIntervals times its least, not reconnect intervals.
    const base::Duration least = std::max(backoff_.first, ApartWait(m.cost));
    m.wait = m.wait == base::Duration::zero()
                 ? backoff_.first
                 : std::min(backoff_.Next(m.wait), least * kApartMostIntervals);
    m.wait = std::max(m.wait, ApartWait(m.cost));
    m.nextAt = now + m.wait;
    return forOthers ? ForOthers() : BackOff();
  }
  if (m.suspect && answeredPlain_) {
    const base::Duration cost = m.cost;
    SetApart(*tag, "dropped the link when read alone");
    m.cost = cost;
    m.wait = std::max(m.wait, ApartWait(cost));
    m.nextAt = now + m.wait;
    return forOthers ? ForOthers() : BackOff();
  }
  if (!m.suspect && answeredBefore && answeredPlain_) {
    // Lost after the link answered others: the tag is suspect, read after the others from now.
    m.suspect = true;
    m.lostFirst = false;
    m.since = now;
    if (held) return HeldNow();
    // Two answers this round just before it say the link was up: made again at once. So does
    // one where the read timed out: the client ended the link, not the device.
    return thisRound >= 2 || (timedOut && thisRound >= 1) ? ForOthers() : BackOff();
  }
  // Read first on its link: it tells nothing of itself (rule 4). Where a many-tag read lost the
  // link before, after answers on it, one of its tags may end links: made again at once, the tag
  // read after the others, once until it answers.
  if (m.suspect) return BackOff();
  const bool once = !m.lostFirst && lastLinkAnswered;
  m.lostFirst = true;
  return once ? ForOthers() : BackOff();
}

bool FaultPolicy::WasClosed(std::size_t tag) const {
  if (SatIdle()) return true;
  return !othersAnswered_ && (answers_ == 0 || soleAnswerer_ == tag);
}

bool FaultPolicy::SatIdle() const { return clock_.Steady() - answeredAt_ >= backoff_.first; }

base::Duration FaultPolicy::FoundClosed() {
  // No tag's read ended it. A device that ends the link after every answer is found so too, but
  // never after a link it kept up for the maximum back-off.
  const bool held = Held() || clock_.Steady() - upAt_ >= backoff_.most;
  linkAnswered_ = false;
  answers_ = 0;
  return held ? HeldNow() : BackOff();
}

base::Duration FaultPolicy::Silent() { return BackOff(); }

void FaultPolicy::Expire(std::size_t tag) {
  Mark& m = marks_[tag];
  if ((m.apart || m.suspect) && clock_.Steady() - m.since >= kMarkFor) {
    const bool apart = m.apart;
    const bool timedOut = m.timeouts > 0 || m.cost > base::Duration::zero();
    if (apart) {
      diag::Logf(logf_, "info", "{}: tag {} is read with the others again", prefix_, NameOf(tag));
    }
    m = Mark{};
    // Read after the others for a round: read first, a tag still silent would have the round
    // taken for a silent device.
    if (apart && timedOut) m.timeouts = 1;
  }
}

FaultPolicy::Order FaultPolicy::Plan(std::vector<polling::TagIndex>& due) {
  const base::Instant now = clock_.Steady();
  lastEventAt_ = now;
  for (polling::TagIndex tag : due) {
    if (tag < marks_.size()) Expire(tag);
  }
  constexpr int kWaiting = 4;  // read apart, its own wait not over: not read this round
  auto rank = [&](polling::TagIndex tag) {
    if (tag >= marks_.size()) return 0;
    const Mark& m = marks_[tag];
    if (m.apart) return now < m.nextAt ? kWaiting : 3;
    // A tag that timed out alone last round goes after the others too: read first, it and one
    // more such tag would be taken for a silent device every other round.
    if (m.suspect || m.timeouts > 0) return 2;
    // One that lost a link it opened goes before those: its answer clears their suspicion.
    return m.lostFirst ? 1 : 0;
  };
  // Suspects and tags read apart go after tags read with the others: never first on a link that
  // has not answered, where a loss would tell nothing and cost the others the link. Without
  // others in such a round they wait for the next round, unless every tag is marked.
  const bool others =
      answers_ > 0 || std::ranges::any_of(due, [&](polling::TagIndex t) { return rank(t) < 2; }) ||
      std::ranges::all_of(marks_,
                          [](const Mark& m) { return m.apart || m.suspect || m.timeouts > 0; });
  std::vector<char> held(marks_.size(), 0);
  if (!others) {
    for (polling::TagIndex tag : due) {
      if (tag < marks_.size() && rank(tag) >= 2) held[tag] = 1;
    }
  }
  auto ranked = [&](polling::TagIndex tag) {
    return tag < held.size() && held[tag] != 0 ? kWaiting : rank(tag);
  };
  std::ranges::stable_sort(due, {}, ranked);
  const auto read =
      static_cast<std::size_t>(due.size() - std::ranges::count(due, kWaiting, ranked));
  readsPlanned_ = read;
  allDue_ = due.size() >= marks_.size();
  quietBefore_ = roundAnswers_ == 0;
  // The many-tag form's round starts here: a form given up is tried again once its time came.
  checking_ = checkNext_;
  checkNext_ = false;
  silentArmed_ = false;
  silentCheck_ = false;
  spoiledCheck_ = false;
  singleSeen_ = false;
  roundAnswers_ = 0;
  roundTimeouts_ = 0;
  answeredAlone_.reset();
  manyCounted_ = false;
  answersAtRound_ = answers_;
  if (givenUp_ && now >= againAt_) {
    givenUp_ = false;
    retrying_ = true;
    diag::Logf(logf_, "info", "{}: trying reads of several tags again", prefix_);
  }
  return {.lead = static_cast<std::size_t>(std::ranges::count(due, 0, ranked)), .read = read};
}

bool FaultPolicy::UseMany() const { return !refused_ && !givenUp_ && !checking_; }

void FaultPolicy::ManyAnswered() {
  lastEventAt_ = clock_.Steady();
  manyCounted_ = false;
  failures_ = 0;
  retrying_ = false;
}

void FaultPolicy::ManyRefused(const std::string& error) {
  if (refused_) return;
  refused_ = true;
  diag::Logf(logf_, "warning",
             "{}: the device refuses reads of several tags ({}); reading one tag per request",
             prefix_, error);
}

void FaultPolicy::ManyFailed(const std::string& error, bool timedOut, bool spoiled) {
  lastEventAt_ = clock_.Steady();
  lastError_ = error;
  checking_ = true;
  spoiledCheck_ = spoiled;
  silentArmed_ = timedOut;
  silentCheck_ = timedOut;
}

void FaultPolicy::ManyLost(const std::string& error, const std::vector<std::size_t>& failed) {
  lastError_ = error;
  checkNext_ = true;
  for (std::size_t tag : failed) {
    if (tag < marks_.size() && !marks_[tag].apart && !marks_[tag].suspect) {
      marks_[tag].lostFirst = true;
    }
  }
}

bool FaultPolicy::SingleRead(std::size_t tag, bool timedOut, bool spoiled) {
  const bool first = !singleSeen_;
  singleSeen_ = true;
  // The read began when the poller last told what a read gave (or the round began).
  const base::Instant now = clock_.Steady();
  const base::Duration took = now - lastEventAt_;
  lastEventAt_ = now;
  const bool answered = answeredAlone_ == tag;
  answeredAlone_.reset();
  if (!timedOut) {
    // Answered with an error after a failed many-tag read: rule 8 weighs it at the round's end.
    if (!answered && !spoiled && !refusalsInAnswer_ && checking_ && tag < marks_.size() &&
        !marks_[tag].apart) {
      refusedAlone_.push_back(tag);
    }
    return false;
  }
  ++roundTimeouts_;
  // Silent: the many-tag read and the first single read timed out, or two single reads did and
  // nothing answered this round, or the round's only read did and nothing answered since the
  // round before (or every tag was due): a device of one tag is backed off as one of five.
  const bool marked = tag < marks_.size() && (marks_[tag].apart || marks_[tag].suspect);
  const bool onlyRead = first && readsPlanned_ == 1 && !marked && (quietBefore_ || allDue_);
  const bool skip =
      (silentArmed_ && first) || (roundAnswers_ == 0 && (roundTimeouts_ >= 2 || onlyRead));
  silentArmed_ = false;
  if (tag >= marks_.size()) return skip;
  Mark& m = marks_[tag];
  m.cost = took;
  if (m.apart) {
    m.wait = std::max(backoff_.Next(m.wait), ApartWait(took));
    m.nextAt = now + m.wait;
  } else {
    timedOutAlone_.push_back(tag);
  }
  return skip;
}

base::Duration FaultPolicy::ApartWait(base::Duration took) { return took * kApartShare; }

void FaultPolicy::SetApart(std::size_t tag, const char* evidence) {
  const base::Instant now = clock_.Steady();
  marks_[tag] = Mark{.apart = true,
                     .evidence = evidence,
                     .since = now,
                     .wait = backoff_.first,
                     .nextAt = now + backoff_.first};
  diag::Logf(logf_, "info", "{}: tag {} {}; it is read apart", prefix_, NameOf(tag), evidence);
}

void FaultPolicy::RoundDone(std::size_t alone, std::size_t good, bool lost) {
  const bool checked = checking_;
  checking_ = false;
  silentArmed_ = false;
  std::vector<std::size_t> timedOut = std::exchange(timedOutAlone_, {});
  // A tag that times out alone where more of the round answered than timed out: on the second
  // round in a row (at once after a many-tag read that timed out) it is read apart.
  const bool othersAnswered = !lost && roundAnswers_ > roundTimeouts_;
  for (std::size_t tag : timedOut) {
    Mark& m = marks_[tag];
    if (!othersAnswered) {
      m.timeouts = 0;
      continue;
    }
    if (++m.timeouts >= 2 || (checked && silentCheck_)) {
      const base::Duration cost = m.cost;
      SetApart(tag, "does not answer when read alone");
      // Its next read waits for its share of the device's time, as each one after it does.
      m.wait = std::max(m.wait, ApartWait(cost));
      m.nextAt = m.since + m.wait;
    }
  }
  // Rule 8: a tag answered with an error alone where more of the round answered than failed.
  std::vector<std::size_t> refused = std::exchange(refusedAlone_, {});
  const bool refusedAmongAnswers = checked && !lost &&
                                   static_cast<std::size_t>(roundAnswers_) >
                                       static_cast<std::size_t>(roundTimeouts_) + refused.size();
  if (refusedAmongAnswers) {
    for (std::size_t tag : refused) {
      if (++marks_[tag].refusals >= 2) SetApart(tag, "is answered with an error when read alone");
    }
  }
  if (!checked || lost) {
    // A round tag by tag that lost the link before reading anything tells nothing: the next one
    // is tag by tag again.
    if (checked && lost && good == 0) checkNext_ = true;
    return;
  }
  // "Single reads answered": most of the tags read alone answered where the form failed. An
  // answer that did not read is the link's, not the form's.
  if (alone == 0 || good * 2 <= alone || spoiledCheck_) return;
  if (!timedOut.empty()) return;  // the tags that do not answer alone failed it, not the form
  // As do those answered with an error, unless the form's request timed out: a refused address
  // is answered, never left unanswered.
  if (refusedAmongAnswers && !refused.empty() && !silentCheck_) return;
  if (retrying_) {
    retrying_ = false;
    givenUp_ = true;
    againAt_ = clock_.Steady() + kManyAgainAfter;
    diag::Logf(logf_, "info",
               "{}: reads of several tags still fail ({}); reading one tag per request for "
               "another {}",
               prefix_, lastError_, base::FormatDuration(kManyAgainAfter));
    return;
  }
  if (++failures_ < kManyTries) return;
  givenUp_ = true;
  againAt_ = clock_.Steady() + kManyAgainAfter;
  diag::Logf(logf_, "warning",
             "{}: reads of several tags failed {} times in a row while single reads answered "
             "({}); reading one tag per request",
             prefix_, failures_, lastError_);
  failures_ = 0;
}

std::size_t LearntSize::Size() {
  if (learnt_ == 0 || learnt_ >= asked_) return asked_;
  if (climbing_ || clock_.Steady() >= tryAt_) return std::min(asked_, learnt_ * 2);
  return learnt_;
}

bool LearntSize::Refused(std::size_t size) {
  climbing_ = false;
  // A size tried above the one learnt is still too big: tried again after a wait that doubles,
  // up to kSizeAgainAfter, while the device keeps refusing it (its own limit).
  capped_ = learnt_ != 0 && size > learnt_;
  if (capped_) {
    tryAt_ = clock_.Steady() + retryWait_;
    retryWait_ = std::min<base::Duration>(retryWait_ * 2, kSizeAgainAfter);
    return false;
  }
  const std::size_t fits = std::max<std::size_t>(1, size / 2);
  if (learnt_ != 0 && learnt_ <= fits) {
    tryAt_ = clock_.Steady() + kSizeAgainAfter;
    return false;
  }
  learnt_ = fits;
  // The size just refused is not asked again at once: its double is tried after the first wait.
  capped_ = true;
  retryWait_ = kSizeRetryFirst;
  tryAt_ = clock_.Steady() + retryWait_;
  retryWait_ = std::min<base::Duration>(retryWait_ * 2, kSizeAgainAfter);
  return true;
}

void LearntSize::Answered(std::size_t size) {
  if (learnt_ == 0) return;
  // A size that answers is the size from now on; while the device takes each size asked, the
  // next request tries double (a refusal may have been passing), unless double was refused.
  if (size > learnt_) {
    learnt_ = size >= asked_ ? 0 : size;
    retryWait_ = kSizeRetryFirst;
  }
  if (size >= learnt_) climbing_ = !capped_ || clock_.Steady() >= tryAt_;
}

}  // namespace tarveloquin::sources
