// The record of one project run: everything Start builds and Stop tears down.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/listeners.hpp"
#include "base/prefetch.hpp"
#include "base/task.hpp"
#include "base/text_index.hpp"
#include "base/time.hpp"
#include "engine/alarms.hpp"
#include "engine/calculator.hpp"
#include "engine/deps.hpp"
#include "engine/write.hpp"
#include "project/project.hpp"
#include "routing/delivery.hpp"
#include "routing/router.hpp"
#include "sources/driver.hpp"
#include "tags/store.hpp"

namespace tarveloquin::engine {

// Built by Engine::Start on its own task; once the run is current (Engine::CurrentRun), the
// fields below are only read until Stop tears them down, and may be read from any task. The tag
// index changes while the run goes on (Discover) and has its own lock.
class Run {
 public:
  Run(std::shared_ptr<const project::Project> project, std::int64_t version, base::Time startedAt);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  const project::Project& Project() const { return *project_; }
  const std::shared_ptr<const project::Project>& ProjectPtr() const { return project_; }
  std::int64_t Version() const { return version_; }
  base::Time StartedAt() const { return startedAt_; }

  // The tag of an identifier, or null: every tag of the project, enabled or not, and every
  // discovered one (a later project tag with an identifier already present replaces the earlier).
  // The project's tags are shared with the project, not copied.
  std::shared_ptr<const project::Tag> Tag(std::string_view tagId) const;
  // The same without a reference of its own, for the value path: the tag lives as long as the
  // run. A project tag is found without taking a lock.
  const project::Tag* FindTag(std::string_view tagId) const;
  // The handle of a project tag, for drivers to resolve their tags once when they are built
  // (sources::Deps::resolve); invalid for an identifier the project does not hold (discovered tags
  // go by name). Where the project holds an identifier twice, the later tag is the one.
  sources::TagHandle Resolve(std::string_view tagId) const;
  // The tag of a handle this run gave, and the place of its stored value; null for a handle it did
  // not give. Found by index: no look-up by name, no lock.
  struct Resolved {
    const project::Tag* tag = nullptr;
    tags::Store::Place* place = nullptr;
    // The tag has no scaling and no steps (PassesAsRead): its reading is stored as read. Kept
    // apart from the tags, so the value path need not read the tag's settings for it.
    bool plain = false;
  };
  Resolved At(sources::TagHandle handle) const;
  // Fetches ahead what At and the store's update read of the tag at `index` (its record and its
  // stored value), for a caller that is about to take it; nothing for an index past the tags.
  void Prefetch(std::uint32_t index) const {
    if (index >= project_->tags.size()) return;
    // Its identifier's string object, all that is read of the record (a short text lies inside
    // it); the object may straddle two lines.
    base::PrefetchObject(&project_->tags[index].tagId);
    places_[index].Prefetch();
  }
  // The places of the project's tags in the tag store, by position.
  tags::Store::Place* Places() const { return places_.get(); }
  // The tags taken by Discover, in the order taken.
  std::vector<project::Tag> DiscoveredTags() const;
  // Takes a tag a source found while running: new identifiers are entered and handed to the
  // router (under the tag lock, which is therefore taken before the router's); a known one
  // changes nothing. Always true.
  bool Discover(const project::Tag& tag);
  // The delivery worker of a destination identifier, or null.
  routing::Delivery* DeliveryOf(std::string_view destinationId) const;

  // The run's context; ends at Stop.
  base::CancelSource cancel;
  // The started drivers in the order BuildAll gave them, with their protocol ids.
  std::vector<sources::Built> sources;
  // The objects the drivers were given (sources::Deps::services): the serial lines they share.
  sources::Services services;
  // Protocol id -> the driver that writes tags of that protocol (a later driver replaces an
  // earlier one).
  WriterTable writers;
  // One delivery worker per destination that was created, by destination identifier.
  std::map<std::string, std::unique_ptr<routing::Delivery>, std::less<>> deliveries;
  std::shared_ptr<routing::Router> router;
  std::shared_ptr<Calculator> calc;
  std::vector<std::unique_ptr<modbus::Converter>> converters;
  std::shared_ptr<AlarmEngine> alarms;
  // Shared with the local API's publish functions, which may still be called after Stop.
  std::shared_ptr<LocalApiInbox> inbox;
  std::unique_ptr<LocalApiServer> localApi;
  std::vector<base::Remover> unsub;  // the tag store's listeners, in subscription order
  std::optional<base::Task> watchdog;

 private:
  // Set at construction.
  const std::shared_ptr<const project::Project> project_;
  const std::int64_t version_;
  const base::Time startedAt_;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The identifier of the project's tag at a position.
  struct ProjectTagId {
    const project::Project* project = nullptr;
    std::string_view operator()(std::uint32_t place) const { return project->tags[place].tagId; }
  };
  // The project's tags by identifier (their positions, the texts read from the project); built at
  // construction and only read after, so it needs no lock.
  const base::TextIndex<ProjectTagId> projectTags_;
  // One place in the tag store per project tag, by the tag's position in the project.
  const std::unique_ptr<tags::Store::Place[]> places_;
  // By the same position: the tag passes its readings as read (a bit a tag, read on every value).
  const std::vector<bool> plain_;

  mutable std::shared_mutex tagMu_;
  // Guarded by tagMu_: the tags taken by Discover, by identifier and in the order taken.
  std::unordered_map<std::string, std::shared_ptr<const project::Tag>, StringHash, std::equal_to<>>
      discoveredById_;
  std::vector<project::Tag> discovered_;
};

}  // namespace tarveloquin::engine
