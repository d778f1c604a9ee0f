// The arithmetic expression language of calculated tags, alarm conditions and route steps.
//
// Compile parses a text once; Eval computes the result as often as needed, asking the caller's
// look-up for the value of each name it reads. Everything is a 64-bit float: comparisons and the
// logical functions give 1 or 0, and a number is true when it is not 0 (NaN counts as true).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::transform {

// The caller's answer for a name: its value, or nothing when the name has no usable value.
// A non-owning reference to any callable taking a std::string_view; it is only called during the
// Eval it was passed to, on the caller's task, once for every time the expression reads the name.
class Lookup {
 public:
  using Function = std::optional<double> (*)(std::string_view);

  Lookup(Function fn) : function_(fn) {}  // NOLINT: a look-up is written as what it refers to

  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Lookup> &&
           !std::is_function_v<std::remove_reference_t<F>> &&
           std::is_invocable_r_v<std::optional<double>, F&, std::string_view>)
      Lookup(F&& fn)  // NOLINT
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* object, std::string_view name) -> std::optional<double> {
          return (*static_cast<std::remove_reference_t<F>*>(object))(name);
        }) {}

  std::optional<double> operator()(std::string_view name) const {
    return call_ != nullptr ? call_(object_, name) : function_(name);
  }

 private:
  void* object_ = nullptr;
  std::optional<double> (*call_)(void*, std::string_view) = nullptr;
  Function function_ = nullptr;
};

// A compiled expression. It never changes after Compile: copies share the compiled tree, and one
// expression may be evaluated from several tasks at once.
class Expr {
 public:
  // An expression that was never compiled; Eval fails with "expression is empty".
  Expr() = default;

  // The value of the expression: a finite number, or the first error met.
  base::Result<double> Eval(Lookup lookup) const;

  // The distinct names the expression reads, each once, in the order they first appear.
  const std::vector<std::string>& Vars() const;

  struct Program;  // the compiled tree (expr.cpp)

 private:
  friend base::Result<Expr> Compile(std::string_view text);
  explicit Expr(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

  std::shared_ptr<const Program> program_;
};

// The longest text Compile accepts, in bytes, and the deepest nesting of parentheses and calls.
inline constexpr std::size_t kMaxExpressionBytes = 500;
inline constexpr int kMaxExpressionDepth = 40;

// Parses `text` into an expression, or fails with the reason ("unknown function \"foo\"").
base::Result<Expr> Compile(std::string_view text);

}  // namespace tarveloquin::transform
