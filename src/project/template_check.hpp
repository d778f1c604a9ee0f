// Machine templates at work: making a template from a project, finding the parameters its
// texts use, checking a template, and turning it into a new project for one machine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "project/project.hpp"
#include "project/template.hpp"

namespace tarveloquin::project {

// Only the keys present override; a present 0 or false overrides too.
struct DeviceOverride {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> unitId;
  std::optional<std::string> serialPort;
  std::optional<bool> enabled;

  bool operator==(const DeviceOverride&) const = default;
};

// What to instantiate: the new project's name (also the value of {{machine}}), parameter
// values, and overrides by device name and by destination name.
struct Instance {
  std::string name;
  std::map<std::string, std::string> values;
  std::map<std::string, DeviceOverride> devices;
  std::map<std::string, std::map<std::string, base::Json>> destinations;
  bool keepIds = false;
};

base::Json ToJson(const DeviceOverride& v);
base::Json ToJson(const Instance& v);
base::Status FromJson(const base::Json& j, std::string path, DeviceOverride& out);
base::Status FromJson(const base::Json& j, std::string path, Instance& out);

// A new template of a normalised copy of `p`, with the parameters its texts use.
Template NewTemplate(const Project& p, std::string name, std::string description, base::Time now);
Template NewTemplate(const Project& p, std::string name, std::string description);

// The parameters the template's project uses, sorted by key; a name with an entry in
// `existing` keeps that entry. "machine" is never a parameter.
List<Parameter> DetectParameters(const Template& t, const List<Parameter>& existing);

// Checks a template and, when it passes, completes it in place (identifier, normalised project,
// parameters following the placeholders actually used).
base::Status Check(Template& t);

// A new project for one machine. The template is not changed.
base::Result<Project> Instantiate(const Template& t, const Instance& in, base::Time now);
base::Result<Project> Instantiate(const Template& t, const Instance& in);

// Replaces placeholders in every text of `value` (object keys stay as they are). Names without a
// value stay as written and are added to `missing`.
base::Json Substitute(const base::Json& value, const std::map<std::string, std::string>& values,
                      std::set<std::string>& missing);

}  // namespace tarveloquin::project
