#include "api/ui.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "api/router.hpp"

namespace tarveloquin::api {

namespace {

std::string_view ContentTypeOf(std::string_view name) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    if (name.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One range of a "bytes=" Range header against a file of `size` bytes. nullopt: serve the
// whole file (no header, several ranges, or a form that is not understood); a range with
// first > last: not satisfiable.
std::optional<ByteRange> ParseRange(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash);
  std::string_view b = spec.substr(dash + 1);
  if (a.empty()) {
    auto n = ParseUint(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{1, 0};
    std::uint64_t len = std::min(*n, size);
    return ByteRange{size - len, size - 1};
  }
  auto first = ParseUint(a);
  if (!first) return std::nullopt;
  if (*first >= size) return ByteRange{1, 0};
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = ParseUint(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last};
}

}  // namespace

const std::string_view* UiTree::File(std::string_view name) const {
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

platform::HttpServerResponse ServeUi(const UiTree& tree, const platform::HttpServerRequest& http,
                                     std::string_view path) {
  std::string name = CleanPath(path);
  if (name.size() > 1 && name.ends_with('/')) name.pop_back();
  name.erase(0, 1);
  if (name.empty()) name = "index.html";

  platform::HttpServerResponse resp;
  const std::string_view* file = nullptr;
  std::string chosen;
  for (std::string candidate : {name, name + ".html", name + "/index.html"}) {
    if ((file = tree.File(candidate)) != nullptr) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (file == nullptr) {
    resp.status = 404;
    if (const std::string_view* page = tree.File("404.html")) {
      resp.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      resp.body = std::string(*page);
    } else {
      resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      resp.body = "404 page not found\n";
    }
    return resp;
  }
  resp.headers.emplace_back("Cache-Control", chosen.starts_with("_next/static/")
                                                 ? "public, max-age=31536000, immutable"
                                                 : "no-cache");
  resp.headers.emplace_back("Content-Type", std::string(ContentTypeOf(chosen)));
  if (chosen.ends_with("index.html")) {
    resp.body = std::string(*file);
    return resp;
  }
  resp.headers.emplace_back("Accept-Ranges", "bytes");
  std::optional<std::string> range = platform::HeaderValue(http.headers, "Range");
  std::optional<ByteRange> r = range ? ParseRange(*range, file->size()) : std::nullopt;
  if (!r) {
    resp.body = std::string(*file);
    return resp;
  }
  if (r->first > r->last) {
    resp.status = 416;
    resp.headers.emplace_back("Content-Range", fmt::format("bytes */{}", file->size()));
    return resp;
  }
  resp.status = 206;
  resp.headers.emplace_back("Content-Range",
                            fmt::format("bytes {}-{}/{}", r->first, r->last, file->size()));
  resp.body = std::string(file->substr(r->first, r->last - r->first + 1));
  return resp;
}

}  // namespace tarveloquin::api
