// The log function handed to every component: a level ("debug", "info", "warning", "error")
// and a finished message. An empty function logs nothing.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace tarveloquin::diag {

using LogFn = std::function<void(std::string_view level, std::string_view message)>;

template <typename... Args>
void Logf(const LogFn& log, std::string_view level, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!log) return;
  log(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarveloquin::diag
