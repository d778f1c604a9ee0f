#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "project/normalize.hpp"

namespace tarveloquin::project {

namespace {

// One table from old to new identifiers for the whole copy, so every occurrence of an old
// identifier becomes the same new one wherever it stands. An identifier that nothing in the
// project has still gets a fresh one: it must not point at a record of the source.
class IdTable {
 public:
  // `Id` is a string or a shared text.
  template <typename Id>
  void Translate(Id& id) {
    if (id.empty()) return;
    auto [it, inserted] = table_.try_emplace(id);
    if (inserted) it->second = base::NewUuid();
    id = it->second;
  }
  template <typename List>
  void TranslateAll(List& ids) {
    for (std::string& id : ids) Translate(id);
  }

 private:
  std::unordered_map<std::string, std::string> table_;
};

void TranslateCondition(IdTable& ids, std::optional<SequenceCondition>& c) {
  if (c) ids.Translate(c->tagId);
}

void TranslateSteps(IdTable& ids, std::vector<SequenceStep>& steps) {
  for (SequenceStep& s : steps) {
    TranslateCondition(ids, s.when);
    ids.Translate(s.tagId);
    if (s.value) ids.Translate(s.value->tagId);
    TranslateCondition(ids, s.until);
  }
}

// Logic nodes and write permissions name devices and tags; they move with them.
void TranslateDeviceReferences(IdTable& ids, Device& d) {
  ids.TranslateAll(d.writeDevices);
  if (d.pid) {
    PIDLoop& pid = *d.pid;
    for (PIDInput* in : {&pid.pv, &pid.sp, &pid.mode, &pid.manualCv, &pid.track, &pid.trackValue}) {
      ids.Translate(in->tagId);
    }
    ids.TranslateAll(pid.writeTagIds);
  }
  if (d.sequence) {
    Sequence& seq = *d.sequence;
    ids.Translate(seq.triggerTagId);
    TranslateSteps(ids, seq.steps);
    TranslateSteps(ids, seq.onFailure);
  }
  if (d.script) {
    Script& script = *d.script;
    for (auto& [name, tagId] : script.tags) ids.Translate(tagId);
    for (ScriptWrite& w : script.writes) ids.Translate(w.tagId);
    ids.Translate(script.triggerTagId);
  }
}

}  // namespace

Project Clone(const Project& p, std::string_view name) {
  return Clone(p, name, base::SystemClock().Now().Utc());
}

Project Clone(const Project& p, std::string_view name, base::Time now) {
  // Records are plain values, so a copy shares nothing with the source.
  Project c = p;
  c.id = base::NewUuid();
  c.name = std::string(name);
  c.createdAt = now.Utc();
  c.updatedAt = now.Utc();

  IdTable ids;
  for (Device& d : c.devices) ids.Translate(d.id);
  for (PollGroup& g : c.pollGroups) ids.Translate(g.id);
  for (Destination& d : c.destinations) ids.Translate(d.id);
  for (Tag& t : c.tags) {
    ids.Translate(t.tagId);
    ids.Translate(t.source.deviceId);
    ids.Translate(t.pollGroupId);
  }
  for (Route& r : c.routes) {
    ids.Translate(r.id);
    ids.Translate(r.destinationId);
    ids.TranslateAll(r.selector.deviceIds);
    ids.TranslateAll(r.selector.tagIds);
    // Selector groups are labels, not identifiers.
  }
  for (Alarm& a : c.alarms) {
    ids.Translate(a.id);
    ids.Translate(a.tagId);
    ids.TranslateAll(a.destinationIds);
  }
  if (c.localApi) ids.TranslateAll(c.localApi->http.writeDevices);
  for (Device& d : c.devices) TranslateDeviceReferences(ids, d);
  return c;
}

}  // namespace tarveloquin::project
