#include "api/router.hpp"

#include <algorithm>

#include "base/percent.hpp"

namespace tarveloquin::api {

namespace {

// Rank of a pattern at one segment position: a literal beats a wildcard, which beats the rest of
// a subtree.
int RankAt(const std::vector<Router::Segment>& segments, std::size_t i) {
  if (i >= segments.size()) return 0;
  return segments[i].wildcard ? 1 : 2;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // A trailing slash (also one written as "/." or "/..") stays.
  bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..");
  if (trailing) out += '/';
  return out;
}

std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return out;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      out.emplace_back(path.substr(pos));
      break;
    }
    out.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

base::Status Router::Add(std::string_view pattern, std::size_t route) {
  Pattern p;
  p.route = route;
  std::string_view path = pattern;
  if (std::size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    p.method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
  }
  if (!path.starts_with('/')) return base::Failf("route pattern {} has no path", pattern);
  std::vector<std::string> segs = PathSegments(path);
  if (!segs.empty() && segs.back().empty()) {
    segs.pop_back();
    p.subtree = true;
  }
  if (path == "/") p.subtree = true;
  for (std::string& s : segs) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      p.segments.push_back({s.substr(1, s.size() - 2), true});
    } else {
      p.segments.push_back({std::move(s), false});
    }
  }
  for (const Pattern& q : patterns_) {
    bool same = q.method == p.method && q.subtree == p.subtree &&
                q.segments.size() == p.segments.size() &&
                std::equal(q.segments.begin(), q.segments.end(), p.segments.begin(),
                           [](const Segment& a, const Segment& b) {
                             return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
                           });
    if (same) return base::Failf("route pattern {} is registered twice", pattern);
  }
  patterns_.push_back(std::move(p));
  return {};
}

bool Router::Matches(const Pattern& p, std::string_view method,
                     const std::vector<std::string>& segments,
                     std::map<std::string, std::string>* params) {
  if (!p.method.empty() && p.method != method && !(p.method == "GET" && method == "HEAD")) {
    return false;
  }
  if (p.subtree ? segments.size() <= p.segments.size() && !p.segments.empty()
                : segments.size() != p.segments.size()) {
    return false;
  }
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    const Segment& s = p.segments[i];
    if (s.wildcard) {
      if (segments[i].empty()) return false;
    } else if (s.text != segments[i]) {
      return false;
    }
  }
  if (params != nullptr) {
    for (std::size_t i = 0; i < p.segments.size(); ++i) {
      if (p.segments[i].wildcard)
        (*params)[p.segments[i].text] = base::PercentDecodePath(segments[i]);
    }
  }
  return true;
}

int Router::Compare(const Pattern& a, const Pattern& b) {
  std::size_t n = std::max(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ra = RankAt(a.segments, i);
    int rb = RankAt(b.segments, i);
    if (ra != rb) return ra > rb ? -1 : 1;
  }
  if (a.subtree != b.subtree) return a.subtree ? 1 : -1;
  if (a.method.empty() != b.method.empty()) return a.method.empty() ? 1 : -1;
  // GET answers HEAD too, but a HEAD pattern of its own is the closer one.
  return 0;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  std::string clean = CleanPath(path);
  if (clean != path) {
    // A backslash is written escaped, so that no browser reads "/\\host" as another server.
    std::string location;
    for (char c : clean) {
      if (c == '\\') {
        location += "%5C";
      } else {
        location += c;
      }
    }
    m.redirect = std::move(location);
    return m;
  }
  std::vector<std::string> segments = PathSegments(path);
  const Pattern* best = nullptr;
  for (const Pattern& p : patterns_) {
    if (!Matches(p, method, segments, nullptr)) continue;
    if (best == nullptr || Compare(p, *best) < 0 ||
        (Compare(p, *best) == 0 && p.method == method && best->method != method)) {
      best = &p;
    }
  }
  if (best == nullptr) return m;
  m.route = best->route;
  Matches(*best, method, segments, &m.params);
  return m;
}

}  // namespace tarveloquin::api
