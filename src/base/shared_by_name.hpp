// Objects shared by name and counted per user, as the master of a network interface is shared by
// the devices on it: Take hands out the named object with one user more (or makes it), Release
// counts one off and says when the caller must close the object, Forget drops the name at once.
// Keep one as a function-local static that is never destroyed: objects may outlive main.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace tarveloquin::base {

template <typename T>
class SharedByName {
 public:
  // The object named `name`, with one user more, unless its Failed() says it failed: such a one
  // is given to `retire` and forgotten (its holders keep it), and `make()` (a
  // Result<std::shared_ptr<T>>) makes the new one, which takes the name with one user; its error
  // comes back as it is. `retire` and `make` run under the lock and must not call back.
  template <typename Make, typename Retire>
  Result<std::shared_ptr<T>> Take(std::string_view name, Make make, Retire retire) {
    std::shared_ptr<T> retired;  // the table's reference to a failed one, dropped after the lock
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) {
      if (!it->second.object->Failed()) {
        ++it->second.users;
        return it->second.object;
      }
      retire(*it->second.object);
      retired = std::move(it->second.object);
      entries_.erase(it);
    }
    Result<std::shared_ptr<T>> made = make();
    if (!made) return made;
    entries_.emplace(std::string(name), Entry{*made, 1});
    return made;
  }

  // One user of `object` fewer. True when the caller must close it: that was its last user, or
  // `name` no longer names it (it was forgotten or replaced, or never taken).
  bool Release(std::string_view name, const T* object) {
    std::shared_ptr<T> keep;  // the table's reference, dropped after the lock
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.object.get() != object) return true;
    if (--it->second.users > 0) return false;
    keep = std::move(it->second.object);
    entries_.erase(it);
    return true;
  }

  // Forgets `name` when it still names `object`.
  void Forget(std::string_view name, const T* object) {
    std::shared_ptr<T> keep;  // the table's reference, dropped after the lock
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end() && it->second.object.get() == object) {
      keep = std::move(it->second.object);
      entries_.erase(it);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<T> object;
    int users = 0;
  };

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

}  // namespace tarveloquin::base
