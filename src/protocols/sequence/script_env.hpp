// What every run of a script device needs, built once when the device is bound: the compiled
// program, the tag names the script may use, the tags it may write with their limits, the
// outputs it may publish and which device owns each tag; with the rules that hold a written value
// against its range and convert a published value to its output's type.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "project/logic.hpp"
#include "protocols/sequence/script_engine.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence {

using DeviceOf = std::map<std::string, std::string, std::less<>>;

// The key of a name throughout a script node: trimmed, lower-cased.
std::string ScriptKey(std::string_view name);

struct ScriptEnv {
  ProgramPtr prog;
  std::map<std::string, std::string, std::less<>> tags;               // alias key to tag id
  std::map<std::string, project::ScriptWrite, std::less<>> writes;    // by tag id as configured
  std::map<std::string, project::ScriptOutput, std::less<>> outputs;  // by output key
  std::shared_ptr<const DeviceOf> deviceOf;
};

// Compiles the script and builds its environment; a compile error comes back unchanged.
base::Result<std::shared_ptr<const ScriptEnv>> NewScriptEnv(
    std::shared_ptr<const DeviceOf> deviceOf, const project::Script& script);

// The devices the script may write to, each once, sorted.
std::vector<std::string> ScriptTargets(const DeviceOf& deviceOf, const project::Script& script);

// The range check of one write: `name` is the name the script used.
base::Status CheckRange(std::string_view tagId, std::optional<double> min,
                        std::optional<double> max, std::string_view name,
                        const tags::AnyValue& value);

// Converts a published value to its output's type ("number" or empty, "bool", anything else
// gives the value's text form).
base::Result<tags::AnyValue> OutputValue(std::string_view name, std::string_view type,
                                         const tags::AnyValue& value);

}  // namespace tarveloquin::protocols::sequence
