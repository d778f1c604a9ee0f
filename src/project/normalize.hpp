// Normalisation of a project and the lookups several packages share.
//
// Normalize fills every default in place, generates missing identifiers and turns absent lists
// into empty ones, so later readers see a complete project. It never fails: checking a project is
// design validation's work. Normalising a normalised project changes nothing.
//
// None of these functions takes a lock; Normalize changes the project it is given, so the caller
// must own it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "project/project.hpp"

namespace re2 {
class RE2;
}

namespace tarveloquin::project {

inline constexpr std::string_view kDefaultLocalApiListen = "127.0.0.1:8090";

// Fills defaults in place; see the file comment.
void Normalize(Project& p);

// The kind of ParseFile's error for a document of another format.
inline constexpr base::ErrorKind kNotAProject{"not a project"};

// The text of a project file read as a project and normalised; `path` names the file in the
// errors: "PATH is not valid JSON: …", or "PATH is not an Veltrane project" (kind kNotAProject)
// when the format is not the project format. The version is not checked.
base::Result<Project> ParseFile(std::string_view path, std::string_view text);

// The first device whose id equals `id` exactly, or nullptr. The pointer is into the project, so
// changes through it change the project; it lives as long as the device list is not resized.
Device* FindDevice(Project& p, std::string_view id);
const Device* FindDevice(const Project& p, std::string_view id);

// The one identifier rule of a project: its devices, converters, poll groups, tags,
// destinations, routes and alarms share one space of identifiers, so an identifier names one
// record. The table is filled in that order; Claim answers, for a record whose identifier an
// earlier record already holds, "identifier is also used by " and the scope word and name of the
// record that claimed it last (so a third user names the second). Empty identifiers are not
// claimed. Design validation and the project store both judge by this table.
class IdentifierTable {
 public:
  std::string Claim(std::string_view scope, std::string_view id, std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> users_;
};

// One record whose identifier an earlier record holds: its scope word ("device", "poll group"),
// identifier and name, and the table's sentence.
struct IdClash {
  std::string scope;
  std::string id;
  std::string name;
  std::string message;
};

// Every clash of the project, in the table's order.
std::vector<IdClash> IdClashes(const Project& p);

// A clash as one sentence that names the later record and its identifier: "device \"Pump 2\" (id
// \"pump\"): identifier is also used by device Pump".
std::string ClashSentence(const IdClash& c);

// The kind of the store's refusal of a project that gains a clash: references by identifier would
// reach the wrong record.
inline constexpr base::ErrorKind kDuplicateId{"duplicate identifier"};

// A tag's poll interval: its own pollIntervalMs when above 0, else the interval of the first poll
// group with the tag's pollGroupId and an interval above 0, else one second.
std::chrono::milliseconds Interval(const Project& p, const Tag& t);

// Whether the route's selector takes the tag: all; the tag's id among tagIds; its device among
// the non-empty deviceIds; its group among the non-empty groups. Enabled flags are not looked at.
bool Selected(const Route& r, const Tag& t);

// An independent deep copy with a new project id, the given name and both times set to `now`
// (UTC). Devices, poll groups, destinations, tags, routes and alarms get new identifiers, and
// every reference to them moves with them through one table (old to new), so the copy's routes,
// alarms, write permissions and logic nodes name the copy's own records. A reference to an
// identifier that nothing in the project has gets a fresh identifier that nothing has either.
// Converter identifiers stay. The copy is not normalised.
Project Clone(const Project& p, std::string_view name, base::Time now);
Project Clone(const Project& p, std::string_view name);  // now = the system clock, in UTC

// Register types: the project's word, the io-tag file's word and the io-tag function code.
struct RegisterTypeName {
  std::string_view registerType;  // "coil", "discrete", "holding", "input"
  std::string_view ioTagName;     // "coil", "discrete-input", "holding-register", "input-register"
  int functionCode;               // 1, 2, 3, 4
};

inline constexpr std::array<RegisterTypeName, 4> kRegisterTypes{{
    {"coil", "coil", 1},
    {"discrete", "discrete-input", 2},
    {"holding", "holding-register", 3},
    {"input", "input-register", 4},
}};

// The io-tag name of a project register type; empty for a type outside the table.
std::string_view IoTagRegisterName(std::string_view registerType);
// The io-tag function code of a project register type; 0 for a type outside the table.
int IoTagFunctionCode(std::string_view registerType);
// The project register type of an io-tag name (exact match); empty when the name is unknown.
std::string_view RegisterTypeOfIoTagName(std::string_view ioTagName);

// The placeholder of machine templates: {{name}} with optional white space inside the braces, the
// name a letter or underscore followed by letters, digits or underscores. Capture group 1 is the
// name. Built once, safe to share between threads.
const re2::RE2& PlaceholderPattern();

}  // namespace tarveloquin::project
