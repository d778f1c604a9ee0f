#include "protocols/uastack/messages.hpp"

namespace tarveloquin::protocols::uastack {

std::string_view SecurityModeName(MessageSecurityMode m) {
  switch (m) {
    case MessageSecurityMode::kNone:
      return "None";
    case MessageSecurityMode::kSign:
      return "Sign";
    case MessageSecurityMode::kSignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return "Invalid";
  }
}

}  // namespace tarveloquin::protocols::uastack
