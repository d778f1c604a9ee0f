#include "api/ui.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::api {

const UiTree* FixtureUi();

namespace {

platform::HttpServerResponse Get(std::string path, std::string range = "") {
  platform::HttpServerRequest req;
  req.method = "GET";
  req.target = path;
  if (!range.empty()) req.headers.emplace_back("Range", range);
  return ServeUi(*FixtureUi(), req, path);
}

std::string HeaderOf(const platform::HttpServerResponse& r, std::string_view name) {
  return platform::HeaderValue(r.headers, name).value_or("<none>");
}

TEST(UiTest, ResolvesNamesInTheTree) {
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kImmutable = "public, max-age=31536000, immutable";
  struct Case {
    std::string path;
    int status;
    std::string body;  // start of the body
    std::string type;
    std::string cache;
  };
  const Case cases[] = {
      {"/", 200, "<!doctype html><title>dashboard", kHtml, "no-cache"},
      {"/index.html", 200, "<!doctype html><title>dashboard", kHtml, "no-cache"},
      // The folder "projects" is skipped: it is not a file.
      {"/projects", 200, "<!doctype html><title>projects", kHtml, "no-cache"},
      {"/projects/", 200, "<!doctype html><title>projects", kHtml, "no-cache"},
      {"/projects.html", 200, "<!doctype html><title>projects", kHtml, "no-cache"},
      {"/projects.txt", 200, "projects data", "text/plain; charset=utf-8", "no-cache"},
      {"/projects/data.txt", 200, "projects folder data", "text/plain; charset=utf-8", "no-cache"},
      {"/alarms/state.txt", 200, "alarms folder file", "text/plain; charset=utf-8", "no-cache"},
      {"/_next/static/chunks/main-1a2b3c.js", 200, "console.log", "text/javascript; charset=utf-8",
       kImmutable},
      {"/_next/static/chunks/app-9f8e.css", 200, "body{", "text/css; charset=utf-8", kImmutable},
      {"/favicon.ico", 200, std::string("\0\0\1\0", 4), "image/x-icon", "no-cache"},
      {"/empty.txt", 200, "", "text/plain; charset=utf-8", "no-cache"},
      {"/404", 200, "<!doctype html><title>not found", kHtml, "no-cache"},
      {"/nope", 404, "<!doctype html><title>not found", kHtml, "<none>"},
      {"/api/info", 404, "<!doctype html><title>not found", kHtml, "<none>"},
      {"/_next/static/", 404, "<!doctype html><title>not found", kHtml, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    EXPECT_EQ(HeaderOf(r, "Content-Type"), c.type);
    EXPECT_EQ(HeaderOf(r, "Cache-Control"), c.cache);
    EXPECT_EQ(HeaderOf(r, "Last-Modified"), "<none>");
    EXPECT_EQ(HeaderOf(r, "ETag"), "<none>");
  }
}

TEST(UiTest, ServesOneByteRange) {
  // The script is 31 bytes: console.log("0123456789abcdef")
  const std::string path = "/_next/static/chunks/main-1a2b3c.js";
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/31"},
      {"bytes=13-", 206, "0123456789abcdef\")", "bytes 13-30/31"},
      {"bytes=-2", 206, "\")", "bytes 29-30/31"},
      {"bytes=20-999", 206, "789abcdef\")", "bytes 20-30/31"},
      {"bytes=-999", 206, "console.log(\"0123456789abcdef\")", "bytes 0-30/31"},
      // Several ranges, or a form not understood: the whole file.
      {"bytes=0-1,4-5", 200, "console.log(\"0123456789abcdef\")", "<none>"},
      {"items=0-1", 200, "console.log(\"0123456789abcdef\")", "<none>"},
      {"bytes=5-2", 200, "console.log(\"0123456789abcdef\")", "<none>"},
      {"bytes=31-", 416, "", "bytes */31"},
      {"bytes=-0", 416, "", "bytes */31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Get(path, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(HeaderOf(r, "Content-Range"), c.contentRange);
  }
}

TEST(UiTest, TreeWithoutNotFoundPageAnswersPlainText) {
  UiTree tree;
  tree.files["index.html"] = "home";
  platform::HttpServerRequest req;
  auto r = ServeUi(tree, req, "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tarveloquin::api
