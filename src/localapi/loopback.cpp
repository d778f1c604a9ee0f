#include "localapi/loopback.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::localapi {

bool IsLoopback(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (h == "localhost") return true;
  std::string text(h);
  std::array<unsigned char, 16> addr{};
  if (inet_pton(AF_INET, text.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), addr.data()) != 1) return false;
  std::array<unsigned char, 16> loopback{};
  loopback[15] = 1;
  return addr == loopback;
}

}  // namespace tarveloquin::localapi
