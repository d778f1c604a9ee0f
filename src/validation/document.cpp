#include "validation/document.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "project/alarm.hpp"
#include "project/converter.hpp"
#include "project/destination.hpp"
#include "project/device.hpp"
#include "project/project.hpp"
#include "project/route.hpp"
#include "project/tag.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {

namespace {

using base::Json;
using Pointer = Json::json_pointer;

// One place in a record: where it is for the JSON library, and how a finding's field names it
// ("source.adress", "steps[1].valu").
struct Place {
  Pointer at = Pointer();
  std::string field;

  Place Key(const std::string& key) const {
    return {at / key, field.empty() ? key : field + "." + key};
  }
  Place Index(std::size_t i) const { return {at / i, fmt::format("{}[{}]", field, i)}; }
};

// The places of `written` (the record as the document has it) that `read` (the record written
// back after reading it) lacks: keys the reader did not keep. Lists are compared entry by entry
// when reading kept their length.
void Dropped(const Json& written, const Json& read, const Place& here, std::vector<Place>& out) {
  if (written.is_object() && read.is_object()) {
    for (auto it = written.begin(); it != written.end(); ++it) {
      auto found = read.find(it.key());
      if (found == read.end()) {
        out.push_back(here.Key(it.key()));
      } else {
        Dropped(it.value(), *found, here.Key(it.key()), out);
      }
    }
  } else if (written.is_array() && read.is_array() && written.size() == read.size()) {
    for (std::size_t i = 0; i < written.size(); ++i)
      Dropped(written[i], read[i], here.Index(i), out);
  }
}

// Whether a reader of R takes the key at `at`: a key that is read either refuses a value that no
// field holds (a list of lists) or keeps it; a key nobody reads changes nothing. A key that is
// read but left out when written back (an empty optional setting, a pass phrase) is told apart
// from a misspelt one this way.
template <typename R>
bool Taken(const Json& record, const Pointer& at) {
  Json probe = record;
  probe[at] = Json::array({Json::array()});
  R r{};
  if (!FromJson(probe, "", r)) return true;
  return ToJson(r).contains(at);
}

// What a finding says of an unknown key: the key, and the key meant when the record has one that
// differs only in letter case, or "id" where the record's identifier has a key of its own.
std::string UnknownKey(const Json& read, const Pointer& at, std::string_view idKey) {
  const std::string key = at.back();
  std::string meant;
  if (key == "id" && !idKey.empty() && idKey != "id" && at.parent_pointer().empty()) {
    meant = idKey;
  } else if (const Pointer parent = at.parent_pointer();
             read.contains(parent) && read[parent].is_object()) {
    for (auto it = read[parent].begin(); it != read[parent].end(); ++it) {
      if (base::EqualFold(it.key(), key)) meant = it.key();
    }
  }
  std::string message =
      fmt::format("unknown key {}: the gateway does not read it", base::Quote(key));
  if (!meant.empty()) message += fmt::format("; did you mean {}?", base::Quote(meant));
  return message;
}

std::string TextAt(const Json& record, std::string_view key) {
  auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One kind of record of the project's lists.
struct Kind {
  std::string_view list;     // the project's key: "tags"
  std::string_view scope;    // the finding's scope word: "tag"
  std::string_view idKey;    // the identifier's key: "tagId"
  bool switched = true;      // whether it has "enabled", off when absent
  std::string_view offWhat;  // what being off means for it
};

template <typename R>
void CheckList(const Json& document, const Kind& kind, std::vector<adapter::Issue>& out) {
  auto list = document.find(kind.list);
  if (list == document.end() || !list->is_array()) return;
  for (const Json& written : *list) {
    if (!written.is_object()) continue;
    const std::string id = TextAt(written, kind.idKey);
    const std::string name = TextAt(written, "name");
    auto warn = [&](std::string field, std::string message) {
      out.push_back({.level = std::string(adapter::kLevelWarning),
                     .scope = std::string(kind.scope),
                     .id = id,
                     .name = name,
                     .field = std::move(field),
                     .message = std::move(message)});
    };
    if (kind.switched && !written.contains("enabled")) {
      warn("enabled", fmt::format("no \"enabled\" key, so this {} is off and {}; add \"enabled\": "
                                  "true to run it",
                                  kind.scope, kind.offWhat));
    }
    R record{};
    if (!FromJson(written, "", record)) continue;  // reading the project would have said why
    const Json read = ToJson(record);
    std::vector<Place> dropped;
    Dropped(written, read, Place{}, dropped);
    for (const Place& p : dropped) {
      if (!Taken<R>(written, p.at)) warn(p.field, UnknownKey(read, p.at, kind.idKey));
    }
  }
}

// The project's own keys (its lists are checked record by record).
void CheckProjectKeys(const Json& document, std::vector<adapter::Issue>& out) {
  const std::string id = TextAt(document, "id");
  const std::string name = TextAt(document, "name");
  auto issue = [&](std::string_view level, std::string field, std::string message) {
    out.push_back({.level = std::string(level),
                   .scope = std::string(kScopeProject),
                   .id = id,
                   .name = name,
                   .field = std::move(field),
                   .message = std::move(message)});
  };
  if (auto v = document.find("version"); v != document.end()) {
    if (auto version = base::JsonInt64(*v); version && *version > project::kVersion) {
      issue(
          adapter::kLevelError, "version",
          fmt::format("the project was written by a newer gateway (format version {})", *version));
    }
  }
  project::Project p;
  if (!FromJson(document, "", p)) return;
  const Json read = ToJson(p);
  static constexpr std::string_view kLists[] = {"devices",    "pollGroups", "tags",  "destinations",
                                                "converters", "routes",     "alarms"};
  std::vector<Place> dropped;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (std::find(std::begin(kLists), std::end(kLists), it.key()) != std::end(kLists)) continue;
    auto found = read.find(it.key());
    const Place here = Place{}.Key(it.key());
    if (found == read.end()) {
      dropped.push_back(here);
    } else {
      Dropped(it.value(), *found, here, dropped);
    }
  }
  for (const Place& place : dropped) {
    if (!Taken<project::Project>(document, place.at)) {
      issue(adapter::kLevelWarning, place.field, UnknownKey(read, place.at, "id"));
    }
  }
}

}  // namespace

