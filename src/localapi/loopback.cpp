#include "localapi/loopback.hpp"

#include "adapter/net.hpp"
#include "base/text.hpp"

namespace tarveloquin::localapi {

bool IsLoopback(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h == "localhost" || adapter::IsLoopbackAddress(h);
}

}  // namespace tarveloquin::localapi
