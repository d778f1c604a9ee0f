// The application window's page, carried inside the program (the build embeds the folder web/).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tarveloquin::cmd::console {

// The files by name ("index.html", "app.js").
struct WebFiles {
  std::map<std::string, std::string_view, std::less<>> files;
};
const WebFiles* ConsoleWebFiles();

}  // namespace tarveloquin::cmd::console
