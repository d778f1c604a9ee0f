#include "base/shared_text.hpp"

#include <mutex>
#include <ostream>
#include <unordered_set>

namespace tarveloquin::base {

namespace {

// The process's texts. An entry's count goes from one to zero only under `mu`, where `Find` also
// takes new copies, so an entry found is never one being removed.
template <typename Entry>
struct SharedTextTable {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Entry* e) const { return e->hash; }
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const Entry* a, const Entry* b) const { return a == b; }
    bool operator()(std::string_view a, const Entry* b) const { return a == b->text; }
    bool operator()(const Entry* a, std::string_view b) const { return a->text == b; }
  };

  std::mutex mu;
  std::unordered_set<Entry*, Hash, Equal> entries;
};

}  // namespace

struct SharedText::Access {
  static auto& Table() {
    // Never destroyed: texts of static objects may outlive any other static.
    static auto* table = new SharedTextTable<Entry>();
    return *table;
  }
};

const std::string& SharedText::EmptyString() {
  static const auto* empty = new std::string();
  return *empty;
}

SharedText::Entry* SharedText::Find(std::string_view text) {
  if (text.empty()) return nullptr;
  auto& table = Access::Table();
  const std::size_t hash = std::hash<std::string_view>()(text);
  std::lock_guard lock(table.mu);
  if (auto it = table.entries.find(text); it != table.entries.end()) {
    (*it)->refs.fetch_add(1, std::memory_order_relaxed);
    return *it;
  }
  auto* e = new Entry();
  e->hash = hash;
  e->text.assign(text);
  table.entries.insert(e);
  return e;
}

void SharedText::ReleaseEntry(Entry* e) {
  auto refs = e->refs.load(std::memory_order_relaxed);
  while (refs > 1) {
    if (e->refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return;
    }
  }
  // Perhaps the last copy: decide under the lock, where no copy can be taken meanwhile.
  auto& table = Access::Table();
  {
    std::lock_guard lock(table.mu);
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    table.entries.erase(e);
  }
  delete e;
}

std::size_t SharedText::Count() {
  auto& table = Access::Table();
  std::lock_guard lock(table.mu);
  return table.entries.size();
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

}  // namespace tarveloquin::base
