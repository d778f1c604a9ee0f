// What a fault means for one polled device, decided in one place: the link's back-off, the
// many-tag form, the tags read apart and the sizes learnt. The poller asks it what to do and tells
// it what happened; it does no I/O and keeps no copy of the protocol's state.
//
// The rules (docs/architecture/drivers.md, "What a fault means for a device"), each with its
// reason:
//
// 1. Back-off. A failed attempt, and a loss on a link that did not hold, wait the back-off, which
//    doubles; a link that answered twice and stayed up the reconnect interval (or the maximum
//    back-off) held: a loss reconnects at once. Why: a device that ends every link after one
//    answer is dialled a few times a minute, not at once.
// 2. Found closed. The round's first request losing a link made before the round, after it sat
//    idle the reconnect interval (or with no other tag answered on it), charges no tag and no form;
//    a many-tag read finding it so emits nothing. Why: firewalls and idle timers end quiet links.
// 3. A tag that drops the link. Lost by its own read after answers on the link: suspect, read
//    after the others; lost that way again: read apart at its own pace (its wait doubles, to
//    kApartMostIntervals reconnect intervals), logged once. After two answers of the round, or
//    on a link a many-tag read or two answers used, while it is the one tag marked, or after one
//    answer where its read timed out (the client ended the link), the link is made again at once
//    and the round goes on in step; read apart after a time-out, it waits kApartShare times it,
//    doubling to kApartMostIntervals times that. Why: the others keep their rate; a device
//    ending every link after one answer never qualifies.
// 4. Order. Suspects and tags read apart are never read first on a link that has not answered;
//    a tag whose read first on its link lost it is read after the others, on a link made at once
//    the first time where a many-tag read lost the one before after answers. Why: a loss there
//    tells nothing and would cost the others the link (or, one back-off per tag, a minute).
// 5. Marks end when the tag answers after others on its link (its fault passed) or after
//    kMarkFor; a tag read apart for time-outs is then read after the others for a round. Why: a
//    tag still silent would have the round taken for a silent device.
// 6. The many-tag form. Refused (kManyRefused): given up for good. Failed as a request: the round
//    goes on tag by tag; kManyTries such rounds in a row where most single reads answered give it
//    up for kManyAgainAfter (or until a failed attempt); a retry that fails gives it up again.
//    Lost links, answers that do not read (kUnreadAnswer) and tags that explain the failure (one
//    silent, or refused alone when the request did not time out) never count. Why: only the form's
//    own failure may cost every tag a request of its own.
// 7. Silent device: the many-tag read and the first single read, or two single reads with nothing
//    answered, or a round's only read (of a tag not marked, nothing answered since the round
//    before or every tag due), time out: the rest of the round is skipped and the device backed
//    off. Why: one time-out a round, not one per tag, and a device of one tag backed off too.
// 8. A tag silent or refused alone while most of the round answered, two rounds in a row (at once
//    after a timed-out many-tag read), is read apart; one read apart for time-outs waits at least
//    kApartShare times its time-out. Why: one bad address must not fail the others' request.
// 9. Learnt sizes (LearntSize) climb back at double with each request that answers; double
//    refused is tried again after kSizeRetryFirst, doubling to kSizeAgainAfter. Why: a passing
//    refusal costs a few rounds, a real limit one request a while.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "diag/log_fn.hpp"
#include "polling/schedule.hpp"
#include "sources/generic.hpp"

namespace tarveloquin::sources {

// How long a mark or a suspicion lasts, and how long a form given up or a size learnt stays so.
inline constexpr base::Duration kMarkFor = std::chrono::minutes(10);
inline constexpr base::Duration kManyAgainAfter = std::chrono::minutes(10);
inline constexpr base::Duration kSizeAgainAfter = std::chrono::minutes(10);
// A size learnt climbs back at double with each request that answers; double refused is tried
// again after this, the wait doubling to kSizeAgainAfter.
inline constexpr base::Duration kSizeRetryFirst = std::chrono::seconds(15);
// Rounds in a row whose many-tag read failed while single reads answered, before it is given up.
inline constexpr int kManyTries = 3;
// A tag read apart for its time-outs waits at least this many times what its last one took.
inline constexpr int kApartShare = 9;
// A tag read apart for ending the link waits at most this many reconnect intervals between its
// reads (never more than the longest back-off): once its fault passes it reads again within
// that, and meanwhile costs the device a few links a minute.
inline constexpr int kApartMostIntervals = 16;

// One device's fault state. Used by the device's rounds only (one task); not thread-safe.
class FaultPolicy {
 public:
  // `prefix` starts each log line ("s7 Press 4").
  FaultPolicy(generic::Backoff backoff, base::Clock& clock, diag::LogFn logf, std::string prefix);

