#include "engine/run.hpp"

#include <mutex>
#include <utility>

namespace tarveloquin::engine {

Run::Run(std::shared_ptr<const project::Project> project, std::int64_t version,
         base::Time startedAt)
    : project_(std::move(project)), version_(version), startedAt_(startedAt) {
  for (const project::Tag& t : project_->tags) {
    tagById_[t.tagId] = std::make_shared<const project::Tag>(t);
  }
}

Run::~Run() = default;

std::shared_ptr<const project::Tag> Run::Tag(std::string_view tagId) const {
  std::shared_lock lock(tagMu_);
  auto it = tagById_.find(tagId);
  if (it == tagById_.end()) return nullptr;
  return it->second;
}

std::vector<project::Tag> Run::DiscoveredTags() const {
  std::shared_lock lock(tagMu_);
  return discovered_;
}

bool Run::Discover(const project::Tag& tag) {
  std::unique_lock lock(tagMu_);
  if (tagById_.contains(tag.tagId)) return true;
  tagById_[tag.tagId] = std::make_shared<const project::Tag>(tag);
  discovered_.push_back(tag);
  if (router) router->AddTag(tag);
  return true;
}

routing::Delivery* Run::DeliveryOf(std::string_view destinationId) const {
  auto it = deliveries.find(destinationId);
  return it == deliveries.end() ? nullptr : it->second.get();
}

}  // namespace tarveloquin::engine
