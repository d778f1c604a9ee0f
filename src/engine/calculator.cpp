#include "engine/calculator.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/ingest.hpp"

namespace tarveloquin::engine {

namespace {

// Evaluations in progress on this task. Counted per task, so a busy neighbour never makes this
// task drop a change: only nesting on one task (a tag reading itself, a circle) reaches the limit.
thread_local int calcDepth = 0;

struct DepthGuard {
  DepthGuard() { ++calcDepth; }
  ~DepthGuard() { --calcDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

Calculator::Calculator(const project::Project& project, tags::Store& store, diag::LogFn logf,
                       const base::Clock& clock)
    : store_(store), logf_(std::move(logf)), clock_(clock) {
  for (const project::Tag& t : project.tags) {
    if (!t.enabled || !t.Calculated()) continue;
    auto expr = transform::Compile(t.expression);
    if (!expr) {
      store_.SetQuality(t.tagId, tags::kConfigError, expr.error().Message());
      continue;
    }
    calcs_.push_back({t, std::move(*expr)});
  }
  // Only the names the expressions use: a project of many tags and few calculations keeps a
  // handful of entries, not one per tag.
  std::unordered_set<std::string_view> used;
  for (const CalcTag& calc : calcs_) {
    for (const std::string& name : calc.expr.Vars()) used.insert(name);
  }
  if (!used.empty()) {
    for (const project::Tag& t : project.tags) {
      if (t.enabled && used.contains(t.name)) idOf_[t.name] = t.tagId;  // the later one wins
    }
  }
  // Pointers into calcs_ are taken once it no longer grows.
  for (const CalcTag& calc : calcs_) {
    for (const std::string& name : calc.expr.Vars()) {
      auto it = idOf_.find(name);
      if (it != idOf_.end()) byInput_[it->second].push_back(&calc);
    }
  }
}

void Calculator::OnValue(const tags::Value& value) {
  auto it = byInput_.find(value.tagId);
  if (it == byInput_.end()) return;
  if (calcDepth >= kMaxCalcDepth) return;
  DepthGuard guard;
  for (const CalcTag* calc : it->second) Evaluate(*calc);
}

void Calculator::Evaluate(const CalcTag& calc) {
  bool uncertain = false;
  bool missing = false;
  std::string problem;
  base::Time newest;
  auto lookup = [&](std::string_view name) -> std::optional<double> {
    auto id = idOf_.find(std::string(name));
    std::optional<tags::Value> v;
    if (id != idOf_.end()) v = store_.Get(id->second);
    if (!v) {
      missing = true;
      return std::nullopt;
    }
    if (!v->quality.Usable()) {
      if (problem.empty()) problem = fmt::format("input {} is {}", name, v->quality.Text());
      return std::nullopt;
    }
    if (v->quality == tags::kUncertain) uncertain = true;
    if (v->sourceTimestamp.After(newest)) newest = v->sourceTimestamp;
    // Texts, lists and non-finite numbers have no number: the evaluation fails on them.
    return v->Number();
  };
  auto result = calc.expr.Eval(lookup);
  if (missing) return;
  const std::string& id = calc.tag.tagId;
  if (!result) {
    store_.SetQuality(id, tags::kBad, problem.empty() ? result.error().Message() : problem);
    return;
  }
  auto applied = ApplyTransforms(tags::AnyValue(*result), calc.tag);
  if (!applied) {
    store_.SetQuality(id, tags::kConfigError, applied.error().Message());
    return;
  }
  tags::Value out;
  out.tagId = id;
  out.value = std::move(applied->value);
  out.quality = (uncertain || applied->clamped) ? tags::kUncertain : tags::kGood;
  out.sourceTimestamp = newest;
  out.gatewayTimestamp = clock_.Now();
  store_.Update(std::move(out));
}

}  // namespace tarveloquin::engine
