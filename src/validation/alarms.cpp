// The alarm section.
#include "validation/pass.hpp"

namespace tarveloquin::validation {

void CheckAlarms(Pass& pass) {
  for (const project::Alarm& a : pass.project.alarms) {
    pass.CheckIdentifier(kScopeAlarm, a.id, a.name);
  }
}

}  // namespace tarveloquin::validation
