#include "engine/run.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "engine/ingest.hpp"

namespace tarveloquin::engine {

namespace {

template <class KeyOf>
base::TextIndex<KeyOf> IndexTags(const project::Project& p, KeyOf key) {
  base::TextIndex<KeyOf> out(key);
  // A project of more tags than a place counts cannot be loaded in memory in the first place.
  const auto n = static_cast<std::uint32_t>(
      std::min<std::size_t>(p.tags.size(), std::numeric_limits<std::uint32_t>::max() - 1));
  out.Reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.Assign(i);  // the later one wins
  return out;
}

std::vector<bool> PlainTags(const project::Project& p) {
  std::vector<bool> out(p.tags.size());
  for (std::size_t i = 0; i < p.tags.size(); ++i) out[i] = PassesAsRead(p.tags[i]);
  return out;
}

}  // namespace

Run::Run(std::shared_ptr<const project::Project> project, std::int64_t version,
         base::Time startedAt)
    : project_(std::move(project)),
      version_(version),
      startedAt_(startedAt),
      projectTags_(IndexTags(*project_, ProjectTagId{project_.get()})),
      places_(std::make_unique<tags::Store::Place[]>(project_->tags.size())),
      plain_(PlainTags(*project_)) {}

Run::~Run() = default;

const project::Tag* Run::FindTag(std::string_view tagId) const {
  if (auto at = projectTags_.Find(tagId)) return &project_->tags[*at];
  std::shared_lock lock(tagMu_);
  auto it = discoveredById_.find(tagId);
  return it == discoveredById_.end() ? nullptr : it->second.get();
}

sources::TagHandle Run::Resolve(std::string_view tagId) const {
  auto at = projectTags_.Find(tagId);
  if (!at) return {};
  return sources::TagHandle(*at);
}

Run::Resolved Run::At(sources::TagHandle handle) const {
  if (!handle.Valid() || handle.Index() >= project_->tags.size()) return {};
  return {&project_->tags[handle.Index()], &places_[handle.Index()], plain_[handle.Index()]};
}

std::shared_ptr<const project::Tag> Run::Tag(std::string_view tagId) const {
  if (auto at = projectTags_.Find(tagId)) {
    return std::shared_ptr<const project::Tag>(project_, &project_->tags[*at]);  // shares it
  }
  std::shared_lock lock(tagMu_);
  auto it = discoveredById_.find(tagId);
  if (it == discoveredById_.end()) return nullptr;
  return it->second;
}

std::vector<project::Tag> Run::DiscoveredTags() const {
  std::shared_lock lock(tagMu_);
  return discovered_;
}

bool Run::Discover(const project::Tag& tag) {
  if (projectTags_.Find(tag.tagId)) return true;
  std::unique_lock lock(tagMu_);
  if (discoveredById_.contains(tag.tagId)) return true;
  discoveredById_.emplace(tag.tagId, std::make_shared<const project::Tag>(tag));
  discovered_.push_back(tag);
  if (router) router->AddTag(tag);
  return true;
}

routing::Delivery* Run::DeliveryOf(std::string_view destinationId) const {
  auto it = deliveries.find(destinationId);
  return it == deliveries.end() ? nullptr : it->second.get();
}

}  // namespace tarveloquin::engine
