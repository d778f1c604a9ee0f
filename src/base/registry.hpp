// A strict table of named entries filled from static initialisers at start-up: the drivers,
// destinations and protocol descriptions register themselves from their own folders, so no central
// list names them.
//
// Strict means a name is taken once: a second registration of a name is refused, because two
// folders claiming one protocol is a build mistake that must not be settled silently by link
// order. Names come back sorted. Tests put a different entry in place for their own lifetime with
// Replace(), which puts the old one back (or removes the name) when the returned guard ends.
//
// Keep a registry as a function-local static (see the packages' own registries): static
// initialisers of other files may run before a namespace-scope object is built.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::base {

template <typename T>
class Registry {
 public:
  // `what` names an entry in messages: "protocol", "destination type".
  explicit Registry(std::string what) : what_(std::move(what)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `value` under `name`; refuses an empty name and a name that is already taken.
  Status Add(const std::string& name, T value) {
    if (name.empty()) return Fail(Errorf("a {} needs a name to be registered", what_));
    std::unique_lock lock(mu_);
    auto [it, inserted] = entries_.try_emplace(name, std::move(value));
    if (!inserted) return Fail(Errorf("{} \"{}\" is registered twice", what_, name));
    return {};
  }

  std::optional<T> Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(std::string_view name) const {
    std::shared_lock lock(mu_);
    return entries_.find(name) != entries_.end();
  }

  // Changes the entry under `name` in place; refuses a name that is not registered.
  template <typename Fn>
  Status Modify(std::string_view name, Fn&& change) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return Fail(Errorf("{} \"{}\" is not registered", what_, name));
    change(it->second);
    return {};
  }

  // Every name, in ascending byte order.
  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, value] : entries_) out.push_back(name);
    return out;
  }

  // A copy of every entry, in ascending byte order of the names.
  std::vector<std::pair<std::string, T>> Entries() const {
    std::shared_lock lock(mu_);
    return {entries_.begin(), entries_.end()};
  }

  // Puts `value` under `name` until the guard ends, then restores what was there before. For
  // tests; guards of one name end in the reverse order they were made.
  class Replacement {
   public:
    Replacement(Replacement&& o) noexcept
        : registry_(std::exchange(o.registry_, nullptr)),
          name_(std::move(o.name_)),
          previous_(std::move(o.previous_)) {}
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    Replacement& operator=(Replacement&&) = delete;
    ~Replacement() {
      if (registry_ != nullptr) registry_->Restore(name_, std::move(previous_));
    }

   private:
    friend class Registry;
    Replacement(Registry* r, std::string name, std::optional<T> previous)
        : registry_(r), name_(std::move(name)), previous_(std::move(previous)) {}
    Registry* registry_;
    std::string name_;
    std::optional<T> previous_;
  };

  // Takes `name` out until the guard ends, then puts back what was there. For tests.
  [[nodiscard]] Replacement Hide(std::string name) {
    std::unique_lock lock(mu_);
    std::optional<T> previous;
    if (auto it = entries_.find(name); it != entries_.end()) {
      previous = std::move(it->second);
      entries_.erase(it);
    }
    return Replacement(this, std::move(name), std::move(previous));
  }

  [[nodiscard]] Replacement Replace(std::string name, T value) {
    std::unique_lock lock(mu_);
    std::optional<T> previous;
    if (auto it = entries_.find(name); it != entries_.end()) {
      previous = std::move(it->second);
      it->second = std::move(value);
    } else {
      entries_.emplace(name, std::move(value));
    }
    return Replacement(this, std::move(name), std::move(previous));
  }

 private:
  void Restore(const std::string& name, std::optional<T> previous) {
    std::unique_lock lock(mu_);
    if (previous) {
      entries_.insert_or_assign(name, std::move(*previous));
    } else {
      entries_.erase(name);
    }
  }

  const std::string what_;
  mutable std::shared_mutex mu_;
  std::map<std::string, T, std::less<>> entries_;  // guarded by mu_
};

// For static initialisers: a refused registration stops the program before its entry runs, with
// the reason on standard error. Returns true so it can initialise a namespace-scope constant:
//   const bool kRegistered = base::MustRegister(adapter::RegisterSource(Describe()));
inline bool MustRegister(const Status& registered) {
  if (registered) return true;
  std::fprintf(stderr, "start-up: %s\n", registered.error().Message().c_str());
  std::abort();
}

}  // namespace tarveloquin::base
