#include "api/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarveloquin::api {
namespace {

TEST(RouteMatchTest, PicksTheMostSpecificPattern) {
  const std::vector<std::string> patterns = {
      "/",                                         // 0
      "GET /api/info",                             // 1
      "GET /api/deployments/{version}",            // 2
      "GET /api/deployments/diff",                 // 3
      "POST /api/deployments/{version}/redeploy",  // 4
      "DELETE /api/users/{name}",                  // 5
      "GET /api/templates/{id}",                   // 6
      "PUT /api/templates/{id}",                   // 7
      "GET /files/",                               // 8
  };
  Router router;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    ASSERT_TRUE(router.Add(patterns[i], i)) << patterns[i];
  }
  struct Case {
    const char* method;
    const char* path;
    std::size_t route;
    const char* param;  // name=value of one wildcard, or empty
  };
  const Case cases[] = {
      {"GET", "/api/info", 1, ""},
      {"HEAD", "/api/info", 1, ""},
      {"DELETE", "/api/info", 0, ""},  // no route for the method: the catch-all
      {"POST", "/api/info", 0, ""},
      {"GET", "/api/info/", 0, ""},  // an exact path does not take a trailing slash
      {"GET", "/api/deployments/diff", 3, ""},
      {"GET", "/api/deployments/7", 2, "version=7"},
      {"GET", "/api/deployments/", 0, ""},  // a wildcard needs a non-empty segment
      {"POST", "/api/deployments/7/redeploy", 4, "version=7"},
      {"POST", "/api/deployments/diff/redeploy", 4, "version=diff"},
      {"DELETE", "/api/users/j%20doe", 5, "name=j doe"},
      {"DELETE", "/api/users/a+b%zz", 5, "name=a+b%zz"},  // read as a path, not a query
      {"PUT", "/api/templates/t1", 7, "id=t1"},
      {"GET", "/api/templates/t1/extra", 0, ""},
      {"GET", "/files/a/b.txt", 8, ""},
      {"GET", "/files", 0, ""},
      {"GET", "/", 0, ""},
      {"PATCH", "/anything/else", 0, ""},
  };
  for (const Case& c : cases) {
    Router::Match m = router.Find(c.method, c.path);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_FALSE(m.redirect);
    ASSERT_TRUE(m.route);
    EXPECT_EQ(*m.route, c.route);
    std::string param(c.param);
    if (!param.empty()) {
      auto eq = param.find('=');
      EXPECT_EQ(m.params[param.substr(0, eq)], param.substr(eq + 1));
    }
  }
}

TEST(RouteMatchTest, HeadPatternOfItsOwnBeatsGet) {
  Router router;
  ASSERT_TRUE(router.Add("GET /x", 1));
  ASSERT_TRUE(router.Add("HEAD /x", 2));
  EXPECT_EQ(router.Find("HEAD", "/x").route, 2u);
  EXPECT_EQ(router.Find("GET", "/x").route, 1u);
}

TEST(RouteMatchTest, RefusesAPatternThatMatchesTheSameRequests) {
  Router router;
  ASSERT_TRUE(router.Add("GET /api/users/{name}", 0));
  EXPECT_FALSE(router.Add("GET /api/users/{id}", 1));
  EXPECT_TRUE(router.Add("DELETE /api/users/{id}", 1));
  EXPECT_FALSE(router.Add("api/users", 2));
}

TEST(RouteMatchTest, UncleanPathsAreRedirectedBeforeMatching) {
  Router router;
  ASSERT_TRUE(router.Add("/", 0));
  struct Case {
    const char* path;
    const char* clean;
  };
  const Case cases[] = {
      {"//api/info", "/api/info"},
      {"/api//info", "/api/info"},
      {"/api/./info", "/api/info"},
      {"/api/x/../info", "/api/info"},
      {"/../api/info", "/api/info"},
      {"/projects//", "/projects/"},
      {"/projects/.", "/projects/"},
      {"/a/b/..", "/a/"},
      {"/..", "/"},
      {"", "/"},
      // A browser reads "/\\host" as "//host": the redirect must stay on this server.
      {"/\\evil.com/x/..", "/%5Cevil.com/"},
      {"//\\evil.com", "/%5Cevil.com"},
  };
  for (const Case& c : cases) {
    Router::Match m = router.Find("GET", c.path);
    ASSERT_TRUE(m.redirect) << c.path;
    EXPECT_EQ(*m.redirect, c.clean) << c.path;
    EXPECT_FALSE(m.route);
  }
  for (const char* clean : {"/", "/api/info", "/projects/", "/a.b/c..d/.e"}) {
    EXPECT_FALSE(router.Find("GET", clean).redirect) << clean;
  }
}

}  // namespace
}  // namespace tarveloquin::api
