// A list of a project document that remembers whether it was absent or empty.
//
// Lists that the document always writes are written as null when absent and as [] when present
// but empty; readers and normalisation tell the two apart. A default-constructed List is absent;
// any list that holds entries is present. Note that `list = {}` makes it absent again; use
// List<T>::Empty() or MakePresent() for [].
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

namespace tarveloquin::project {

template <typename T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items), null_(false) {}
  explicit List(std::vector<T> items) : std::vector<T>(std::move(items)), null_(false) {}

  // An empty, present list (written as []).
  static List Empty() {
    List l;
    l.null_ = false;
    return l;
  }

  // True when the list is absent: it holds nothing and was never made present.
  bool IsNull() const { return null_ && this->empty(); }
  // Makes an empty list present (written as []) or turns it back into an absent one.
  void SetNull(bool null) { null_ = null; }
  // Makes the list present without changing its entries.
  void MakePresent() { null_ = false; }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNull() == b.IsNull() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool null_ = true;
};

}  // namespace tarveloquin::project
