#include "platform/host.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <array>

#include "base/text.hpp"

namespace tarveloquin::platform {

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool IsLoopbackAddress(std::string_view text) {
  // inet_pton reads up to the first NUL: a text with one inside would pass on its prefix.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  std::array<std::uint8_t, 16> addr{};
  if (inet_pton(AF_INET, terminated.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, terminated.c_str(), addr.data()) != 1) return false;
  bool zeroPrefix = true;
  for (int i = 0; i < 10; i++) zeroPrefix = zeroPrefix && addr[i] == 0;
  if (zeroPrefix && addr[10] == 0xff && addr[11] == 0xff) return addr[12] == 127;  // ::ffff:a.b.c.d
  for (int i = 0; i < 15; i++) {
    if (addr[i] != 0) return false;
  }
  return addr[15] == 1;  // ::1
}

bool IsLoopbackHost(std::string_view host) {
  return base::AsciiLower(host) == "localhost" || IsLoopbackAddress(host);
}

std::string HostName() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

}  // namespace tarveloquin::platform
