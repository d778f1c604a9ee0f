// The tag section.
#include "validation/pass.hpp"

namespace tarveloquin::validation {

void CheckTags(Pass& pass) {
  for (const project::Tag& t : pass.project.tags) {
    pass.CheckIdentifier(kScopeTag, t.tagId, t.name);
  }
}

}  // namespace tarveloquin::validation
