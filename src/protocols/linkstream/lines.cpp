#include "protocols/linkstream/lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

namespace tarveloquin::protocols::linkstream {

std::string SettingsText(const platform::SerialSettings& s) {
  char parity = 'N';
  if (s.parity == platform::Parity::kEven) parity = 'E';
  if (s.parity == platform::Parity::kOdd) parity = 'O';
  return fmt::format("{} {}{}{}", s.baud, s.dataBits, parity, s.stopBits);
}

namespace {

bool SameSettings(const platform::SerialSettings& a, const platform::SerialSettings& b) {
  return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity &&
         a.stopBits == b.stopBits;
}

// Waits until `until` without holding anything; a stop of the context ends the wait with
// "<who>: waiting for <what>: <cause>", and a deadline of the context before `until` fails at
// once with a time-out `early`.
base::Status WaitOutside(const base::Context& ctx, base::SteadyTime until, std::string_view who,
                         std::string_view what, std::string_view early) {
  if (std::chrono::steady_clock::now() >= until) return {};
  if (ctx.Deadline() && *ctx.Deadline() < until) {
    return base::Fail(base::Error(std::string(early), &base::kTimeout));
  }
  std::mutex mu;
  std::condition_variable_any woken;  // only a stop wakes it
  std::unique_lock lock(mu);
  woken.wait_until(lock, ctx.Token(), until, [] { return false; });
  if (ctx.Done()) return base::Fail(sources::StoppedWaiting(ctx, who, what));
  return {};
}

}  // namespace

base::SteadyTime Lines::LateUntil(std::string_view port, std::optional<int> station) {
  std::lock_guard lock(mu_);
  auto it = late_.find(port);
  if (it == late_.end()) return {};
  if (!station) return it->second.all;
  auto at = it->second.of.find(*station);
  return at == it->second.of.end() ? base::SteadyTime{} : at->second;
}

bool Lines::LateAnswerDue(std::string_view port) {
  return std::chrono::steady_clock::now() < LateUntil(port, std::nullopt);
}

void Lines::NoteLate(std::string_view port, int station, base::SteadyTime until) {
  const base::SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  for (auto it = late_.begin(); it != late_.end();) {
    std::erase_if(it->second.of, [&](const auto& e) { return e.second <= now; });
    it = it->second.all <= now ? late_.erase(it) : std::next(it);
  }
  Late& late = late_[std::string(port)];
  late.of.insert_or_assign(station, until);
  late.all = std::max(late.all, until);
}

base::Status Line::Do(const base::Context& ctx, const Exchange& exchange,
                      std::optional<int> station, LineOutcome* outcome) {
  // A station that may still answer late waits before it takes the line, so the line's other
  // devices go on meanwhile.
  if (const base::SteadyTime until = lines_.LateUntil(port_, station);
      std::chrono::steady_clock::now() < until) {
    if (auto st = WaitOutside(
            ctx, until, port_, "the line",
            fmt::format("{}: the line settles until a late answer can no longer come", port_));
        !st) {
      return st;
    }
  }
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, port_, "the line"));
  if (auto st = OpenLocked(); !st) return st;
  const base::SteadyTime heldFrom = std::chrono::steady_clock::now();
  // What was read ahead belongs to an earlier exchange.
  reader_->Discard();
  LineHold hold{*stream_, *reader_};
  base::Status st = exchange(hold);
  // A device that did not answer gives the line back, so its poller backs it off like a lost
  // link and the line's other devices keep their rate.
  const bool silent = stream_->NotAnswered();
  if (silent) hold.drop = true;
  // Bytes that never made a reply (garbled, noise, another station's late reply) do not tell the
  // device is there: for the others they cost what a silence costs.
  const bool answered = stream_->Replied();
  const bool unheard = !answered && (silent || stream_->Heard()) && !ctx.Done();
  LineOutcome out{.gaveBack = hold.drop, .answered = answered};
  if (stream_->Broken()) {
    reader_.reset();
    stream_->Close();
    stream_.reset();
    if (outcome) *outcome = out;
    return st;
  }
  // A station whose late answer names it waits for that answer; the others settle the line only
  // for an answer just after the time-out.
  const base::Duration owed = stream_->Unsettled();
  const bool spoke = station && hold.lateNamed && hold.spoke;
  if (station && hold.lateNamed && owed > base::Duration::zero()) {
    lines_.NoteLate(port_, *station, std::chrono::steady_clock::now() + owed);
    stream_->Excuse(spoke ? base::Duration::zero() : QuietForOthers(settings_, owed));
  }
  // What the silence costs the device that waits longest for it: the exchange, then the settle
  // (an exchange naming no station waits for all of it; after a station spoke, none waits).
  if (unheard) {
    out.silentCost =
        (std::chrono::steady_clock::now() - heldFrom) + (spoke ? base::Duration::zero() : owed);
    out.shared = Shared();
  }
  if (outcome) *outcome = out;
  return st;
}

base::Status Line::Ensure(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, port_, "the line"));
  return OpenLocked();
}

base::Status Line::OpenLocked() {
  // The table may hold a new line of this port by now: opening here would open it twice.
  if (released_) return base::Failf("serial port {} was released", port_);
  if (stream_) return {};
  auto opened = lines_.open_(port_, settings_);
  if (!opened) return base::Fail(std::move(opened.error()));
  stream_ = std::move(*opened);
  reader_ = std::make_unique<Reader>(*stream_);
  std::lock_guard table(lines_.mu_);
  if (auto it = lines_.unsettled_.find(port_); it != lines_.unsettled_.end()) {
    stream_->Owe(it->second);
    lines_.unsettled_.erase(it);
  }
  return {};
}

