// The configuration UI carried inside the program: its files by path ("index.html",
// "_next/static/chunks/x.js") and the handler that serves them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http_server.hpp"

namespace tarveloquin::api {

struct UiTree {
  std::map<std::string, std::string_view, std::less<>> files;

  // A file of the tree (a folder is not one).
  const std::string_view* File(std::string_view name) const;
};

// The UI as the build embedded it from "ui/out"; null when the build had no UI.
const UiTree* EmbeddedUi();

// Serves a request that no route took from the tree: pages by name (with ".html" or
// "/index.html" added), static files with byte ranges, the not-found page otherwise.
platform::HttpServerResponse ServeUi(const UiTree& tree, const platform::HttpServerRequest& http,
                                     std::string_view path);

}  // namespace tarveloquin::api
