#include "service/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tarveloquin::service {

std::string DefaultDataDir() {
  if (const char* v = std::getenv("TARVELOQUIN_GATEWAY_DATA"); v != nullptr && *v != '\0') {
    return v;
  }
  if (::geteuid() == 0) return "/var/lib/tarveloquin/gateway";
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
      home = h;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home = pw->pw_dir;
    }
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return (base / "tarveloquin" / "gateway").string();
}

}  // namespace tarveloquin::service
