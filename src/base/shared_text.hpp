// Text held once for every copy with the same characters. A `SharedText` is one pointer wide:
// the empty text is a null pointer, any other text is an entry of a process-wide table that all
// equal texts share (counted; the last copy gone removes it). Meant for the fields that repeat
// across many records, such as a project's data types, units, device and group names, and for
// fields that are mostly empty.
//
// It reads like a `const std::string`: it converts to `const std::string&` and to
// `std::string_view`, compares with texts, formats and prints as its characters, and offers the
// string's reading members. Assigning a text replaces it; there is no changing it in place.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace tarveloquin::base {

// The string's own member names, so code written for a string reads it unchanged.
// NOLINTBEGIN(readability-identifier-naming)
class SharedText {
 public:
  using size_type = std::string::size_type;
  using value_type = char;
  using const_iterator = std::string::const_iterator;
  using iterator = std::string::const_iterator;
  static constexpr size_type npos = std::string::npos;

  SharedText() = default;
  SharedText(std::string_view text) : entry_(Find(text)) {}  // NOLINT(google-explicit-constructor)
  SharedText(const std::string& text)                        // NOLINT(google-explicit-constructor)
      : SharedText(std::string_view(text)) {}
  SharedText(const char* text)  // NOLINT(google-explicit-constructor)
      : SharedText(std::string_view(text)) {}
  SharedText(const SharedText& other) noexcept : entry_(other.entry_) { Acquire(entry_); }
  SharedText(SharedText&& other) noexcept : entry_(std::exchange(other.entry_, nullptr)) {}
  ~SharedText() { Release(entry_); }

  SharedText& operator=(const SharedText& other) noexcept {
    SharedText(other).swap(*this);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText(std::move(other)).swap(*this);
    return *this;
  }
  SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
  SharedText& operator=(const std::string& text) { return *this = SharedText(text); }
  SharedText& operator=(const char* text) { return *this = SharedText(text); }

  void swap(SharedText& other) noexcept { std::swap(entry_, other.entry_); }
  void clear() { *this = SharedText(); }

  const std::string& str() const { return entry_ != nullptr ? entry_->text : EmptyString(); }
  std::string_view view() const { return str(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)

  // The string's reading members.
  bool empty() const { return entry_ == nullptr; }
  size_type size() const { return str().size(); }
  size_type length() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  const_iterator begin() const { return str().begin(); }
  const_iterator end() const { return str().end(); }
  const_iterator cbegin() const { return str().cbegin(); }
  const_iterator cend() const { return str().cend(); }
  char operator[](size_type i) const { return str()[i]; }
  char front() const { return str().front(); }
  char back() const { return str().back(); }
  std::string substr(size_type pos = 0, size_type n = npos) const { return str().substr(pos, n); }
  template <typename... A>
  size_type find(A&&... a) const {
    return str().find(std::forward<A>(a)...);
  }
  template <typename... A>
  size_type rfind(A&&... a) const {
    return str().rfind(std::forward<A>(a)...);
  }
  template <typename... A>
  size_type find_first_of(A&&... a) const {
    return str().find_first_of(std::forward<A>(a)...);
  }
  template <typename... A>
  size_type find_first_not_of(A&&... a) const {
    return str().find_first_not_of(std::forward<A>(a)...);
  }
  template <typename A>
  bool starts_with(A&& a) const {
    return view().starts_with(std::forward<A>(a));
  }
  template <typename A>
  bool ends_with(A&& a) const {
    return view().ends_with(std::forward<A>(a));
  }
  template <typename A>
  bool contains(A&& a) const {
    return view().find(std::forward<A>(a)) != std::string_view::npos;
  }
  int compare(std::string_view other) const { return view().compare(other); }

  // Equal texts share their entry, so equality is the pointer's.
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.entry_ == b.entry_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const SharedText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const SharedText& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const SharedText& a, char b) { return a.str() + b; }
  friend std::string operator+(const SharedText& a, const SharedText& b) {
    return a.str() + b.str();
  }
  friend std::string operator+(const std::string& a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(std::string&& a, const SharedText& b) {
    return std::move(a) + b.str();
  }
  friend std::string operator+(const char* a, const SharedText& b) { return a + b.str(); }
  friend std::string operator+(char a, const SharedText& b) { return a + b.str(); }

  // Distinct non-empty texts held by the process (for tests and figures).
  static std::size_t Count();

 private:
  struct Entry {
    std::atomic<std::uint32_t> refs{1};
    std::size_t hash = 0;
    std::string text;
  };
  struct Access;

  static const std::string& EmptyString();
  static Entry* Find(std::string_view text);
  static void Acquire(Entry* e) {
    if (e != nullptr) e->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void Release(Entry* e) {
    if (e != nullptr) ReleaseEntry(e);
  }
  static void ReleaseEntry(Entry* e);

  Entry* entry_ = nullptr;
};

// NOLINTEND(readability-identifier-naming)

std::ostream& operator<<(std::ostream& out, const SharedText& text);

}  // namespace tarveloquin::base

template <>
struct std::hash<tarveloquin::base::SharedText> {
  std::size_t operator()(const tarveloquin::base::SharedText& t) const noexcept {
    return std::hash<std::string_view>()(t.view());
  }
};

template <>
struct fmt::formatter<tarveloquin::base::SharedText> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const tarveloquin::base::SharedText& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