  // The device's tags by index (the poller's order); clears every mark.
  void Tags(std::vector<std::string> names);
  // The many-tag read answers each item's refusal inside its answer: rule 8 does not apply.
  void RefusalsInAnswer(bool in) { refusalsInAnswer_ = in; }

  // ---- The link.
  // A connection attempt failed: answers the wait before the next one.
  base::Duration ConnectFailed();
  // A link was made.
  void Up();
  // A read on the link answered: `tag` for a read of one tag, none for each tag a many-tag
  // read answered (the request counts once for the link, each tag for the round).
  void Answered(std::optional<std::size_t> tag);
  // The link was lost: by `tag`'s own read, or (none) by a many-tag read or found closed.
  // `timedOut`: the read timed out and the client closed the link out of step, not the device.
  // Answers the wait before reconnecting; zero reconnects at once.
  base::Duration Lost(std::optional<std::size_t> tag, bool timedOut = false);
  // The round's first request, a read of `tag` alone, lost a link made before the round: true when
  // it was found closed (rule 2), no evidence against the tag.
  bool WasClosed(std::size_t tag) const;
  // The link sat idle for the reconnect interval or longer since its last answer: a many-tag
  // read, the round's first request, that loses it found it closed (rule 2).
  bool SatIdle() const;
  // The link was found closed: answers the wait before reconnecting; zero reconnects at once.
  base::Duration FoundClosed();
  // The device answered nothing this round (rule 7): the wait before its next round.
  base::Duration Silent();
  // The back-off's next wait, as Status shows it after a failure.
  base::Duration Wait() const { return wait_; }

  // ---- The round.
  // Orders a round's due tags in place, each group in the order it had: the tags read together
  // (`lead`: the many-tag read's, or read one by one first), then suspects (and tags that timed
  // out alone last round), then tags read apart whose own wait has passed (`read` ends there),
  // then tags read apart still waiting: not read this round.
  // Tags that lost a link they opened (rule 4) go just before the suspects.
  struct Order {
    std::size_t lead = 0;
    std::size_t read = 0;
  };
  Order Plan(std::vector<polling::TagIndex>& due);
  // The round starts with a many-tag read of the leading tags (when two or more lead).
  bool UseMany() const;

  // ---- The many-tag form. Answers of its tags are told by Answered(none).
  // The device answered the request (each tag with its own result).
  void ManyAnswered();
  // Refused for good; logged once.
  void ManyRefused(const std::string& error);
  // Failed as a request (a time-out, an answer that does not match): this round goes on tag by
  // tag. `timedOut` arms rule 7 for the round's first single read.
  // `spoiled`: the answer came but did not read (kUnreadAnswer): never counted against the form.
  void ManyFailed(const std::string& error, bool timedOut, bool spoiled = false);
  // Lost the link: the next round goes tag by tag, `failed` (the tags it did not answer) after
  // the others (rule 4: any of them may have ended it).
  void ManyLost(const std::string& error, const std::vector<std::size_t>& failed);
  // After a round: `alone` tags were read alone after a failed many-tag read, `good` of them
  // answered, `lost`: the round lost the link. Counts the failure against the form (rule 6).
  void RoundDone(std::size_t alone, std::size_t good, bool lost);
  // `tag`'s read alone ended (`timedOut`: it timed out; neither it nor Answered(tag) just
  // before: the device answered it with an error). True when the rest of the round is skipped
  // (rule 7): the device is then Silent.
  // `spoiled`: answered with a reply that did not read, which says nothing of the tag.
  bool SingleRead(std::size_t tag, bool timedOut, bool spoiled = false);

  // What tests and the status read.
  bool Apart(std::size_t tag) const { return tag < marks_.size() && marks_[tag].apart; }
  bool Suspect(std::size_t tag) const { return tag < marks_.size() && marks_[tag].suspect; }
  // Why a tag is read apart, as logged.
  const char* Evidence(std::size_t tag) const {
    return tag < marks_.size() ? marks_[tag].evidence : "";
  }

