// Requests through the fleet hub's tunnel: the user and role the hub names, the paths answered
// here, the sign-in paths refused, and the switch read on every request.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/installed.hpp"

namespace tarveloquin::api {
namespace {

using fixture::ApiFixture;

struct RemoteCall {
  std::string method = "GET";
  std::string target;
  std::optional<std::string> user;
  std::optional<std::string> role;
  std::string body;
};

platform::HttpServerResponse CallRemote(ApiFixture& f, const RemoteCall& c) {
  platform::HttpServerRequest req;
  req.method = c.method;
  req.target = c.target;
  req.peerAddress = "hub";
  if (c.user) req.headers.emplace_back("X-Remote-User", *c.user);
  if (c.role) req.headers.emplace_back("X-Remote-Role", *c.role);
  if (!c.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = c.body;
  return f.Api().RemoteHandler()(req);
}

base::Json BodyJson(const platform::HttpServerResponse& r) {
  return base::ParseJson(r.body).value_or(base::Json());
}

TEST(RemoteHandlerTest, TheSessionNamesTheUserAndRoleTheHubSends) {
  ApiFixture f;
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> role;
    std::string name;
    std::string wantRole;
  };
  const std::vector<Case> cases = {
      {"ann", "admin", "remote: ann", "admin"},
      {"J%C3%BCrgen%20K", "operator", "remote: Jürgen K", "operator"},
      {"ann", "Admin", "remote: ann", "viewer"},
      {"ann", "root", "remote: ann", "viewer"},
      {"ann", std::nullopt, "remote: ann", "viewer"},
      {std::nullopt, "viewer", "remote: somebody on the site", "viewer"},
      {"   ", "viewer", "remote: somebody on the site", "viewer"},
      {"%20%09", "viewer", "remote: somebody on the site", "viewer"},
      {"%zz", "viewer", "remote: somebody on the site", "viewer"},
      {"ann%2", "viewer", "remote: somebody on the site", "viewer"},
      {"a+b", "viewer", "remote: a+b", "viewer"},
  };
  for (const Case& c : cases) {
    auto r = CallRemote(f, {.target = "/api/session?x=1", .user = c.user, .role = c.role});
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(BodyJson(r), (base::Json{{"required", false},
                                       {"authenticated", true},
                                       {"user", c.name},
                                       {"role", c.wantRole},
                                       {"remote", true}}))
        << c.user.value_or("<none>") << " " << c.role.value_or("<none>");
    EXPECT_EQ(platform::HeaderValue(r.headers, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(platform::HeaderValue(r.headers, "Cache-Control"), "no-store");
    EXPECT_EQ(platform::HeaderValue(r.headers, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(platform::HeaderValue(r.headers, "Referrer-Policy"), "no-referrer");
  }
}

TEST(RemoteHandlerTest, PathsAnsweredWithoutTheRouteTable) {
  ApiFixture f;
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string error;
  };
  const std::string notOffered = "this gateway does not offer that remotely";
  const std::string noSignIn = "a remote session from the site has no sign-in of its own";
  const std::vector<Case> cases = {
      {"POST", "/api/login", 404, noSignIn},
      {"POST", "/api/logout", 404, noSignIn},
      {"GET", "/api/login?next=/", 404, noSignIn},
      {"GET", "/__remote/", 404, notOffered},
      {"GET", "/__remote/x", 404, notOffered},
      {"GET", "/__remote/shell", 404, notOffered},
      {"GET", "/__remote/shell/", 403,
       "a shell on the gateway is for the workspace's owner and its admins"},
      {"GET", "/__remote/screen/", 403,
       "the device's screen is for the workspace's owner and its admins"},
      {"GET", "/api/screen/helper", 404, notOffered},
      // The route table's own role check: a viewer may not roll back.
      {"POST", "/api/rollback", 403, "your role does not allow this action"},
  };
  for (const Case& c : cases) {
    auto r =
        CallRemote(f, {.method = c.method, .target = c.target, .user = "vic", .role = "viewer"});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(BodyJson(r)["error"], c.error) << c.target;
    EXPECT_EQ(platform::HeaderValue(r.headers, "X-Content-Type-Options"), "nosniff") << c.target;
  }
}

// The route table records the remote name, and the tunnel mark keeps switching on out of reach.
TEST(RemoteHandlerTest, RoutesSeeTheRemoteNameAndTheSwitchIsReadForEveryRequest) {
  ApiFixture f;
  auto get = CallRemote(f, {.target = "/api/remote-access", .user = "ann", .role = "viewer"});
  EXPECT_EQ(get.status, 200) << get.body;

  auto off = CallRemote(f, {.method = "POST",
                            .target = "/api/remote-access",
                            .user = "ann",
                            .role = "admin",
                            .body = R"({"allowed":false})"});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(f.Audit(),
            (std::vector<std::string>{"remote: ann:remote-access:from the site: allowed=false"}));

  // Off now: every request in the tunnel is refused, switching it on again included.
  const std::string turnedOff = "remote access from the site was turned off at this gateway";
  for (const RemoteCall& c : std::vector<RemoteCall>{
           {.target = "/api/session", .user = "ann", .role = "admin"},
           {.method = "POST",
           .target = "/api/remote-access",
           .user = "ann",
           .role = "admin",
           .body = R"({"allowed":true})"},
           {.target = "/api/login"},
           // Routes without a role of their own are refused as well.
           {.target = "/healthz", .user = "ann"},
           {.target = "/api/openapi.json", .user = "ann"},
           {.target = "/", .user = "ann"},
       }) {
    auto r = CallRemote(f, c);
    EXPECT_EQ(r.status, 403) << c.target;
    EXPECT_EQ(BodyJson(r)["error"], turnedOff) << c.target;
  }
  EXPECT_FALSE(f.Api().RemoteAllowed());

  // Switched on at the gateway: the open tunnel serves again.
  ASSERT_EQ(f.Send("POST", "/api/remote-access", R"({"allowed":true})").status, 200);
  EXPECT_EQ(CallRemote(f, {.target = "/api/session", .user = "ann"}).status, 200);
}

// The hub's user header is the site's own text: percent-encoded line breaks and escape sequences
// in it must not write a line of their own into gateway.log or the audit.
TEST(RemoteHandlerTest, AForgedNameStaysOneVisibleLine) {
  ApiFixture f;
  const std::string forged =
      "Ann%0A2025-03-07T13:05:09.042Z INFO    remote access from the site turned on by "
      "local%1B[2J%C2%9B";
  auto off = CallRemote(f, {.method = "POST",
                            .target = "/api/remote-access",
                            .user = forged,
                            .role = "admin",
                            .body = R"({"allowed":false})"});
  ASSERT_EQ(off.status, 200) << off.body;

  const std::string shown =
      "remote: Ann\\n2025-03-07T13:05:09.042Z INFO    remote access from the site turned on by "
      "local\\x1b[2J\\u009b";
  std::ifstream in(f.Log().Path(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = file.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(file.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 1u) << file;
  EXPECT_TRUE(lines[0].ends_with(" INFO    remote access from the site turned off by " + shown))
      << lines[0];
  EXPECT_EQ(file.find('\x1b'), std::string::npos);

  EXPECT_EQ(f.Audit(),
            (std::vector<std::string>{shown + ":remote-access:from the site: allowed=false"}));
}

}  // namespace
}  // namespace tarveloquin::api
