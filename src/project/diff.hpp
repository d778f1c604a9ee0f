// Comparison of two versions of a project: which records were added, removed or changed, and for
// a changed one which fields moved from which value to which. Records are compared in their JSON
// form, so field paths are the document's keys ("source.address", "config.url").
//
// Pure functions; the projects must not change while they run.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "project/project.hpp"

namespace tarveloquin::project {

// One changed field; `from` and `to` are null where the path is absent on that side.
struct FieldChange {
  std::string field;  // keys from the record down, joined with "."
  base::Json from;
  base::Json to;

  bool operator==(const FieldChange&) const = default;
};

struct Change {
  // "project", "settings", "device", "pollGroup", "tag", "destination", "route", "alarm"
  std::string kind;
  std::string id;                   // empty for "settings"
  std::string name;                 // "Settings" for "settings"
  std::string change;               // "added", "removed", "changed"
  std::vector<FieldChange> fields;  // "changed" only, sorted by path; written if set

  bool operator==(const Change&) const = default;
};

// The changes from `from` to `to`: the project's name and description, the settings, then
// devices, poll groups, tags, destinations, routes and alarms. Within a kind, added and changed
// records come in the second project's order, then removed ones in the first's. Converters and
// the local API are not compared; a destination is compared without its identifier.
std::vector<Change> Diff(const Project& from, const Project& to);

// One line: "no differences", or the counts of each kind-and-change in order of first appearance,
// as in "2 tag added, 1 device changed".
std::string Summary(const std::vector<Change>& changes);

base::Json ToJson(const FieldChange& v);
base::Json ToJson(const Change& v);

}  // namespace tarveloquin::project