std::vector<adapter::Issue> CheckDocument(const Json& document) {
  std::vector<adapter::Issue> out;
  if (!document.is_object()) return out;
  CheckProjectKeys(document, out);
  CheckList<project::Device>(document, {"devices", kScopeDevice, "id", true, "is not polled"}, out);
  CheckList<project::PollGroup>(document, {"pollGroups", kScopePollGroup, "id", false, ""}, out);
  CheckList<project::Tag>(document, {"tags", kScopeTag, "tagId", true, "is not polled"}, out);
  CheckList<project::Destination>(
      document, {"destinations", kScopeDestination, "id", true, "receives nothing"}, out);
  CheckList<project::Converter>(
      document, {"converters", kScopeConverter, "id", true, "does not listen"}, out);
  CheckList<project::Route>(document, {"routes", kScopeRoute, "id", true, "sends nothing"}, out);
  CheckList<project::Alarm>(document, {"alarms", kScopeAlarm, "id", true, "is never raised"}, out);
  return out;
}

void AddDocumentFindings(Report& report, const Json& document) {
  std::vector<adapter::Issue> found = CheckDocument(document);
  if (found.empty()) return;
  for (const adapter::Issue& issue : found) {
    if (issue.level == adapter::kLevelError) {
      ++report.errors;
    } else {
      ++report.warnings;
    }
  }
  report.ok = report.errors == 0;
  report.issues.insert(report.issues.begin(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
}

}  // namespace tarveloquin::validation