 private:
  struct Mark {
    bool suspect = false;       // lost an answered link once when read alone
    bool apart = false;         // read apart at its own pace
    const char* evidence = "";  // why it is apart, as logged
    int timeouts = 0;           // rounds in a row it timed out alone while others answered
    int refusals = 0;           // rounds it was answered with an error alone (rule 8)
    bool lostFirst = false;     // lost a link on which it was read first (rule 4)
    base::Instant since{};
    base::Duration wait{};  // its own wait when apart
    base::Instant nextAt{};
    base::Duration cost{};  // what its last read alone that timed out took
  };
  void Expire(std::size_t tag);
  void SetApart(std::size_t tag, const char* evidence);
  // The least wait of a tag read apart whose read timed out after `took`.
  static base::Duration ApartWait(base::Duration took);
  base::Duration BackOff();
  bool Held() const;
  base::Duration HeldNow();
  base::Duration ForOthers();
  std::string NameOf(std::size_t tag) const;

  // Set at construction.
  const generic::Backoff backoff_;
  base::Clock& clock_;
  const diag::LogFn logf_;
  const std::string prefix_;
  std::vector<std::string> names_;

  // The link.
  base::Duration wait_;
  base::Instant upAt_{};
  int answers_ = 0;            // requests answered on the link up now
  int answersAtRound_ = 0;     // of which before this round
  bool linkAnswered_ = false;  // a many-tag read lost the link before, after answers on it
  bool manyOnLink_ = false;    // a many-tag read answered on it
  bool manyCounted_ = false;   // the many-tag answer being told is counted
  std::optional<std::size_t> soleAnswerer_;  // the one tag whose reads alone answered on it
  bool othersAnswered_ = false;              // reads of other tags, or many-tag reads, did too
  base::Instant answeredAt_{};               // its last answer
  bool answeredPlain_ = false;               // a read of tags not suspect nor apart answered on it
  std::vector<Mark> marks_;

  // The many-tag form.
  bool refused_ = false;
  bool givenUp_ = false;
  base::Instant againAt_{};  // when given up, tried again from then on
  bool retrying_ = false;    // the try after a give-up: one failure gives it up again
  int failures_ = 0;         // failed rounds in a row while single reads answered
  std::string lastError_;
  bool checkNext_ = false;     // the next round goes tag by tag
  bool checking_ = false;      // this round goes tag by tag after a failed many-tag read
  bool silentArmed_ = false;   // the round's first single read decides whether it is silent
  bool silentCheck_ = false;   // this round goes tag by tag after a many-tag read timed out
  bool spoiledCheck_ = false;  // the same, after a many-tag answer that did not read
  bool singleSeen_ = false;
  std::size_t readsPlanned_ = 0;  // the reads this round plans (Order::read)
  bool allDue_ = false;           // every tag of the device is due this round
  bool quietBefore_ = true;       // nothing answered since the round before began
  int roundAnswers_ = 0;
  int roundTimeouts_ = 0;
  std::vector<std::size_t> timedOutAlone_;    // this round, after a failed many-tag read
  std::vector<std::size_t> refusedAlone_;     // the same, answered with an error (rule 8)
  std::optional<std::size_t> answeredAlone_;  // the tag of the last Answered(tag)
  bool refusalsInAnswer_ = false;
  base::Instant lastEventAt_{};  // when the poller last told what a read gave: the next starts
};

// The most items a device answers in one request, learnt from its refusals, and tried again at
// double after a while. `asked` is the size the reader would use without learning.
class LearntSize {
 public:
  LearntSize(base::Clock& clock, std::size_t asked) : clock_(clock), asked_(asked) {}
  // The size to ask for now: the learnt one, or double it (at most `asked`) once
  // kSizeAgainAfter has passed since it was learnt or last tried.
  std::size_t Size();
  // A request of `size` was refused for want of room: answers true when this is news to log
  // (the size learnt went down).
  bool Refused(std::size_t size);
  // A request of `size` was answered.
  void Answered(std::size_t size);
  std::size_t Learnt() const { return learnt_; }

 private:
  base::Clock& clock_;
  const std::size_t asked_;
  std::size_t learnt_ = 0;  // 0: nothing learnt, `asked_` holds
  base::Instant tryAt_{};   // double is tried from then on
  bool climbing_ = false;   // the size in use answered: the next request tries double
  bool capped_ = false;     // double was refused: tried again from tryAt_
  base::Duration retryWait_ = kSizeRetryFirst;  // the wait after the next refusal of double
};

}  // namespace tarveloquin::sources
