#include "localapi/loopback.hpp"

#include "base/text.hpp"
#include "platform/host.hpp"

namespace tarveloquin::localapi {

bool IsLoopback(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return platform::IsLoopbackHost(h);
}

}  // namespace tarveloquin::localapi
