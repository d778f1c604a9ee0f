// The route section.
#include "project/normalize.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {

void CheckRoutes(Pass& pass) {
  for (const project::Route& r : pass.project.routes) {
    pass.CheckIdentifier(kScopeRoute, r.id, r.name);
    // A route without its destination delivers nothing, so none of its tags counts as routed.
    if (!pass.destinations.contains(r.destinationId)) continue;
    if (!r.enabled) continue;
    for (const project::Tag& t : pass.project.tags) {
      if (t.enabled && project::Selected(r, t)) pass.routedTags.insert(t.tagId);
    }
  }
}

}  // namespace tarveloquin::validation
