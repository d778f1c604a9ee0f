// The route multiplexer of the management API: patterns of an optional method and a path whose
// segments in braces are wildcards of one non-empty segment.
//
// Choosing among patterns that match: a GET pattern also matches HEAD; a pattern without a
// method matches every method; a path that ends in "/" matches every path below it ("/" matches
// everything). A literal segment beats a wildcard at the same place, an exact path beats a
// subtree, and a pattern with a method beats one without. A path that is not clean (doubled
// slashes, "." or ".." segments) is redirected to its clean form before any pattern is chosen.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::api {

// The clean form of a URL path: one leading "/", no empty, "." or ".." segments, a trailing "/"
// kept when the path had one (and is not just "/").
std::string CleanPath(std::string_view path);

// Routes carry the index their owner gave them; the owner keeps the handlers.
class Router {
 public:
  struct Match {
    std::optional<std::size_t> route;  // absent: nothing matched
    // Wildcard values, percent-decoded as path segments: an escape that does not read stays.
    std::map<std::string, std::string> params;
    std::optional<std::string> redirect;  // the clean path to answer 301 with
  };

  // "GET /api/users/{name}" or "/" (no method). Refuses a pattern that matches exactly the same
  // requests as one already added.
  base::Status Add(std::string_view pattern, std::size_t route);

  // `path` is the request's path without its query.
  Match Find(std::string_view method, std::string_view path) const;

  struct Segment {
    std::string text;  // a wildcard's name
    bool wildcard = false;
  };

 private:
  struct Pattern {
    std::string method;  // empty: any
    std::vector<Segment> segments;
    bool subtree = false;  // the path ends in "/"
    std::size_t route = 0;
  };
  // Negative when a is more specific than b, positive when b is, 0 when neither is.
  static int Compare(const Pattern& a, const Pattern& b);
  static bool Matches(const Pattern& p, std::string_view method,
                      const std::vector<std::string>& segments,
                      std::map<std::string, std::string>* params);

  std::vector<Pattern> patterns_;
};

// Splits a clean path into its segments; a trailing "/" gives a last empty segment.
std::vector<std::string> PathSegments(std::string_view path);

}  // namespace tarveloquin::api
