// Calculated tags: their expressions, and the circles among them that the engine could never
// evaluate.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "transform/expr.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {
namespace {

// Tag name to the names its expression reads; calculated tags whose expression compiles only.
using Dependencies = std::map<std::string, std::vector<std::string>, std::less<>>;

// Whether a circle can be reached from a name. What is learnt about a name holds for every later
// search: a name is free of circles, or leads into one, whatever path reached it. So each name is
// walked once per pass, and a dependency shared by many paths (a diamond) costs nothing more.
class CircleSearch {
 public:
  explicit CircleSearch(const Dependencies& dependencies) : dependencies_(dependencies) {}

  bool LeadsToCircle(const std::string& start) {
    if (auto known = states_.find(start); known != states_.end()) {
      return known->second != State::kFree;
    }
    // The current path, walked with a stack of its own: a long chain of tags must not exhaust
    // the thread's stack.
    std::vector<Frame> path;
    Enter(path, start);
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.next == top.reads->size()) {
        states_[*top.name] = State::kFree;
        path.pop_back();
        continue;
      }
      const std::string& read = (*top.reads)[top.next++];
      auto known = states_.find(read);
      if (known == states_.end()) {
        Enter(path, read);
      } else if (known->second != State::kFree) {
        // On the path, or known to lead into a circle: so does every name on the path.
        for (const Frame& f : path) states_[*f.name] = State::kCircle;
        return true;
      }
    }
    return false;
  }

 private:
  enum class State { kOnPath, kFree, kCircle };
  struct Frame {
    const std::string* name;
    const std::vector<std::string>* reads;
    std::size_t next = 0;
  };

  void Enter(std::vector<Frame>& path, const std::string& name) {
    static const std::vector<std::string> kNone;
    auto entry = dependencies_.find(name);
    states_[name] = State::kOnPath;
    path.push_back({&name, entry == dependencies_.end() ? &kNone : &entry->second});
  }

  const Dependencies& dependencies_;
  std::map<std::string, State, std::less<>> states_;
};

}  // namespace

void CheckExpression(Pass& pass, const project::Tag& t) {
  auto error = [&](std::string message) {
    pass.Error(kScopeTag, t.tagId, t.name, "expression", std::move(message));
  };
  auto compiled = transform::Compile(t.expression);
  if (!compiled) {
    error("expression: " + compiled.error().Message());
    return;
  }
  for (const std::string& read : compiled->Vars()) {
    if (!pass.tagNames.contains(read)) {
      error(fmt::format("expression refers to unknown tag {}", base::Quote(read)));
    }
    if (read == t.name) error("expression refers to itself");
  }
}

void CheckCycles(Pass& pass) {
  Dependencies dependencies;
  for (const project::Tag& t : pass.project.tags) {
    if (!t.Calculated()) continue;
    auto compiled = transform::Compile(t.expression);
    // A later tag of the same name replaces the earlier entry.
    if (compiled) dependencies.insert_or_assign(t.name, compiled->Vars());
  }
  CircleSearch search(dependencies);
  for (const project::Tag& t : pass.project.tags) {
    if (t.Calculated() && search.LeadsToCircle(t.name)) {
      pass.Error(kScopeTag, t.tagId, t.name, "expression",
                 "calculated tags depend on each other in a circle");
    }
  }
}

}  // namespace tarveloquin::validation
