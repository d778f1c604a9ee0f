// The Modbus poller's rounds under a fault: how a round is planned around the tags its device's
// fault policy reads apart, what each read tells the policy, and how a failed block or a silent
// device moves the round on.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "protocols/modbus/source.hpp"
#include "sources/generic.hpp"

namespace tarveloquin::protocols::modbus {

using sources::generic::QualityOnly;

namespace {

// A register range a block must not cover: a tag read apart, whose registers the device may
// refuse.
struct Fence {
  std::uint8_t space = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

bool Covers(const std::vector<Fence>& fences, std::uint8_t space, std::int64_t start,
            std::int64_t end) {
  return std::ranges::any_of(
      fences, [&](const Fence& f) { return f.space == space && f.start < end && start < f.end; });
}

// Exceptions that speak of the device's state, not of the registers asked for: a block
// answered so is not read tag by tag, and no tag is marked for it.
bool OfTheDevice(std::uint8_t exception) {
  return exception == 0x05 || exception == 0x06 || exception == 0x0A || exception == 0x0B;
}

// Exceptions that speak of the registers or the count asked for: a block answered so while each
// of its tags answers alone covers registers the device does not have.
bool OfTheRange(std::uint8_t exception) { return exception == 0x02 || exception == 0x03; }

// Rounds in a row a block is refused while its tags answer alone before it is split.
constexpr int kRefusedRounds = 2;

}  // namespace

void DevicePoller::PlanRound(const polling::BlockLimit& limit) {
  order_.assign(due_.begin(), due_.end());
  sources::FaultPolicy::Order order{.lead = order_.size(), .read = order_.size()};
  if (faultsSeen_) {
    order = faults_.Plan(order_);
  } else {
    std::vector<polling::TagIndex> none;
    faults_.Plan(none);  // nothing marked: the round's state starts over all the same
  }
  std::vector<polling::Item> items;
  items.reserve(order.lead);
  for (std::size_t i = 0; i < order.lead; ++i) {
    const PolledTag& tag = tags_[order_[i]];
    items.push_back(polling::Item{order_[i], spaces_[tag.space], tag.address, tag.count});
  }
  // The tags read after the others keep out of their blocks: a register the device refuses
  // would fail the block again.
  std::vector<Fence> fences;
  for (std::size_t i = order.lead; i < order_.size(); ++i) {
    const PolledTag& tag = tags_[order_[i]];
    fences.push_back(Fence{tag.space, tag.address, tag.address + tag.count});
  }
  // Blocks refused for the registers they cover and no tag has: cut around those registers (each
  // tag alone where none lie between them), until the block is tried again.
  const base::Instant now = clock_.Steady();
  for (RefusedBlock& b : refused_) {
    if (!b.split) continue;
    if (now >= b.until) {
      b.split = false;
      b.retrying = true;
      b.rounds = 0;
      diag::Logf(logf_, "info", "modbus {}: trying the block of {} {}..{} again", device_.name,
                 spaces_[b.space], b.start, b.start + b.count - 1);
      continue;
    }
    if (b.holes.empty()) fences.push_back(Fence{b.space, b.start, b.start + b.count});
    for (const auto& [start, end] : b.holes) fences.push_back(Fence{b.space, start, end});
  }
  std::vector<bool> alone;
  tagByTag_ = !faults_.UseMany();
  if (tagByTag_) alone.assign(tags_.size(), true);
  groups_.clear();
  members_.clear();
  members_.reserve(order_.size());
  auto open = [this](polling::TagIndex index) { groups_.push_back(Alone(index, false)); };
  for (const polling::Group& g : polling::Plan(items, limit, device_.maxGap, alone)) {
    if (g.items.empty()) continue;
    const std::uint8_t space = tags_[g.items.front().tag].space;
    if (fences.empty() || !Covers(fences, space, g.start, g.start + g.count)) {
      groups_.push_back(Block{.start = g.start,
                              .count = g.count,
                              .first = static_cast<std::uint32_t>(members_.size()),
                              .size = static_cast<std::uint32_t>(g.items.size()),
                              .space = space});
      for (const polling::Item& item : g.items) members_.push_back(item.tag);
      continue;
    }
    // The block is cut where it would cover a fence; its items joined in address order.
    bool first = true;
    for (const polling::Item& item : g.items) {
      if (!first) {
        Block& current = groups_.back();
        const std::int64_t end = std::max(current.start + current.count, item.address + item.count);
        if (!Covers(fences, space, current.start, end)) {
          current.count = end - current.start;
          ++current.size;
          members_.push_back(item.tag);
          continue;
        }
      }
      open(item.tag);
      first = false;
    }
  }
  // After a round with a block that timed out, the blocks start after it.
  if (resumeAt_) {
    const auto at = std::ranges::find_if(groups_, [&](const Block& b) {
      return std::ranges::find(Members(b), *resumeAt_) != Members(b).end();
    });
    std::rotate(groups_.begin(), at == groups_.end() ? groups_.begin() : at, groups_.end());
    resumeAt_.reset();
  }
  for (std::size_t i = order.lead; i < order.read; ++i) open(order_[i]);
}

DevicePoller::Block DevicePoller::Alone(polling::TagIndex index, bool checking) {
  const PolledTag& tag = tags_[index];
  Block block{.start = tag.address,
              .count = tag.count,
              .first = static_cast<std::uint32_t>(members_.size()),
              .size = 1,
              .space = tag.space,
              .checking = checking};
  members_.push_back(index);
  return block;
}

void DevicePoller::SeeFaults() {
  if (faultsSeen_) return;
  faultsSeen_ = true;
  std::vector<std::string> names;
  names.reserve(tags_.size());
  for (std::size_t i = 0; i < tags_.size(); ++i) names.emplace_back(NameOf(i));
  faults_.Tags(std::move(names));
}

bool DevicePoller::LinkLost(const Block& group, const std::string& error) {
  SeeFaults();
  roundLost_ = true;
  base::Duration wait{};
  if (group.size == 1) {
    wait = faults_.Lost(members_[group.first]);
  } else {
    // Any register of the block may have ended it: the next round reads its tags one by one,
    // and the one that ends the link is found and read apart.
    faults_.ManyLost(error, {});
    wait = faults_.Lost(std::nullopt);
  }
  if (wait <= base::Duration::zero()) {
    remade_ = true;  // the next read makes a new link at once
    return false;
  }
  stopWait_ = wait;
  stopFrom_ = next_ + 1;
  stopError_ = error;
  return true;
}

void DevicePoller::StopRound(std::size_t from) {
  // The unread tags stay due: the next round starts with them, so a tag that ends the link
  // never starves those planned after it.
  std::vector<char> unread(tags_.size(), 0);
  const base::Time now = clock_.Now();
  std::optional<polling::TagIndex> first;
  for (std::size_t g = from; g < groups_.size(); ++g) {
    for (polling::TagIndex index : Members(groups_[g])) {
      if (unread[index] != 0) continue;
      unread[index] = 1;
      if (!first && !groups_[g].checking) first = index;
      (*emit_)(QualityOnly(IdOf(index), tags::kDisconnected, stopError_, now));
    }
  }
  std::erase_if(due_, [&](polling::TagIndex index) { return unread[index] != 0; });
  if (first) resumeAt_ = first;
  next_ = groups_.size();
}

void DevicePoller::HoldRest(std::size_t from) {
  std::vector<char> held(tags_.size(), 0);
  for (std::size_t g = from; g < groups_.size(); ++g) {
    for (polling::TagIndex index : Members(groups_[g])) held[index] = 1;
  }
  std::erase_if(due_, [&](polling::TagIndex index) { return held[index] != 0; });
  next_ = groups_.size();
}

void DevicePoller::Told(const Block& group, const Error* error) {
  const bool one = group.size == 1;
  const polling::TagIndex tag = members_[group.first];
  if (group.checking) ++checked_;
  if (one && tagByTag_ && !group.checking) {
    ++alone_;
    if (error == nullptr) ++aloneGood_;
  }
  if (error == nullptr) {
    roundAnswered_ = true;
    remade_ = false;
    lastTimedOut_ = false;
    if (one) {
      faults_.Answered(tag);
      faults_.SingleRead(tag, false);
      if (group.checking) ++checkedGood_;
      if (group.checking && check_) ++check_->good;
    } else {
      faults_.ManyAnswered();
      faults_.Answered(std::nullopt);
      // The block answers: whatever was refused of it before has passed.
      if (!refused_.empty()) {
        std::erase_if(refused_, [&](const RefusedBlock& b) {
          return b.space == group.space && b.start == group.start && b.count == group.count;
        });
      }
    }
    return;
  }
  const bool timedOut = error->kind == ErrorKind::kTimeout;
  if (error->kind == ErrorKind::kException) lastTimedOut_ = false;
  if (!timedOut && (error->kind != ErrorKind::kException || OfTheDevice(error->exception))) {
    return;  // a lost link, a garbled answer or a busy device: nothing of the tags
  }
  if (timedOut) {
    if (!group.checking) lateGroup_ = next_;
    // Two time-outs in a row, this read's the round's first answer: the device answers
    // nothing, and the rest of the round is skipped. Among answers, a block whose first tag
    // read alone times out after it has its other tags skipped.
    if (std::exchange(lastTimedOut_, true)) {
      if (!roundAnswered_) {
        silent_ = true;
        silentError_ = error->msg;
        return;
      }
      if (group.checking) {
        skipBlock_ = true;
        silentError_ = error->msg;
      }
    }
  }
  // The policy learns the tags at the first failure that may mark one.
  SeeFaults();
  if (!one) {
    faults_.ManyFailed(error->msg, timedOut);
    split_ = true;
    refusedNow_ = error->kind == ErrorKind::kException && OfTheRange(error->exception);
    if (refusedNow_) refusedError_ = error->msg;
    return;
  }
  // Whether the device is silent is decided above: with several blocks a round, a time-out
  // after another block's tells of this block, not of the device.
  (void)faults_.SingleRead(tag, timedOut);
}

void DevicePoller::Advance() {
  // Met a link the device had ended: the same read again, on a new link, charged to nobody.
  if (std::exchange(again_, false)) return;
  if (stopWait_) {
    StopRound(stopFrom_);
    return;
  }
  const std::size_t at = next_;
  ++next_;
  counted_ = false;
  spent_ = 0;
  if (std::exchange(split_, false)) {
    // The block's tags, each alone, right after it: those the device has turn good this round.
    const Block block = groups_[at];
    SettleCheck();
    if (std::exchange(refusedNow_, false)) {
      // Its tags read alone next tell whether the device lacks registers between them.
      RefusalCheck check{
          .block = {.space = block.space, .start = block.start, .count = block.count},
          .size = block.size,
          .error = std::move(refusedError_)};
      std::vector<std::pair<std::int64_t, std::int64_t>> covered;
      for (polling::TagIndex index : Members(block)) {
        covered.emplace_back(tags_[index].address, tags_[index].address + tags_[index].count);
      }
      std::ranges::sort(covered);
      std::int64_t reached = block.start;
      for (const auto& [start, end] : covered) {
        if (start > reached) check.block.holes.emplace_back(reached, start);
        reached = std::max(reached, end);
      }
      if (reached < block.start + block.count) {
        check.block.holes.emplace_back(reached, block.start + block.count);
      }
      check_ = std::move(check);
    }
    std::vector<Block> alone;
    alone.reserve(block.size);
    for (std::uint32_t i = 0; i < block.size; ++i) {
      alone.push_back(Alone(members_[block.first + i], true));
    }
    groups_.insert(groups_.begin() + static_cast<std::ptrdiff_t>(next_), alone.begin(),
                   alone.end());
  }
  // The device answers nothing: one time-out this round, not one per block. A block that
  // answers nothing has its other tags skipped.
  const bool skipBlock = std::exchange(skipBlock_, false);
  const base::Time now = clock_.Now();
  for (; next_ < groups_.size() && (silent_ || (skipBlock && groups_[next_].checking)); ++next_) {
    for (polling::TagIndex index : Members(groups_[next_])) {
      (*emit_)(QualityOnly(IdOf(index), tags::kTimeout, silentError_, now));
    }
  }
  if (remade_ && next_ < groups_.size() && groups_[next_].size == 1) {
    const polling::TagIndex tag = members_[groups_[next_].first];
    if (faults_.Suspect(tag) || faults_.Apart(tag)) HoldRest(next_);
  }
}

DevicePoller::RefusedBlock* DevicePoller::FindRefused(std::uint8_t space, std::int64_t start,
                                                      std::int64_t count) {
  const auto it = std::ranges::find_if(refused_, [&](const RefusedBlock& b) {
    return b.space == space && b.start == start && b.count == count;
  });
  return it == refused_.end() ? nullptr : &*it;
}

void DevicePoller::SettleCheck() {
  if (!check_) return;
  RefusalCheck check = std::move(*check_);
  check_.reset();
  const RefusedBlock& key = check.block;
  RefusedBlock* known = FindRefused(key.space, key.start, key.count);
  if (check.good < check.size) {
    // A tag of it failed alone too: the block is not what the device refuses.
    if (known != nullptr && !known->split) {
      std::erase_if(refused_, [&](const RefusedBlock& b) { return &b == known; });
    }
    return;
  }
  if (known == nullptr) known = &refused_.emplace_back(std::move(check.block));
  const bool retrying = std::exchange(known->retrying, false);
  if (!retrying && ++known->rounds < kRefusedRounds) return;
  known->split = true;
  known->rounds = 0;
  known->until = clock_.Steady() + sources::kManyAgainAfter;
  const std::string_view space = spaces_[known->space];
  const std::int64_t last = known->start + known->count - 1;
  if (retrying) {
    diag::Logf(logf_, "info",
               "modbus {}: the block of {} {}..{} is still refused ({}); reading its tags without "
               "it for another {}",
               device_.name, space, known->start, last, check.error,
               base::FormatDuration(sources::kManyAgainAfter));
    return;
  }
  diag::Logf(logf_, "warning",
             "modbus {}: the block of {} {}..{} failed {} times in a row while each of its tags "
             "answered alone ({}); reading its tags without it",
             device_.name, space, known->start, last, kRefusedRounds, check.error);
}

void DevicePoller::ResumeAfterLate() {
  // The next round starts with the block after the last one that timed out, so that a block
  // that never answers is read after the others and the device is not taken for silent; a
  // silent device costs each of its blocks a time-out in turn.
  if (!lateGroup_) return;
  const std::size_t late = *std::exchange(lateGroup_, std::nullopt);
  auto plain = [](const Block& b) { return !b.checking; };
  auto it =
      std::find_if(groups_.begin() + static_cast<std::ptrdiff_t>(late) + 1, groups_.end(), plain);
  if (it == groups_.end()) it = std::ranges::find_if(groups_, plain);
  if (it != groups_.end() && it != groups_.begin() + static_cast<std::ptrdiff_t>(late)) {
    resumeAt_ = members_[it->first];
  }
}

}  // namespace tarveloquin::protocols::modbus
