// An index from texts to places in a list the caller keeps (tags by their identifiers, say) that
// holds no text of its own: `KeyOf` gives the text at a place, and the index keeps only places
// and hashes, 8 bytes a slot, at most four fifths full. A map of views costs a node of 40 bytes
// and a bucket per entry instead. Not locked: callers guard it as they would a map.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarveloquin::base {

// `KeyOf` answers the text at a place: `std::string_view key(std::uint32_t place) const`. The
// text at an indexed place must not change while the place is in the index. `Hasher` hashes a
// text (tests give one that makes texts collide).
template <class KeyOf, class Hasher = std::hash<std::string_view>>
class TextIndex {
 public:
  using Place = std::uint32_t;

  explicit TextIndex(KeyOf key = KeyOf()) : key_(std::move(key)) {}

  // Room for `n` entries without growing.
  void Reserve(std::size_t n) {
    std::size_t room = 8;
    while (room * 4 < n * 5) room *= 2;
    if (room > slots_.size()) Rehash(room);
  }

  // Enters `place` under its text. When the text is there already the first place stays and
  // the answer is false.
  bool Insert(Place place) { return Enter(place, false); }
  // The same, but the later place wins.
  void Assign(Place place) { Enter(place, true); }

  std::optional<Place> Find(std::string_view text) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t h = Hash(text);
    for (std::size_t i = h & Mask();; i = (i + 1) & Mask()) {
      const Slot& s = slots_[i];
      if (s.place == 0) return std::nullopt;
      if (s.hash == h && key_(s.place - 1) == text) return s.place - 1;
    }
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Slot {
    Place place = 0;  // the place plus one; 0: empty
    std::uint32_t hash = 0;
  };

  static std::uint32_t Hash(std::string_view text) {
    const std::uint64_t h = Hasher{}(text);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  std::size_t Mask() const { return slots_.size() - 1; }

  bool Enter(Place place, bool replace) {
    if ((count_ + 1) * 5 > slots_.size() * 4) Rehash(std::max<std::size_t>(8, slots_.size() * 2));
    const std::string_view text = key_(place);
    const std::uint32_t h = Hash(text);
    for (std::size_t i = h & Mask();; i = (i + 1) & Mask()) {
      Slot& s = slots_[i];
      if (s.place == 0) {
        s = Slot{place + 1, h};
        ++count_;
        return true;
      }
      if (s.hash == h && key_(s.place - 1) == text) {
        if (replace) s.place = place + 1;
        return false;
      }
    }
  }

  void Rehash(std::size_t room) {
    std::vector<Slot> old(room);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.place == 0) continue;
      std::size_t i = s.hash & Mask();
      while (slots_[i].place != 0) i = (i + 1) & Mask();
      slots_[i] = s;
    }
  }

  KeyOf key_;
  std::vector<Slot> slots_;  // a power of two long, or empty
  std::size_t count_ = 0;
};

}  // namespace tarveloquin::base
