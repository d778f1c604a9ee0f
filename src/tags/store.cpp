#include "tags/store.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarveloquin::tags {

namespace {

struct alignas(64) SlotStripe {  // one cache line each
  std::mutex mu;
};
std::array<SlotStripe, 64> slotStripes;

}  // namespace

std::mutex& Store::StripeOf(const Slot* slot) {
  const std::uint64_t mixed =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(slot)) * 0x9E3779B97F4A7C15ULL;
  return slotStripes[mixed >> 58].mu;  // the top 6 bits: 0..63
}

Store::Store(const base::Clock& clock) : clock_(clock) {}

Store::~Store() = default;

Store::Kept::Kept(const Value& v)
    : value_(v.value),
      quality_(v.quality),
      sourceTimestamp_(v.sourceTimestamp),
      gatewayTimestamp_(v.gatewayTimestamp),
      responseMs_(v.responseMs),
      tagIndex_(v.tagIndex) {
  const bool longRaw = v.raw.size() > kInlineWords;
  if (!v.error.empty() || longRaw) {
    rest_ = std::make_shared<const Rest>(
        Rest{.error = v.error, .raw = longRaw ? v.raw : std::vector<std::uint16_t>()});
  }
  if (!longRaw) {
    std::copy(v.raw.begin(), v.raw.end(), raw_.begin());
    rawCount_ = static_cast<std::uint16_t>(v.raw.size());
  }
}

Value Store::Kept::ToValue(std::string_view tagId) const {
  Value v;
  v.tagId = tagId;
  v.value = value_;
  if (rest_ != nullptr && !rest_->raw.empty()) {
    v.raw = rest_->raw;
  } else {
    v.raw.assign(raw_.begin(), raw_.begin() + rawCount_);
  }
  v.quality = quality_;
  if (rest_ != nullptr) v.error = rest_->error;
  v.sourceTimestamp = sourceTimestamp_;
  v.gatewayTimestamp = gatewayTimestamp_;
  v.responseMs = responseMs_;
  v.tagIndex = tagIndex_;
  return v;
}

bool Store::Kept::SameQuality(const Quality& quality, std::string_view error) const {
  return quality_ == quality && (rest_ != nullptr ? std::string_view(rest_->error) : "") == error;
}

void Store::Kept::SetQuality(const Quality& quality, std::string_view error, base::Time at) {
  quality_ = quality;
  std::vector<std::uint16_t> raw = rest_ != nullptr ? rest_->raw : std::vector<std::uint16_t>();
  if (error.empty() && raw.empty()) {
    rest_ = nullptr;
  } else {
    rest_ = std::make_shared<const Rest>(Rest{.error = std::string(error), .raw = std::move(raw)});
  }
  gatewayTimestamp_ = at;
}

std::int64_t Store::Kept::UsableAt() const {
  return quality_.Usable() ? gatewayTimestamp_.UnixNano() : kNotUsable;
}

namespace {

bool FlatKind(AnyValue::Kind kind) {
  return kind != AnyValue::Kind::kText && kind != AnyValue::Kind::kList &&
         kind != AnyValue::Kind::kObject;
}

}  // namespace

bool Store::Kept::Flat(const Value& v) {
  return FlatKind(v.value.GetKind()) && v.error.empty() && v.raw.size() <= kInlineWords;
}

bool Store::Kept::Flat() const { return FlatKind(value_.GetKind()) && rest_ == nullptr; }

void Store::Kept::Assign(const Value& v, Quality& previous) {
  value_ = v.value;  // a scalar over a scalar: nothing allocated or released
  previous = std::exchange(quality_, v.quality);
  sourceTimestamp_ = v.sourceTimestamp;
  gatewayTimestamp_ = v.gatewayTimestamp;
  responseMs_ = v.responseMs;
  tagIndex_ = v.tagIndex;
  std::copy(v.raw.begin(), v.raw.end(), raw_.begin());
  rawCount_ = static_cast<std::uint16_t>(v.raw.size());
}

Store::Listeners::Snapshot Store::StoreLocked(std::string_view tagId, Kept kept, Kept& previous,
                                              Slot** slot) {
  auto it = values_.find(tagId);
  if (it == values_.end()) {
    it = values_.try_emplace(std::string(tagId), std::move(kept)).first;
  } else {
    previous = it->second.Exchange(std::move(kept));
  }
  if (slot != nullptr) *slot = &it->second;
  return listeners_.Current();
}

Store::Slot* Store::StoreByName(std::string_view tagId, Kept kept, Kept& previous,
                                Listeners::Snapshot& listeners) {
  {
    // A known tag: its slot is swapped under the read lock, so drivers storing values at the same
    // time do not wait for each other.
    std::shared_lock lock(mu_);
    auto it = values_.find(tagId);
    if (it != values_.end()) {
      previous = it->second.Exchange(std::move(kept));
      listeners = listeners_.Current();
      return &it->second;
    }
  }
  Slot* slot = nullptr;
  std::unique_lock lock(mu_);
  listeners = StoreLocked(tagId, std::move(kept), previous, &slot);
  return slot;
}

