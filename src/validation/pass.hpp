// The working state of one validation pass and the sections that run in it. Every section appends
// to the pass's one issue list, in the order it finds things; the tables live as long as the pass.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapter/records.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"

namespace tarveloquin::validation {

// Scope words: the kind of item a finding belongs to.
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeDevice = "device";
inline constexpr std::string_view kScopeConverter = "converter";
inline constexpr std::string_view kScopePollGroup = "poll group";
inline constexpr std::string_view kScopeTag = "tag";
inline constexpr std::string_view kScopeLocalApi = "localApi";
inline constexpr std::string_view kScopeDestination = "destination";
inline constexpr std::string_view kScopeSettings = "settings";
inline constexpr std::string_view kScopeRoute = "route";
inline constexpr std::string_view kScopeAlarm = "alarm";

// The project's lists by identifier, built once per pass, so that no rule scans a whole list for
// each item it checks: a pass takes time in proportion to the size of the design. The views and
// pointers are into the project, which outlives the pass.
struct ProjectIndex {
  explicit ProjectIndex(const project::Project& p);

  // Positions in the tag list, in document order.
  using Positions = std::vector<std::size_t>;

  // The first device of each identifier (a later device of the same identifier is only ever
  // reached through its position).
  std::unordered_map<std::string_view, const project::Device*> firstDevice;
  // Tags by identifier, by source device and by group.
  std::unordered_map<std::string_view, Positions> tagsById;
  std::unordered_map<std::string_view, Positions> tagsByDevice;
  std::unordered_map<std::string_view, Positions> tagsByGroup;
  std::size_t enabledTags = 0;
  // Identifiers of the enabled devices that discover their tags (see Discovering).
  std::unordered_set<std::string_view> discovering;

  const project::Device* Device(std::string_view id) const;
  // The positions of the tags whose identifier, device or group is `key`; empty when none.
  static std::span<const std::size_t> Find(
      const std::unordered_map<std::string_view, Positions>& by, std::string_view key);
};

// Texts compare exactly (letter case and blanks count) unless a section says otherwise.
struct Pass {
  explicit Pass(const project::Project& p)
      : project(p), index(p), routedTagPositions(p.tags.size(), false) {}

  const project::Project& project;
  const ProjectIndex index;
  std::vector<adapter::Issue> issues;

  // Every identifier of the seven kinds, with the item that used it last.
  project::IdentifierTable identifiers;
  // Device names trimmed and case-folded.
  std::set<std::string, std::less<>> deviceNames;
  // Serial port name to line setting ("9600/none/8/1") and to framing ("modbus-rtu").
  std::map<std::string, std::string, std::less<>> serialLines;
  std::map<std::string, std::string, std::less<>> serialFramings;
  // Per serial port, the line settings devices of any protocol set on it, each with the first
  // device that set it: "baud", "parity", "data bits", "stop bits".
  struct PortSetting {
    std::string value;
    std::string device;
    bool modbus = false;  // set by a Modbus serial device (its own check compares those)
    std::string origin;   // " (fixed by P)", " (default of P)", or empty for a value set
  };
  std::map<std::string, std::map<std::string, PortSetting>, std::less<>> portSettings;
  // Link key, "#" and unit ID to the name of the device that used it last.
  std::map<std::string, std::string, std::less<>> links;
  // Converter transport, a blank and listen address to the converter's name.
  std::map<std::string, std::string, std::less<>> converterListens;
  std::set<std::string, std::less<>> pollGroupIds;
  // Exact names of every tag, enabled or not.
  std::set<std::string, std::less<>> tagNames;
  // Destination identifier to the destination (pointing into the project).
  std::map<std::string, const project::Destination*, std::less<>> destinations;
  // The enabled tags that an enabled route selects: every one when such a route selects all,
  // otherwise those marked by their position in the tag list. The summary counts by identifier.
  bool allTagsRouted = false;
  std::vector<bool> routedTagPositions;

  void Error(std::string_view scope, std::string_view id, std::string_view name,
             std::string_view field, std::string message);
  void Warning(std::string_view scope, std::string_view id, std::string_view name,
               std::string_view field, std::string message);

  // The identifier check every item of the seven kinds makes first: an empty identifier, or one
  // that an earlier item of any kind already used, is an error on field "id".
  void CheckIdentifier(std::string_view scope, std::string_view id, std::string_view name);
};

// The sections, in the order Validate runs them.
void CheckProject(Pass& pass);
void CheckDevices(Pass& pass);
void CheckConverters(Pass& pass);
void CheckPollGroups(Pass& pass);
void CheckTags(Pass& pass);
void CheckCycles(Pass& pass);
void CheckLocalApi(Pass& pass);
void CheckDestinations(Pass& pass);
void CheckSettings(Pass& pass);
void CheckRoutes(Pass& pass);
void CheckAlarms(Pass& pass);
void Summarise(Pass& pass);

// The identifiers of the enabled discovering devices of a project, and whether a route selects one
// of them (SelectsDiscovering of the project, with the set taken once).
std::unordered_set<std::string_view> DiscoveringDeviceIds(const project::Project& project);
bool SelectsDiscovering(const std::unordered_set<std::string_view>& discovering,
                        const project::Route& route);

// The placeholders of a topic that are none of {project}, {device}, {tag} and {group}, in order,
// repeats included: each "{" up to the next "}" is one; a "{" without a later "}" is none.
std::vector<std::string> UnknownPlaceholders(std::string_view topic);

// The steps, join and trigger of one route; the last part of the route section, for each route
// whose destination exists. Every finding is an error appended to `issues`.
void ValidateSteps(std::vector<adapter::Issue>& issues,
                   const std::set<std::string, std::less<>>& tagNames, const project::Route& r);

// Parts of the device section, for each device in turn.
// The rules of the engine's logic nodes ("pid", "script", "sequence"); nothing for other protocols.
void CheckLogicNode(Pass& pass, const project::Device& device);
// The shared serial line of a device whose protocol shares one: line setting and framing.
void CheckSerialLine(Pass& pass, const project::Device& device);
// The line settings of a device that opens a serial port against the other devices on it,
// whatever their protocols: where both set one, it must be the same.
void CheckPortSettings(Pass& pass, const project::Device& device);
// The link key and unit conflict of a device, when its protocol talks over a shared link.
void CheckLink(Pass& pass, const project::Device& device);
void CheckLimits(Pass& pass, const project::Device& device);

// Part of the tag section: a calculated tag's expression compiles and names only other tags.
void CheckExpression(Pass& pass, const project::Tag& tag);

}  // namespace tarveloquin::validation
