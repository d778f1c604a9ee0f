#include "adapter/net.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::adapter {

bool IsLoopbackHost(std::string_view host) {
  return base::AsciiLower(host) == "localhost" || IsLoopbackAddress(host);
}

bool IsLoopbackAddress(std::string_view host) {
  // inet_pton reads up to the first NUL: a text with one inside would pass on its prefix.
  if (host.find('\0') != std::string_view::npos) return false;
  std::string text(host);  // inet_pton needs a terminated string
  std::array<std::uint8_t, 16> addr{};
  if (inet_pton(AF_INET, text.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), addr.data()) != 1) return false;
  bool zeroPrefix = true;
  for (int i = 0; i < 10; i++) zeroPrefix = zeroPrefix && addr[i] == 0;
  if (zeroPrefix && addr[10] == 0xff && addr[11] == 0xff) return addr[12] == 127;  // ::ffff:a.b.c.d
  for (int i = 0; i < 15; i++) {
    if (addr[i] != 0) return false;
  }
  return addr[15] == 1;  // ::1
}

bool IsAddressInUse(const base::Error& err) {
  if (base::Is(err, base::kAddressInUse)) return true;
  const std::string& text = err.Message();
  return text.find("address already in use") != std::string::npos ||
         text.find("Only one usage") != std::string::npos;
}

TestResult ListenResult(std::string_view what, const base::Status& listen) {
  if (listen)
    return {.ok = true, .message = "The gateway can listen on " + std::string(what) + "."};
  if (IsAddressInUse(listen.error())) {
    return {.ok = false,
            .message = std::string(what) +
                       " is already in use - by the running deployment of this gateway, or by "
                       "another program."};
  }
  return {.ok = false, .message = listen.error().Message()};
}

}  // namespace tarveloquin::adapter
