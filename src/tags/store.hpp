// The live tag value store: the current value of every tag of the running project, and the
// listeners that see every stored value.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/listeners.hpp"
#include "base/prefetch.hpp"
#include "tags/value.hpp"

namespace tarveloquin::tags {

// Called with every stored value, on the task that stored it, after the store's lock is released.
// Updates from different tasks call listeners concurrently, so a listener must be safe for
// concurrent calls. A listener may call back into the store (Get, Update, SetQuality). The value
// is valid for the duration of the call.
using Listener = std::function<void(const Value&)>;

// Removes one listener; calling it again, from inside a listener, or after the store is gone does
// nothing more. The listener is destroyed outside the store's locks. An update
// that had already started on another task may still call the listener once after the remover
// returned, so a listener keeps what it uses alive itself (share it rather than point at a
// caller's stack).
using Remover = base::Remover;

// The store. Every operation may be called from any task at once; none fails.
//
// Each tag's value is kept in place in its slot, without its identifier (the slot's key) and with
// up to four raw words inline, so storing a value allocates nothing in the usual case (a number or
// short reading with no error text); listeners see the value as it was handed to Update.
class Store {
  class Slot;

 public:
  // Where one tag's value is kept, remembered by its first update through it: later updates through
  // the same place find the tag without looking it up by name and without the table's lock. A place
  // is for one tag only, and good until Retain drops that tag: its owner updates through it neither
  // while nor after such a Retain runs (the engine makes new places for each run and calls Retain
  // only between runs). Updates through one place may come from several tasks at once.
  class Place {
   public:
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Asks the processor to fetch the tag's stored value ahead of an update or a read through
    // this place: a caller walking many tags calls it a few tags ahead, so their slots, scattered
    // over the table, are read in parallel rather than one miss after another. Nothing while the
    // place has not found its tag.
    void Prefetch() const {
      if (const Slot* slot = slot_.load(std::memory_order_relaxed); slot != nullptr) {
        base::PrefetchObject(slot);
      }
    }
    // The same for UsableSince alone: only the line of the slot that holds the usable time.
    void PrefetchUsableTime() const {
      if (const Slot* slot = slot_.load(std::memory_order_relaxed); slot != nullptr) {
        __builtin_prefetch(slot->UsableAtAddress());
      }
    }

   private:
    friend class Store;
    std::atomic<Slot*> slot_{nullptr};
  };

