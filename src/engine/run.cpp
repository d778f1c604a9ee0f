#include "engine/run.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "engine/ingest.hpp"

namespace tarveloquin::engine {

namespace {

std::unordered_map<std::string_view, const project::Tag*> IndexTags(const project::Project& p) {
  std::unordered_map<std::string_view, const project::Tag*> out;
  out.reserve(p.tags.size());
  for (const project::Tag& t : p.tags) out.insert_or_assign(t.tagId, &t);  // the later one wins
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
      projectTags_(IndexTags(*project_)),
      places_(std::make_unique<tags::Store::Place[]>(project_->tags.size())),
      plain_(PlainTags(*project_)) {}

Run::~Run() = default;

const project::Tag* Run::FindTag(std::string_view tagId) const {
  if (auto it = projectTags_.find(tagId); it != projectTags_.end()) return it->second;
  std::shared_lock lock(tagMu_);
  auto it = discoveredById_.find(tagId);
  return it == discoveredById_.end() ? nullptr : it->second.get();
}

sources::TagHandle Run::Resolve(std::string_view tagId) const {
  auto it = projectTags_.find(tagId);
  if (it == projectTags_.end()) return {};
  const auto index = static_cast<std::size_t>(it->second - project_->tags.data());
  if (index > std::numeric_limits<std::uint32_t>::max() - 1) return {};
  return sources::TagHandle(static_cast<std::uint32_t>(index));
}

Run::Resolved Run::At(sources::TagHandle handle) const {
  if (!handle.Valid() || handle.Index() >= project_->tags.size()) return {};
  return {&project_->tags[handle.Index()], &places_[handle.Index()], plain_[handle.Index()]};
}

std::shared_ptr<const project::Tag> Run::Tag(std::string_view tagId) const {
  if (auto it = projectTags_.find(tagId); it != projectTags_.end()) {
    return std::shared_ptr<const project::Tag>(project_, it->second);  // shares the project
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
  if (projectTags_.contains(tag.tagId)) return true;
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
