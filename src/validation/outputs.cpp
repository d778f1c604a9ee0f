// The local API, the destinations and the project's settings.
#include "validation/pass.hpp"

namespace tarveloquin::validation {

void CheckLocalApi(Pass&) {}

void CheckDestinations(Pass& pass) {
  for (const project::Destination& d : pass.project.destinations) {
    pass.CheckIdentifier(kScopeDestination, d.id, d.name);
    pass.destinations.insert_or_assign(d.id, &d);
  }
}

void CheckSettings(Pass&) {}

}  // namespace tarveloquin::validation