void Store::Update(Value v) {
  if (v.gatewayTimestamp.IsZero()) v.gatewayTimestamp = clock_.Now();
  Kept previous;  // released after the lock, with whatever it holds
  Listeners::Snapshot listeners;
  StoreByName(v.tagId, Kept(v), previous, listeners);
  listeners.Notify(v);
}

void Store::Update(Value& v, Place& place) {
  if (v.gatewayTimestamp.IsZero()) v.gatewayTimestamp = clock_.Now();
  UpdateStamped(v, place);
}

void Store::Update(const Value& v, Place& place) {
  if (v.gatewayTimestamp.IsZero()) {
    Value stamped = v;
    stamped.gatewayTimestamp = clock_.Now();
    UpdateStamped(stamped, place);
    return;
  }
  UpdateStamped(v, place);
}

void Store::UpdateStamped(const Value& v, Place& place) {
  Kept previous;
  Listeners::Snapshot listeners;
  Quality replaced;  // released after the lock, like `previous`
  if (Slot* slot = place.slot_.load(std::memory_order_acquire); slot != nullptr) {
    // Slots are nodes of the table: they stay where they are until Retain erases them.
    if (!Kept::Flat(v) || !slot->AssignFlat(v, replaced)) previous = slot->Exchange(Kept(v));
    listeners = listeners_.Current();
  } else {
    place.slot_.store(StoreByName(v.tagId, Kept(v), previous, listeners),
                      std::memory_order_release);
  }
  listeners.Notify(v);
}

void Store::SetQuality(std::string_view tagId, const Quality& quality, std::string_view error) {
  base::Time now = clock_.Now();
  Value changed;
  Kept previous;
  Listeners::Snapshot listeners;
  {
    std::unique_lock lock(mu_);
    auto it = values_.find(tagId);
    if (it == values_.end()) {
      // An empty value already has that quality and error text.
      if (quality.Empty() && error.empty()) return;
      changed = Value{.tagId = std::string(tagId),
                      .quality = quality,
                      .error = std::string(error),
                      .gatewayTimestamp = now};
      listeners = StoreLocked(tagId, Kept(changed), previous);
    } else {
      // Read and replaced in one step under the slot's own lock: an update through a place takes
      // no table lock, and would otherwise be overwritten by the older value it replaced.
      if (!it->second.SetQuality(tagId, quality, error, now, changed, previous)) return;
      listeners = listeners_.Current();
    }
  }
  listeners.Notify(changed);
}

std::optional<Value> Store::Get(std::string_view tagId) const {
  Kept kept;
  {
    std::shared_lock lock(mu_);
    auto it = values_.find(tagId);
    if (it == values_.end()) return std::nullopt;
    kept = it->second.Load();
  }
  return kept.ToValue(tagId);
}

std::shared_ptr<const Value> Store::Shared(std::string_view tagId) const {
  auto v = Get(tagId);
  return v ? std::make_shared<const Value>(std::move(*v)) : nullptr;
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
  return slot == nullptr ? nullptr : std::make_shared<const Value>(slot->Load().ToValue(tagId));
}

namespace {

std::optional<base::Time> UsableTime(std::int64_t at, std::int64_t notUsable) {
  if (at == notUsable) return std::nullopt;
  return base::Time::FromUnixNano(at);
}

}  // namespace

std::optional<base::Time> Store::UsableSince(std::string_view tagId, Place& place) const {
  const Slot* slot = SlotOf(tagId, place);
  if (slot == nullptr) return std::nullopt;
  return UsableTime(slot->UsableAt(), kNotUsable);
}

std::optional<base::Time> Store::UsableSince(std::string_view tagId) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(tagId);
  if (it == values_.end()) return std::nullopt;
  return UsableTime(it->second.UsableAt(), kNotUsable);
}

std::vector<Value> Store::Snapshot() const {
  std::vector<std::pair<std::string, Kept>> kept;
  {
    std::shared_lock lock(mu_);
    kept.reserve(values_.size());
    for (const auto& [id, slot] : values_) kept.emplace_back(id, slot.Load());
  }
  std::vector<Value> out;
  out.reserve(kept.size());
  for (const auto& [id, k] : kept) out.push_back(k.ToValue(id));
  return out;
}

Remover Store::Subscribe(Listener listener) { return listeners_.Add(std::move(listener)); }

void Store::Retain(const std::unordered_map<std::string, bool>& keep) {
  std::unique_lock lock(mu_);
  for (auto it = values_.begin(); it != values_.end();) {
    auto k = keep.find(it->first);
    if (k != keep.end() && k->second) {
      ++it;
    } else {
      it = values_.erase(it);
    }
  }
}

std::size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return values_.size();
}

}  // namespace tarveloquin::tags
