#include "tags/store.hpp"

#include <cassert>
#include <mutex>
#include <utility>

namespace tarveloquin::tags {

std::array<Store::Stripe, Store::kStripes> Store::stripes_;

Store::Store(const base::Clock& clock) : clock_(clock) {}

Store::~Store() = default;

Store::Listeners::Snapshot Store::StoreLocked(Record record, Record& previous, Slot** slot) {
  auto it = values_.find(record->tagId);
  if (it == values_.end()) {
    const std::string& id = record->tagId;
    it = values_.try_emplace(id, std::move(record)).first;
  } else {
    previous = it->second.Exchange(std::move(record));
  }
  if (slot != nullptr) *slot = &it->second;
  return listeners_.Current();
}

Store::Slot* Store::StoreByName(const Record& record, Record& previous,
                                Listeners::Snapshot& listeners) {
  {
    // A known tag: its slot is swapped under the read lock, so drivers storing values at the same
    // time do not wait for each other.
    std::shared_lock lock(mu_);
    auto it = values_.find(record->tagId);
    if (it != values_.end()) {
      // The table gets its own reference: another update may replace it before the listeners ran.
      previous = it->second.Exchange(record);
      listeners = listeners_.Current();
      return &it->second;
    }
  }
  Slot* slot = nullptr;
  std::unique_lock lock(mu_);
  listeners = StoreLocked(record, previous, &slot);
  return slot;
}

void Store::Update(Value v) {
  if (v.gatewayTimestamp.IsZero()) v.gatewayTimestamp = clock_.Now();
  Record record = std::make_shared<const Value>(std::move(v));
  Record previous;  // released after the lock, with whatever it holds
  Listeners::Snapshot listeners;
  StoreByName(record, previous, listeners);
  listeners.Notify(*record);
}

void Store::Update(Value v, Place& place) {
  if (v.gatewayTimestamp.IsZero()) v.gatewayTimestamp = clock_.Now();
  Record record = std::make_shared<const Value>(std::move(v));
  Record previous;
  Listeners::Snapshot listeners;
  if (Slot* slot = place.slot_.load(std::memory_order_acquire); slot != nullptr) {
    // Slots are nodes of the table: they stay where they are until Retain erases them.
    previous = slot->Exchange(record);
    assert(previous == nullptr || previous->tagId == record->tagId);
    listeners = listeners_.Current();
  } else {
    place.slot_.store(StoreByName(record, previous, listeners), std::memory_order_release);
  }
  listeners.Notify(*record);
}

void Store::SetQuality(std::string_view tagId, const Quality& quality, std::string_view error) {
  base::Time now = clock_.Now();
  Record record;
  Record previous;
  Listeners::Snapshot listeners;
  auto withQuality = [&](const Value* current) -> Record {
    if (current != nullptr) {
      if (current->quality == quality && current->error == error) return nullptr;
    } else if (quality.Empty() && error.empty()) {
      return nullptr;  // an empty value already has that quality and error text
    }
    Value next = current != nullptr ? *current : Value{.tagId = std::string(tagId)};
    next.quality = quality;
    next.error = error;
    next.gatewayTimestamp = now;
    return std::make_shared<const Value>(std::move(next));
  };
  {
    std::unique_lock lock(mu_);
    auto it = values_.find(tagId);
    if (it == values_.end()) {
      record = withQuality(nullptr);
      if (record == nullptr) return;
      listeners = StoreLocked(record, previous);
    } else {
      // Read and replaced in one step under the slot's own lock: an update through a place takes
      // no table lock, and would otherwise be overwritten by the older value it replaced.
      record = it->second.Modify(withQuality, previous);
      if (record == nullptr) return;
      listeners = listeners_.Current();
    }
  }
  listeners.Notify(*record);
}

std::optional<Value> Store::Get(std::string_view tagId) const {
  Record record;
  {
    std::shared_lock lock(mu_);
    auto it = values_.find(tagId);
    if (it == values_.end()) return std::nullopt;
    record = it->second.Load();
  }
  return *record;
}

std::shared_ptr<const Value> Store::Shared(std::string_view tagId) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(tagId);
  return it == values_.end() ? nullptr : it->second.Load();
}

Store::Slot* Store::SlotOf(std::string_view tagId, Place& place) const {
  if (Slot* slot = place.slot_.load(std::memory_order_acquire); slot != nullptr) return slot;
  std::shared_lock lock(mu_);
  auto it = values_.find(tagId);
  if (it == values_.end()) return nullptr;
  // The slot stays until Retain, like one found by an update: the place may keep it.
  auto* slot = const_cast<Slot*>(&it->second);
  place.slot_.store(slot, std::memory_order_release);
  return slot;
}

std::shared_ptr<const Value> Store::Shared(std::string_view tagId, Place& place) const {
  const Slot* slot = SlotOf(tagId, place);
  return slot == nullptr ? nullptr : slot->Load();
}

std::optional<base::Time> Store::UsableSince(std::string_view tagId, Place& place) const {
  const Slot* slot = SlotOf(tagId, place);
  if (slot == nullptr) return std::nullopt;
  const std::int64_t at = slot->UsableAt();
  if (at == kNotUsable) return std::nullopt;
  return base::Time::FromUnixNano(at);
}

std::vector<Value> Store::Snapshot() const {
  std::vector<Record> records;
  {
    std::shared_lock lock(mu_);
    records.reserve(values_.size());
    for (const auto& [id, slot] : values_) records.push_back(slot.Load());
  }
  std::vector<Value> out;
  out.reserve(records.size());
  for (const Record& record : records) out.push_back(*record);
  return out;
}

Remover Store::Subscribe(Listener listener) { return listeners_.Add(std::move(listener)); }

void Store::Retain(const std::unordered_map<std::string, bool>& keep) {
  std::vector<Record> dropped;
  std::unique_lock lock(mu_);
  for (auto it = values_.begin(); it != values_.end();) {
    auto k = keep.find(it->first);
    if (k != keep.end() && k->second) {
      ++it;
    } else {
      dropped.push_back(it->second.Load());
      it = values_.erase(it);
    }
  }
  lock.unlock();
}

std::size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return values_.size();
}

}  // namespace tarveloquin::tags