bool Line::Shared() {
  std::lock_guard table(lines_.mu_);
  return users_ > 1;
}

bool Line::Open() {
  sources::ExchangeGuard lock(mu_);
  return stream_ != nullptr;
}

void Line::CloseLine() {
  sources::ExchangeGuard lock(mu_);
  released_ = true;
  reader_.reset();
  if (!stream_) return;
  // A late reply may reach the port once it opens again: the next open settles the line first.
  if (const base::Duration owed = stream_->Unsettled(); owed > base::Duration::zero()) {
    std::lock_guard table(lines_.mu_);
    lines_.unsettled_.insert_or_assign(port_, owed);
  }
  stream_->Close();
  stream_.reset();
}

base::Result<std::shared_ptr<Line>> Lines::Take(std::string_view port,
                                                const platform::SerialSettings& settings) {
  std::unique_lock lock(mu_);
  // A released line of this port keeps it open until its close ends.
  closed_.wait(lock, [&] { return !closing_.contains(port); });
  if (auto it = lines_.find(port); it != lines_.end()) {
    const std::shared_ptr<Line>& line = it->second;
    if (!SameSettings(line->settings_, settings)) {
      return base::Failf(
          "serial port {} is already in use with {}; all devices on one port must use the same "
          "line settings (this device has {})",
          port, SettingsText(line->settings_), SettingsText(settings));
    }
    ++line->users_;
    return line;
  }
  auto line = std::make_shared<Line>(std::string(port), settings, *this);
  line->users_ = 1;
  lines_.emplace(std::string(port), line);
  return line;
}

void Lines::Release(const std::shared_ptr<Line>& line) {
  if (!line) return;
  {
    std::lock_guard lock(mu_);
    auto it = lines_.find(line->port_);
    if (it == lines_.end() || it->second != line) return;
    if (--line->users_ > 0) return;
    lines_.erase(it);
    // A port no one holds forgets its silent devices: the next users start afresh.
    std::erase_if(silent_, [&](const auto& e) { return e.first.first == line->port_; });
    silentTurn_.erase(line->port_);
    ++closing_[line->port_];
  }
  // Never under the table's lock: an exchange may hold the line for long.
  line->CloseLine();
  {
    std::lock_guard lock(mu_);
    if (auto it = closing_.find(line->port_); it != closing_.end() && --it->second <= 0) {
      closing_.erase(it);
    }
  }
  closed_.notify_all();
}

base::Instant Lines::SilentUntil(std::string_view port, std::string_view who) {
  std::lock_guard lock(mu_);
  if (silent_.empty()) return {};
  auto it = silent_.find(std::pair<std::string, std::string>(port, who));
  return it == silent_.end() ? base::Instant{} : it->second.until;
}

void Lines::Note(std::string_view port, std::string_view who, const LineOutcome& outcome) {
  if (outcome.silentCost > base::Duration::zero()) {
    std::lock_guard lock(mu_);
    Silent& s = silent_[std::pair<std::string, std::string>(port, who)];
    // A device alone on its line keeps no one waiting.
    bool shared = outcome.shared;
    for (auto it = silent_.lower_bound(std::pair<std::string, std::string>(port, ""));
         !shared && it != silent_.end() && it->first.first == port; ++it) {
      shared = it->first.second != who;
    }
    if (shared) NoteSilentLocked(s, port, outcome.silentCost);
  } else if (outcome.answered) {
    NoteAnswer(port, who);
  }
}

bool Lines::HeldBack(std::string_view port, std::string_view who) {
  return clock_.Steady() < SilentUntil(port, who);
}

void Lines::NoteSilent(std::string_view port, std::string_view who, base::Duration cost) {
  std::lock_guard lock(mu_);
  NoteSilentLocked(silent_[std::pair<std::string, std::string>(port, who)], port, cost);
}

void Lines::NoteSilentLocked(Silent& s, std::string_view port, base::Duration cost) {
  if (++s.inRow < 2) return;
  // The held-back silences of a port take turns: each takes its cost and leaves the others nine
  // times it, after the turn of the one before, so two or more silent devices together still take
  // at most a tenth of the line.
  const base::Instant now = clock_.Steady();
  auto turn = silentTurn_.find(port);
  if (turn == silentTurn_.end()) turn = silentTurn_.emplace(std::string(port), now).first;
  turn->second = std::max(turn->second, now - cost) + (kSilentShare + 1) * cost;
  s.until = turn->second;
}

void Lines::NoteAnswer(std::string_view port, std::string_view who) {
  std::lock_guard lock(mu_);
  silent_[std::pair<std::string, std::string>(port, who)] = Silent{};
}

std::size_t Lines::Size() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::shared_ptr<Lines> ProcessLines() {
  static const std::shared_ptr<Lines> table = std::make_shared<Lines>();
  return table;
}

void FileLines(sources::Services& services) {
  if (!services.Get<Lines>()) services.Put(ProcessLines());
}

std::shared_ptr<Lines> LinesOf(const sources::Services& services) {
  if (auto lines = services.Get<Lines>()) return lines;
  return std::make_shared<Lines>();
}

}  // namespace tarveloquin::protocols::linkstream
