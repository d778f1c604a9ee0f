// Calculated tags: tags with an expression over other tags, recomputed whenever one of their
// inputs is stored.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "diag/log_fn.hpp"
#include "project/project.hpp"
#include "tags/store.hpp"
#include "transform/expr.hpp"

namespace tarveloquin::engine {

// Nested evaluations one task may have in progress at once; a change that would start one more
// is dropped. It ends a calculated tag that reads itself, or a circle of them.
inline constexpr int kMaxCalcDepth = 9;

// One per run. Built from the run's project; reads and writes values only through the store.
class Calculator {
 public:
  // Compiles the expressions of the enabled calculated tags; a tag whose expression does not
  // compile gets CONFIG_ERROR with the compiler's text and is not calculated in this run.
  // `store` and `clock` must outlive the calculator.
  Calculator(const project::Project& project, tags::Store& store, diag::LogFn logf,
             const base::Clock& clock = base::SystemClock());
  Calculator(const Calculator&) = delete;
  Calculator& operator=(const Calculator&) = delete;

  // The store's listener: recomputes the calculated tags that read the value's tag, in project
  // order, and stores their results (which recomputes their own readers, on this task). Safe
  // for concurrent calls.
  void OnValue(const tags::Value& value);
  // Whether any calculated tag has an input: OnValue does nothing otherwise.
  bool Listens() const { return !byInput_.empty(); }

 private:
  struct CalcTag {
    project::Tag tag;
    transform::Expr expr;
  };

  void Evaluate(const CalcTag& calc);

  // Set at construction; only read afterwards.
  tags::Store& store_;
  const diag::LogFn logf_;
  const base::Clock& clock_;
  std::vector<CalcTag> calcs_;
  std::unordered_map<std::string, std::vector<const CalcTag*>> byInput_;  // input tag id
  std::unordered_map<std::string, std::string> idOf_;  // enabled tag name -> identifier
};

}  // namespace tarveloquin::engine