  // `clock` stamps gateway times; it must outlive the store.
  explicit Store(const base::Clock& clock = base::SystemClock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Stores `v` under its tagId, replacing the previous value, and calls every listener with it.
  // A zero gateway time is set to the current time; a value that carries one keeps it.
  void Update(Value v);
  // The same through the tag's place (see Place); `v.tagId` names the place's tag. `v` is
  // copied, never moved from: a caller may reuse it and its buffers. The first form sets a zero
  // gateway time on `v` itself.
  void Update(Value& v, Place& place);
  void Update(const Value& v, Place& place);

  // Changes the quality and error text of a tag, keeping its value, raw words, source time and
  // response time, and stamping the gateway time; creates the tag's value when it has none. Does
  // nothing (no listener, same gateway time) when both are already as given. The check and the
  // store are one step, so a value stored meanwhile by a driver is never overwritten.
  void SetQuality(std::string_view tagId, const Quality& quality, std::string_view error);

  // The current value of a tag, or nothing.
  std::optional<Value> Get(std::string_view tagId) const;
  // The same as a shared copy, or null.
  std::shared_ptr<const Value> Shared(std::string_view tagId) const;
  // The same through the tag's place (see Place), which remembers the tag once it has a value.
  std::shared_ptr<const Value> Shared(std::string_view tagId, Place& place) const;
  // The gateway time of the tag's value when its quality is usable (GOOD or UNCERTAIN), else
  // none, found by name without copying the value.
  std::optional<base::Time> UsableSince(std::string_view tagId) const;
  // The gateway time of the tag's value when its quality is usable (GOOD or UNCERTAIN), else
  // none: what the stale watchdog asks of every watched tag each second, read through the place
  // without copying the value or taking a lock once the place knows the tag. The time is held to
  // the years 1678 to 2262.
  std::optional<base::Time> UsableSince(std::string_view tagId, Place& place) const;
  // The same where the identifier is dear to read (a caller walking many tags): `tagIdOf()` gives
  // it, and is called only while the place has not yet found its tag.
  template <typename TagIdOf>
  std::optional<base::Time> UsableSinceAt(Place& place, TagIdOf tagIdOf) const {
    const Slot* slot = place.slot_.load(std::memory_order_acquire);
    if (slot == nullptr) return UsableSince(tagIdOf(), place);
    const std::int64_t at = slot->UsableAt();
    if (at == kNotUsable) return std::nullopt;
    return base::Time::FromUnixNano(at);
  }

  // A copy of every stored value, in no fixed order.
  std::vector<Value> Snapshot() const;

  // Registers a listener; it first sees the next update that starts after this returns.
  Remover Subscribe(Listener listener);

  // Deletes every value whose identifier is not in `keep` with true. Calls no listener.
  void Retain(const std::unordered_map<std::string, bool>& keep);

  // Number of stored values.
  std::size_t Size() const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // What a slot keeps of a value: all of it but the identifier, which is the slot's key. Up to
  // four raw words are held inline; longer lists and the error text are shared apart, so a copy
  // made under the slot's lock allocates only for a text reading.
  class Kept {
   public:
    Kept() = default;
    explicit Kept(const Value& v);
    // The value again, under `tagId`.
    Value ToValue(std::string_view tagId) const;
    bool SameQuality(const Quality& quality, std::string_view error) const;
    void SetQuality(const Quality& quality, std::string_view error, base::Time at);
    // The gateway time in Unix nanoseconds when the quality is usable, else kNotUsable.
    std::int64_t UsableAt() const;
    // True when the value holds nothing apart: null, a boolean or a number, no error text and at
    // most kInlineWords raw words. Such a value replaces such a kept value in place (Assign).
    static bool Flat(const Value& v);
    bool Flat() const;
    // Takes `v`, a Flat value, in place of a Flat kept value; the replaced quality goes to
    // `previous` (it may be the last holder of a word of its own).
    void Assign(const Value& v, Quality& previous);

   private:
    static constexpr std::size_t kInlineWords = 4;
    AnyValue value_;
    Quality quality_;
    // The error text and a raw list of more than kInlineWords words; null when there is neither.
    struct Rest {
      std::string error;
      std::vector<std::uint16_t> raw;  // empty: the words are inline
    };
    std::shared_ptr<const Rest> rest_;
    base::Time sourceTimestamp_;
    base::Time gatewayTimestamp_;
    double responseMs_ = 0;
    std::uint32_t tagIndex_ = 0;
    std::uint16_t rawCount_ = 0;  // words in raw_ when rest_ holds none
    std::array<std::uint16_t, kInlineWords> raw_{};
  };
  // A tag's slot: its value is replaced under a lock of its own (one of the process's slot
  // stripes, chosen by the slot's address, so a slot carries no mutex), so an update of a known
  // tag needs only the table's read lock. Nothing is called while that lock is held, and nothing is
  // allocated but the copies read out (Load, and the value a quality change hands to listeners);
  // the value a slot gives back is released by the caller, after it.
  class Slot {
   public:
    explicit Slot(Kept kept) : usableAt_(kept.UsableAt()), kept_(std::move(kept)) {}
    Kept Load() const {
      std::lock_guard lock(Mutex());
      return kept_;
    }
    // Stores `kept` and gives back the value it replaced.
    Kept Exchange(Kept kept) {
      std::lock_guard lock(Mutex());
      usableAt_.store(kept.UsableAt(), std::memory_order_relaxed);
      std::swap(kept_, kept);
      return kept;
    }
    // Stores a Flat `v` over a Flat kept value in place, without making and releasing a Kept:
    // the usual reading of a number. False, with nothing done, when either is not Flat. The
    // replaced quality goes to `previous`, released by the caller after the lock.
    bool AssignFlat(const Value& v, Quality& previous) {
      std::lock_guard lock(Mutex());
      if (!kept_.Flat()) return false;
      kept_.Assign(v, previous);
      usableAt_.store(kept_.UsableAt(), std::memory_order_relaxed);
      return true;
    }
    // Changes the quality in one step under the slot's lock: nothing (false) when it is already
    // as given; else the new value, under `tagId`, goes to `changed` and the replaced one to
    // `previous`.
    bool SetQuality(std::string_view tagId, const Quality& quality, std::string_view error,
                    base::Time at, Value& changed, Kept& previous) {
      std::lock_guard lock(Mutex());
      if (kept_.SameQuality(quality, error)) return false;
      Kept next = kept_;
      next.SetQuality(quality, error, at);
      changed = next.ToValue(tagId);
      usableAt_.store(next.UsableAt(), std::memory_order_relaxed);
      std::swap(kept_, next);
      previous = std::move(next);
      return true;
    }
    // The value's gateway time in Unix nanoseconds when its quality is usable, else kNotUsable;
    // read without the lock.
    std::int64_t UsableAt() const { return usableAt_.load(std::memory_order_relaxed); }
    const void* UsableAtAddress() const { return &usableAt_; }

   private:
    std::mutex& Mutex() const { return StripeOf(this); }
    std::atomic<std::int64_t> usableAt_;
    Kept kept_;  // guarded by Mutex()
  };
  // The lock of a slot: one of 64 stripes shared by every store, chosen by the slot's address, and
  // taken last, with nothing else taken inside.
  static std::mutex& StripeOf(const Slot* slot);
  static constexpr std::int64_t kNotUsable = std::numeric_limits<std::int64_t>::min();
  using Listeners = base::Listeners<const Value&>;

  // Stores `kept` under `tagId` and returns the listeners to call and the tag's slot; the caller
  // holds the write lock.
  Listeners::Snapshot StoreLocked(std::string_view tagId, Kept kept, Kept& previous,
                                  Slot** slot = nullptr);
  // The slot of a tag through its place, found by name the first time; null while it has none.
  Slot* SlotOf(std::string_view tagId, Place& place) const;
  // Stores `kept` by its tag's identifier and returns the tag's slot.
  Slot* StoreByName(std::string_view tagId, Kept kept, Kept& previous,
                    Listeners::Snapshot& listeners);
  // Update through a place of a value that carries its gateway time.
  void UpdateStamped(const Value& v, Place& place);

  // Set at construction.
  const base::Clock& clock_;

  // The table's shape (which tags have a slot) changes under the write lock; a slot's record is
  // replaced under the read lock (Update) or the write lock (SetQuality, which must not lose a
  // value stored meanwhile).
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Slot, StringHash, std::equal_to<>> values_;
  Listeners listeners_;  // has a lock of its own, taken after mu_ when both are held
};

}  // namespace tarveloquin::tags
