// The objects the engine offers particular drivers, filed by their type: the Modbus bus manager,
// the local API's hand-over point, the sequence nodes' interlock. A driver asks for the type it
// knows and gets that object or nothing; no driver looks an object up by a name or casts it.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>

namespace tarveloquin::sources {

// Filled by the engine before a build and only read afterwards (the factories run on the engine's
// task); copies share the objects.
class Services {
 public:
  // Files `object` under T, in place of what was filed there; a null object removes it.
  template <typename T>
  void Put(std::shared_ptr<T> object) {
    if (object) {
      byType_.insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(object));
    } else {
      byType_.erase(std::type_index(typeid(T)));
    }
  }
  // Files an object that its owner keeps alive for as long as the drivers run.
  template <typename T>
  void Put(T* object) {
    Put(std::shared_ptr<T>(std::shared_ptr<T>(), object));
  }

  // The object filed under T, or nullptr. Holding the result keeps an owned object alive.
  template <typename T>
  std::shared_ptr<T> Get() const {
    auto it = byType_.find(std::type_index(typeid(T)));
    if (it == byType_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> byType_;
};

}  // namespace tarveloquin::sources
