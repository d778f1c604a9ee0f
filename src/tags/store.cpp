#include "tags/store.hpp"

#include <mutex>
#include <utility>

namespace tarveloquin::tags {

Store::Store(const base::Clock& clock) : clock_(clock), core_(std::make_shared<Core>()) {}

Store::~Store() = default;

Store::ListenerList Store::StoreLocked(Core& core, Record record, Record& previous) {
  auto it = core.values.find(record->tagId);
  if (it == core.values.end()) {
    const std::string& id = record->tagId;
    core.values.emplace(id, std::move(record));
  } else {
    previous = std::exchange(it->second, std::move(record));
  }
  return core.listeners;
}

void Store::Notify(const ListenerList& listeners, const Value& v) {
  if (!listeners) return;
  for (const Entry& entry : *listeners) (*entry.fn)(v);
}

void Store::Update(Value v) {
  if (v.gatewayTimestamp.IsZero()) v.gatewayTimestamp = clock_.Now();
  Record record = std::make_shared<const Value>(std::move(v));
  Record previous;  // released after the lock, with whatever it holds
  ListenerList listeners;
  {
    std::unique_lock lock(core_->mu);
    // The table gets its own reference: another update may replace it before the listeners ran.
    listeners = StoreLocked(*core_, record, previous);
  }
  Notify(listeners, *record);
}

void Store::SetQuality(std::string_view tagId, const Quality& quality, std::string_view error) {
  base::Time now = clock_.Now();
  Record record;
  Record previous;
  ListenerList listeners;
  {
    std::unique_lock lock(core_->mu);
    auto it = core_->values.find(tagId);
    const Value* current = it == core_->values.end() ? nullptr : it->second.get();
    if (current != nullptr) {
      if (current->quality == quality && current->error == error) return;
    } else if (quality.Empty() && error.empty()) {
      return;  // an empty value already has that quality and error text
    }
    Value next = current != nullptr ? *current : Value{.tagId = std::string(tagId)};
    next.quality = quality;
    next.error = error;
    next.gatewayTimestamp = now;
    record = std::make_shared<const Value>(std::move(next));
    listeners = StoreLocked(*core_, record, previous);
  }
  Notify(listeners, *record);
}

std::optional<Value> Store::Get(std::string_view tagId) const {
  Record record;
  {
    std::shared_lock lock(core_->mu);
    auto it = core_->values.find(tagId);
    if (it == core_->values.end()) return std::nullopt;
    record = it->second;
  }
  return *record;
}

std::vector<Value> Store::Snapshot() const {
  std::vector<Record> records;
  {
    std::shared_lock lock(core_->mu);
    records.reserve(core_->values.size());
    for (const auto& [id, record] : core_->values) records.push_back(record);
  }
  std::vector<Value> out;
  out.reserve(records.size());
  for (const Record& record : records) out.push_back(*record);
  return out;
}

Remover Store::Subscribe(Listener listener) {
  auto fn = std::make_shared<const Listener>(std::move(listener));
  std::uint64_t id;
  ListenerList previous;
  {
    std::unique_lock lock(core_->mu);
    id = core_->nextID++;
    auto next = core_->listeners ? std::make_shared<std::vector<Entry>>(*core_->listeners)
                                 : std::make_shared<std::vector<Entry>>();
    next->push_back(Entry{id, std::move(fn)});
    previous = std::exchange(core_->listeners, std::move(next));
  }
  return [weak = std::weak_ptr<Core>(core_), id] {
    std::shared_ptr<Core> core = weak.lock();
    if (!core) return;
    ListenerList previous;  // the removed listener is destroyed after the lock is released
    std::unique_lock lock(core->mu);
    if (!core->listeners) return;
    auto next = std::make_shared<std::vector<Entry>>();
    next->reserve(core->listeners->size());
    for (const Entry& entry : *core->listeners) {
      if (entry.id != id) next->push_back(entry);
    }
    if (next->size() == core->listeners->size()) return;  // already removed
    previous = std::exchange(core->listeners, std::move(next));
    lock.unlock();
  };
}

void Store::Retain(const std::unordered_map<std::string, bool>& keep) {
  std::vector<Record> dropped;
  std::unique_lock lock(core_->mu);
  for (auto it = core_->values.begin(); it != core_->values.end();) {
    auto k = keep.find(it->first);
    if (k != keep.end() && k->second) {
      ++it;
    } else {
      dropped.push_back(std::move(it->second));
      it = core_->values.erase(it);
    }
  }
  lock.unlock();
}

std::size_t Store::Size() const {
  std::shared_lock lock(core_->mu);
  return core_->values.size();
}

}  // namespace tarveloquin::tags
