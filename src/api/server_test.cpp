#include "api/server.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/password.hpp"
#include "api/test_client.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {

const UiTree* FixtureUi();

namespace {

using namespace std::chrono_literals;

using Answer = httptest::HttpAnswer;
using Call = httptest::HttpCall;

using fixture::ApiFixture;

// A few routes of the pipeline's own cases.
void AddPipelineRoutes(Server& server) {
  auto whoAmI = [](Request& r) -> base::Result<Reply> {
    Identity who = IdentityOf(r);
    return base::Json{{"role", who.role}, {"user", who.name}};
  };
  ASSERT_TRUE(server.Handle("GET /api/t/viewer", kRoleViewer, whoAmI));
  ASSERT_TRUE(server.Handle("POST /api/t/operator", kRoleOperator, whoAmI));
  ASSERT_TRUE(server.Handle("GET /api/t/conflict", kRoleViewer, [](Request&) {
    return base::Result<Reply>(base::Fail(base::Wrapf(ApiError(409, "already running"), "start")));
  }));
  ASSERT_TRUE(server.Handle("GET /api/t/plain", kRoleViewer, [](Request&) {
    return base::Result<Reply>(base::Fail("disk <full> & gone"));
  }));
  ASSERT_TRUE(server.Handle("GET /api/t/download/{name}", kRoleViewer, [](Request& r) {
    return base::Result<Reply>(RawResponse{"application/zip", r.Param("name"), "PK\x03\x04"});
  }));
  ASSERT_TRUE(server.Handle("POST /api/t/body", kRoleViewer, [](Request& r) {
    std::string user;
    std::string password;
    auto st = ReadJsonBody(r, [&](base::ObjectReader& rd) {
      rd.Get("user", user);
      rd.Get("password", password);
    });
    if (!st) return base::Result<Reply>(base::Fail(st.error()));
    return base::Result<Reply>(base::Json{{"password", password}, {"user", user}});
  }));
}

// The API in `options` on the host "PLC-GW", with the pipeline's routes.
fixture::FixtureOptions PipelineApi(Options options, platform::HttpServerOptions http = {}) {
  return {.api = std::move(options),
          .http = std::move(http),
          .hostName = "PLC-GW",
          .routes = AddPipelineRoutes};
}

// A request whose sign-in fails waits on the clock: move it on once the request sleeps.
Answer SendFailingSignIn(ApiFixture& api, const Call& c) {
  auto pending = std::async(std::launch::async, [&] { return api.Send(c); });
  // The password check before the wait can be slow on a busy machine: move the clock on
  // whenever the request sleeps, until it has answered.
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (api.Clock().Sleepers() > 0) api.Clock().Advance(kLoginFailureDelay);
  }
  return pending.get();
}

// "user:action" of every audit record, newest first.
std::vector<std::string> AuditUserActions(ApiFixture& api) {
  std::vector<std::string> out;
  for (const auto& e : api.AuditLog()) out.push_back(e.user + ":" + e.action);
  return out;
}

enum class Mode { kLocal, kLan, kRemote };

Options OptionsFor(Mode mode, std::string devOrigin = "") {
  Options o;
  o.version = "1.2.3";
  o.remote = mode == Mode::kRemote;
  o.lan = mode == Mode::kLan;
  o.devOrigin = std::move(devOrigin);
  return o;
}

TEST(GuardTest, AdmissionByHostAndOrigin) {
  const std::string kCrossOrigin = "cross-origin requests are not allowed";
  const std::string kNotLocal =
      "remote management is disabled; this API only answers local requests";
  struct Case {
    Mode mode;
    std::string host;
    std::string origin;
    int status;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {Mode::kLocal, "127.0.0.1:8787", "", 200, ""},
      {Mode::kLocal, "localhost:8787", "", 200, ""},
      {Mode::kLocal, "[::1]:8787", "", 200, ""},
      {Mode::kLocal, "127.9.8.7", "", 200, ""},
      {Mode::kLocal, "[::ffff:127.0.0.1]:8787", "", 200, ""},
      {Mode::kLocal, "LOCALHOST:8787", "", 200, ""},  // host names are not case-sensitive
      {Mode::kLocal, "", "", 403, kNotLocal},
      {Mode::kLocal, "192.168.1.20:8787", "", 403, kNotLocal},
      {Mode::kLocal, "plc-gw:8787", "", 403, kNotLocal},
      {Mode::kLan, "192.168.1.20:8787", "", 200, ""},
      {Mode::kLan, "[fe80::1]:8787", "", 200, ""},
      {Mode::kLan, "plc-gw:8787", "", 200, ""},
      {Mode::kLan, "PLC-GW.local", "", 200, ""},
      {Mode::kLan, "plc-gw.local.", "", 200, ""},
      {Mode::kLan, "localhost:8787", "", 200, ""},
      {Mode::kLan, "other-host:8787", "", 403, kNotLocal},
      {Mode::kLan, "plc-gw.example:8787", "", 403, kNotLocal},
      {Mode::kRemote, "gateway.example.com", "", 200, ""},
      // Origin: the same host and port under either scheme; nothing else.
      {Mode::kLocal, "127.0.0.1:8787", "http://127.0.0.1:8787", 200, ""},
      {Mode::kLocal, "127.0.0.1:8787", "https://127.0.0.1:8787", 200, ""},
      {Mode::kLocal, "127.0.0.1:8787", "http://localhost:8787", 403, kCrossOrigin},
      {Mode::kLocal, "127.0.0.1:8787", "http://127.0.0.1:8788", 403, kCrossOrigin},
      {Mode::kLan, "plc-gw:8787", "http://evil.example", 403, kCrossOrigin},
      {Mode::kRemote, "gw.example", "https://gw.example", 200, ""},
      {Mode::kRemote, "gw.example", "https://attacker.example", 403, kCrossOrigin},
  };
  for (Mode mode : {Mode::kLocal, Mode::kLan, Mode::kRemote}) {
    ApiFixture api(PipelineApi(OptionsFor(mode)));
    for (const Case& c : cases) {
      if (c.mode != mode) continue;
      SCOPED_TRACE(c.host + " " + c.origin);
      Answer a = api.Send({.path = "/", .host = c.host, .origin = c.origin});
      EXPECT_EQ(a.status, c.status);
      if (!c.error.empty()) {
        EXPECT_EQ(a.Error(), c.error);
      }
      // Security headers go on every answer, refusals included; HSTS only in remote mode.
      EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
      EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(a.Header("Strict-Transport-Security").has_value(), mode == Mode::kRemote);
      if (mode == Mode::kRemote) {
        EXPECT_EQ(a.Header("Strict-Transport-Security"), "max-age=31536000");
      }
    }
  }
}

TEST(GuardTest, DevelopmentOriginGetsCorsAndPreflight) {
  for (Mode mode : {Mode::kLocal, Mode::kRemote}) {
    ApiFixture api(PipelineApi(OptionsFor(mode, "http://localhost:3000")));
    // A preflight ends at the guard, before the sign-in that remote mode asks for.
    Answer pre = api.Send({.method = "OPTIONS",
                           .path = "/api/t/viewer",
                           .host = "127.0.0.1:8787",
                           .origin = "http://localhost:3000"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(pre.Header("Vary"), "Origin");
    // A same-origin request carries no CORS headers.
    Answer same =
        api.Send({.path = "/", .host = "127.0.0.1:8787", .origin = "http://127.0.0.1:8787"});
    EXPECT_EQ(same.status, 200);
    EXPECT_FALSE(same.Header("Access-Control-Allow-Origin"));
  }
}

TEST(SessionTest, RemoteModeRequiresSignInOnApiPaths) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote)));
  api.AddUser("ops", "operator", "0123456789");
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/t/viewer", 401}, {"POST", "/api/logout", 401},
      {"POST", "/api/login/", 401},  // only the exact path is open
      {"GET", "/api/session", 200},  {"GET", "/healthz", 200},
      {"GET", "/index.html", 200},
  };
  for (const Case& c : cases) {
    Answer a = api.Send({.method = c.method, .path = c.path});
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.status == 401) {
      EXPECT_EQ(a.Error(), "sign in required");
    }
  }
  base::Json anon = api.Send({.path = "/api/session"}).Json();
  EXPECT_EQ(anon,
            base::Json::parse(R"({"authenticated":false,"required":true,"role":"","user":""})"));

  Answer login = api.Send({.method = "POST",
                           .path = "/api/login",
                           .body = R"({"USER":"ops","Password":"0123456789"})"});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.body, "{\"role\":\"operator\",\"user\":\"ops\"}\n");
  std::string setCookie = login.Header("Set-Cookie").value_or("");
  std::string pair = setCookie.substr(0, setCookie.find(';'));
  ASSERT_TRUE(pair.starts_with("qel_session="));
  EXPECT_EQ(pair.size(), std::string("qel_session=").size() + 43);
  EXPECT_EQ(setCookie.substr(pair.size()), "; Path=/; Secure; HttpOnly; SameSite=Strict");

  base::Json who = api.Send({.path = "/api/t/viewer", .cookie = pair}).Json();
  EXPECT_EQ(who["user"], "ops");
  EXPECT_EQ(who["role"], "operator");
  EXPECT_EQ(api.Send({.path = "/api/session", .cookie = "a=b; " + pair}).Json(),
            base::Json::parse(
                R"({"authenticated":true,"required":true,"role":"operator","user":"ops"})"));
  EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = "qel_session=forged"}).status, 401);
}

TEST(SessionTest, IdleSessionsExpireAfterThirtyMinutes) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote)));
  api.AddUser("ann", "viewer", "0123456789");
  std::string cookie = api.SignIn("ann", "0123456789");
  // Every use restarts the idle time.
  for (int i = 0; i < 3; ++i) {
    api.Clock().Advance(29min);
    EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = cookie}).status, 200) << i;
  }
  api.Clock().Advance(31min);
  EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = cookie}).status, 401);
  EXPECT_EQ(api.Api().SessionCount(), 0u);
}

TEST(SessionTest, SessionsAreIndependentAndEndWithTheirAccount) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote)));
  api.AddUser("root", "admin", "admin-password");
  api.AddUser("ann", "viewer", "0123456789");
  api.AddUser("bob", "viewer", "0123456789");
  std::string admin = api.SignIn("root", "admin-password");
  std::string ann1 = api.SignIn("ann", "0123456789");
  std::string ann2 = api.SignIn("ann", "0123456789");
  std::string bob = api.SignIn("bob", "0123456789");
  EXPECT_NE(ann1, ann2);

  EXPECT_EQ(api.Send({.method = "POST", .path = "/api/logout", .cookie = ann1}).Json(),
            base::Json::parse(R"({"ok":true})"));
  EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = ann1}).status, 401);
  EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = ann2}).status, 200);

  // Saving an account again (new role) ends its sessions; others stay.
  Answer save = api.Send({.method = "PUT",
                          .path = "/api/users",
                          .cookie = admin,
                          .body = R"({"name":"ann","role":"operator","password":"0123456789"})"});
  EXPECT_EQ(save.status, 200) << save.body;
  EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = ann2}).status, 401);
  EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = bob}).status, 200);

  Answer del = api.Send({.method = "DELETE", .path = "/api/users/bob", .cookie = admin});
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = bob}).status, 401);
  EXPECT_EQ(api.Send({.path = "/api/t/viewer", .cookie = admin}).status, 200);
}

TEST(SessionTest, FailedSignInsWaitAuditAndLockTheAddressOut) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote)));
  api.AddUser("ann", "viewer", "0123456789");
  const std::string wrongBody = R"({"user":"ann","password":"wrong-password"})";
  const std::string goodBody = R"({"user":"ann","password":"0123456789"})";

  Answer unknown = SendFailingSignIn(
      api, {.method = "POST", .path = "/api/login", .body = R"({"user":"nobody","password":"x"})"});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.Error(), "wrong user name or password");
  EXPECT_FALSE(unknown.Header("Set-Cookie"));
  for (int i = 1; i < kLoginFailureLimit; ++i) {
    EXPECT_EQ(
        SendFailingSignIn(api, {.method = "POST", .path = "/api/login", .body = wrongBody}).status,
        401);
  }
  // Ten failures from one address within ten minutes: even the right password is refused.
  Answer locked =
      SendFailingSignIn(api, {.method = "POST", .path = "/api/login", .body = goodBody});
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.Error(), "wrong user name or password");
  EXPECT_EQ(api.Api().SessionCount(), 0u);

  api.Clock().Advance(kLoginLockout);
  EXPECT_EQ(api.Send({.method = "POST", .path = "/api/login", .body = goodBody}).status, 200);

  auto actions = AuditUserActions(api);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "ann:login");
  EXPECT_EQ(actions.back(), "nobody:login-failed");
  auto log = api.Db().AuditLog(100);
  ASSERT_TRUE(log && !log->empty());
  EXPECT_TRUE(log->back().detail.starts_with("from 127.0.0.1:")) << log->back().detail;
}

// A flood of failed sign-ins, with long names and from a locked-out address, leaves a bounded
// trail: each checked attempt with at most 128 bytes of its name (never half a character), one
// record per lock-out, and the API answers afterwards.
TEST(SessionTest, FailedSignInFloodIsBoundedInTheAuditTrail) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote)));
  api.AddUser("ann", "viewer", "0123456789");
  // 1 + 150 * 2 bytes: the 128-byte cut falls inside a two-byte character.
  std::string longName = "a";
  for (int i = 0; i < 150; ++i) longName += "\u00e9";
  const std::string floodBody = R"({"user":")" + longName + R"(","password":"wrong-password"})";

  auto countFailed = [&] {
    auto log = api.Db().AuditLog(1000);
    EXPECT_TRUE(log);
    std::size_t n = 0;
    for (const auto& e : *log) n += e.action == "login-failed" ? 1 : 0;
    return n;
  };
  for (int lockOut = 1; lockOut <= 2; ++lockOut) {
    SCOPED_TRACE(lockOut);
    // Attempts in parallel and one after another: the same ten guesses, then refusals.
    std::vector<std::future<Answer>> burst;
    for (int i = 0; i < 40; ++i) {
      burst.push_back(std::async(std::launch::async, [&] {
        return api.Send({.method = "POST", .path = "/api/login", .body = floodBody});
      }));
    }
    auto pending = [&] {
      return std::ranges::any_of(burst, [](auto& f) {
        return f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready;
      });
    };
    while (pending()) {
      if (api.Clock().Sleepers() > 0) api.Clock().Advance(kLoginFailureDelay);
    }
    for (auto& f : burst) EXPECT_EQ(f.get().status, 401);
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(SendFailingSignIn(api, {.method = "POST", .path = "/api/login", .body = floodBody})
                    .status,
                401);
    }
    EXPECT_EQ(countFailed(), static_cast<std::size_t>(lockOut * (kLoginFailureLimit + 1)));
    api.Clock().Advance(kLoginLockout);
  }

  std::string kept = "a";
  for (int i = 0; i < 63; ++i) kept += "\xc3\xa9";  // 127 bytes: the next character does not fit
  auto log = api.Db().AuditLog(1000);
  ASSERT_TRUE(log);
  std::size_t lockOutNotes = 0;
  for (const auto& e : *log) {
    EXPECT_EQ(e.user, kept);
    EXPECT_TRUE(e.detail.starts_with("from 127.0.0.1:")) << e.detail;
    lockOutNotes += e.detail.find("too many failed sign-ins") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(lockOutNotes, 2U);

  // The API answers afterwards, sign-in included.
  EXPECT_EQ(api.Send({.path = "/api/session"}).status, 200);
  EXPECT_EQ(api.Send({.method = "POST",
                      .path = "/api/login",
                      .body = R"({"user":"ann","password":"0123456789"})"})
                .status,
            200);
}

TEST(SessionTest, SignInSweepsExpiredSessions) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote)));
  api.AddUser("ann", "viewer", "0123456789");
  api.SignIn("ann", "0123456789");
  api.SignIn("ann", "0123456789");
  api.Clock().Advance(31min);
  EXPECT_EQ(api.Api().SessionCount(), 2u);
  api.SignIn("ann", "0123456789");
  EXPECT_EQ(api.Api().SessionCount(), 1u);
}

TEST(SessionTest, LocalModeCallersAreTheLocalAdministrator) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kLocal)));
  EXPECT_EQ(api.Send({.path = "/api/session"}).body,
            "{\"required\":false,\"role\":\"admin\",\"user\":\"local\"}\n");
  base::Json who = api.Send({.method = "POST", .path = "/api/t/operator"}).Json();
  EXPECT_EQ(who["user"], "local");
  EXPECT_EQ(who["role"], "admin");
}

TEST(SessionTest, LanModeReadsSessionsButNeverAsksForOne) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kLan)));
  api.AddUser("ops", "operator", "0123456789");
  // From this machine: the local administrator.
  EXPECT_EQ(api.Send({.path = "/api/session"}).Json(),
            base::Json::parse(
                R"({"authenticated":false,"required":false,"role":"admin","user":"local"})"));

  // From elsewhere on the network (the handler called as the server would for such a peer).
  auto handler = api.Api().Handler();
  auto fromLan = [&](std::string method, std::string target, std::string cookie) {
    platform::HttpServerRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = {{"Host", "plc-gw:8787"}};
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    req.peerAddress = "192.168.1.50";
    req.peerPort = 50000;
    return handler(req);
  };
  auto parse = [](const platform::HttpServerResponse& r) {
    return base::ParseJson(r.body).value();
  };
  EXPECT_EQ(parse(fromLan("GET", "/api/session", "")),
            base::Json::parse(
                R"({"authenticated":false,"required":false,"role":"viewer","user":"anonymous"})"));
  EXPECT_EQ(fromLan("GET", "/api/t/viewer", "").status, 200);
  auto refused = fromLan("POST", "/api/t/operator", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parse(refused)["error"], "your role does not allow this action");

  Answer login = api.Send({.method = "POST",
                           .path = "/api/login",
                           .host = "plc-gw:8787",
                           .body = R"({"user":"ops","password":"0123456789"})"});
  ASSERT_EQ(login.status, 200);
  std::string setCookie = login.Header("Set-Cookie").value_or("");
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << setCookie;
  std::string pair = setCookie.substr(0, setCookie.find(';'));
  EXPECT_EQ(parse(fromLan("GET", "/api/session", pair)),
            base::Json::parse(
                R"({"authenticated":true,"required":false,"role":"operator","user":"ops"})"));
  EXPECT_EQ(parse(fromLan("POST", "/api/t/operator", pair))["user"], "ops");
  // An expired session falls back to the anonymous viewer, without a 401.
  api.Clock().Advance(31min);
  EXPECT_EQ(fromLan("POST", "/api/t/operator", pair).status, 403);
}

TEST(PipelineTest, RoleChecksAndReplies) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote)));
  api.AddUser("viewer1", "viewer", "0123456789");
  api.AddUser("oper1", "operator", "0123456789");
  api.AddUser("odd1", "guest", "0123456789");
  std::string viewer = api.SignIn("viewer1", "0123456789");
  std::string oper = api.SignIn("oper1", "0123456789");
  std::string odd = api.SignIn("odd1", "0123456789");
  struct Case {
    std::string who;
    std::string method;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {viewer, "POST", "/api/t/operator", 403},
      {viewer, "GET", "/api/t/viewer", 200},
      {oper, "GET", "/api/t/viewer", 200},
      {oper, "POST", "/api/t/operator", 200},
      {oper, "GET", "/api/users", 403},
      {odd, "GET", "/api/t/viewer", 403},  // a role outside the three ranks 0
      {odd, "GET", "/api/session", 200},   // but still reaches routes without a wrapper
  };
  for (const Case& c : cases) {
    Answer a = api.Send({.method = c.method, .path = c.path, .cookie = c.who});
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.method << " " << c.path;
    if (c.status == 403) {
      EXPECT_EQ(a.Error(), "your role does not allow this action");
    }
  }

  Answer conflict = api.Send({.path = "/api/t/conflict", .cookie = viewer});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.Error(), "already running");
  Answer plain = api.Send({.path = "/api/t/plain", .cookie = viewer});
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, "{\"error\":\"disk \\u003cfull\\u003e \\u0026 gone\"}\n");
  EXPECT_EQ(plain.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(plain.Header("Cache-Control"), "no-store");

  Answer download = api.Send({.path = "/api/t/download/site%201.zip", .cookie = viewer});
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "PK\x03\x04");
  EXPECT_EQ(download.Header("Content-Type"), "application/zip");
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"site 1.zip\"");
  EXPECT_EQ(download.Header("Cache-Control"), "no-store");
}

TEST(PipelineTest, JsonBodies) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kLocal)));
  struct Case {
    std::string body;
    int status;
    std::string reply;  // the reply's body, or the start of its error
  };
  const Case cases[] = {
      {R"({"USER":"a","password":"b","extra":1})", 200, "{\"password\":\"b\",\"user\":\"a\"}\n"},
      {"", 400, "request body is not valid JSON: "},
      {"{", 400, "request body is not valid JSON: "},
      {"[1]", 400, "request body is not valid JSON: "},
      {R"({"user":5})", 400, "request body is not valid JSON: "},
  };
  for (const Case& c : cases) {
    Answer a = api.Send({.method = "POST", .path = "/api/t/body", .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.reply);
    } else {
      EXPECT_TRUE(a.Error().starts_with(c.reply)) << a.Error();
      EXPECT_GT(a.Error().size(), c.reply.size()) << "the reader's description is missing";
    }
  }
}

TEST(PipelineTest, MatchingOverTheWire) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kLocal)));
  Answer head = api.Send({.method = "HEAD", .path = "/api/t/viewer"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  Answer moved = api.Send({.path = "/api//t/./viewer?x=1"});
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/api/t/viewer?x=1");
  // A method without a route, and unknown paths, reach the catch-all.
  for (const char* path : {"/api/t/viewer", "/anything"}) {
    Answer a = api.Send({.method = "DELETE", .path = path});
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Json(), base::Json::parse(R"({"api":"/api/openapi.json","name":"Veltrane",)"
                                          R"("ui":"not embedded in this build"})"));
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  }
}

// A request the API never answers fails the test that sent it, so that a check of the body alone
// (a member that reads as null, a list that reads as empty) cannot pass on silence.
TEST(ApiFixtureTest, NoAnswerFailsTheTest) {
  ApiFixture api;
  api.StopApi();
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(api.Send("GET", "/api/writes").Json()["writers"].is_null()),
                          "no HTTP answer to GET /api/writes");
}

TEST(PipelineTest, UiCatchAllKeepsTheGuard) {
  Options o = OptionsFor(Mode::kRemote);
  o.ui = FixtureUi();
  ApiFixture api(PipelineApi(o));
  Answer home = api.Send({.path = "/"});
  EXPECT_EQ(home.status, 200);
  EXPECT_TRUE(home.body.starts_with("<!doctype html><title>dashboard")) << home.body;
  EXPECT_EQ(home.Header("X-Frame-Options"), "DENY");
  // An API path whose method has no route gets the not-found page; a wrapped route still asks
  // for the session first.
  Answer del = api.Send({.method = "DELETE", .path = "/api/session"});
  EXPECT_EQ(del.status, 404);
  EXPECT_TRUE(del.body.starts_with("<!doctype html><title>not found")) << del.body;
  EXPECT_FALSE(del.Header("Cache-Control"));
  EXPECT_EQ(api.Send({.method = "DELETE", .path = "/api/t/viewer"}).status, 401);
}

TEST(AccountsTest, SaveListAndDelete) {
  ApiFixture api(PipelineApi(OptionsFor(Mode::kLocal)));
  const std::string kIncomplete =
      "a user needs a name, a role (admin, operator, viewer) and a password of at least 10 "
      "characters";
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {R"({"name":"ann","role":"viewer","password":"123456789"})", 400},
      {R"({"name":"","role":"viewer","password":"0123456789"})", 400},
      {R"({"name":"ann","role":"root","password":"0123456789"})", 400},
      {R"({"name":"ann","role":"viewer"})", 400},
      // Ten bytes, five characters: the length counts bytes.
      {"{\"name\":\"ann\",\"role\":\"viewer\",\"password\":"
       "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}",
       200},
  };
  for (const Case& c : cases) {
    Answer a = api.Send({.method = "PUT", .path = "/api/users", .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(a.Error(), kIncomplete);
    }
  }
  base::Json first = api.Send({.path = "/api/users"}).Json();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["role"], "viewer");
  EXPECT_FALSE(first[0].contains("passwordHash"));

  // Saving again changes role and password but keeps the creation time.
  api.Clock().Advance(1h);
  EXPECT_EQ(api.Send({.method = "PUT",
                      .path = "/api/users",
                      .body = R"({"name":"ann","role":"admin","password":"another-one"})"})
                .status,
            200);
  base::Json second = api.Send({.path = "/api/users"}).Json();
  EXPECT_EQ(second[0]["role"], "admin");
  EXPECT_EQ(second[0]["createdAt"], first[0]["createdAt"]);
  EXPECT_TRUE(CheckPassword(api.Db().User("ann")->passwordHash, "another-one"));

  // Deleting the only administrator, and a name that does not exist, both succeed.
  EXPECT_EQ(api.Send({.method = "DELETE", .path = "/api/users/ann"}).status, 200);
  EXPECT_EQ(api.Send({.method = "DELETE", .path = "/api/users/ghost"}).status, 200);
  EXPECT_EQ(api.Send({.path = "/api/users"}).body, "[]\n");
  EXPECT_EQ(AuditUserActions(api),
            (std::vector<std::string>{"local:user-delete", "local:user-delete", "local:user-save",
                                      "local:user-save"}));
}

// curl as the client: what a browser-like peer sees of cookies and headers over TLS and plain
// http.
TEST(CurlTest, RemoteModeOverTlsSignsInWithACookieJar) {
  tarveloquin::testing::TempDir dir;
  std::string cert = (dir / "cert.pem").string();
  auto made = tarveloquin::testing::RunProcess(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", (dir / "key.pem").string(), "-out",
       cert});
  ASSERT_EQ(made.status, 0) << made.err;
  platform::HttpServerOptions tls;
  tls.tlsCertFile = cert;
  tls.tlsKeyFile = (dir / "key.pem").string();
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote), tls));
  api.AddUser("ops", "operator", "0123456789");
  const std::string base = "https://localhost:" + std::to_string(api.Port());
  const std::string resolve = "localhost:" + std::to_string(api.Port()) + ":127.0.0.1";
  const std::string jar = (dir / "jar.txt").string();
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl",  "-sS", "-i", "--cacert", cert, "--resolve",
                                     resolve, "-b",  jar,  "-c",       jar};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tarveloquin::testing::RunProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  std::string refused = curl({base + "/api/t/viewer"});
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_NE(refused.find("Strict-Transport-Security: max-age=31536000"), std::string::npos)
      << refused;
  std::string login = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                            R"({"user":"ops","password":"0123456789"})", base + "/api/login"});
  EXPECT_TRUE(login.starts_with("HTTP/1.1 200")) << login;
  EXPECT_NE(login.find("; Path=/; Secure; HttpOnly; SameSite=Strict"), std::string::npos) << login;
  std::string who = curl({base + "/api/t/viewer"});
  EXPECT_TRUE(who.starts_with("HTTP/1.1 200")) << who;
  EXPECT_NE(who.find(R"({"role":"operator","user":"ops"})"), std::string::npos) << who;
  EXPECT_NE(who.find("X-Content-Type-Options: nosniff"), std::string::npos);
}

TEST(CurlTest, LanModeCookieWorksOverPlainHttp) {
  tarveloquin::testing::TempDir dir;
  ApiFixture api(PipelineApi(OptionsFor(Mode::kLan)));
  api.AddUser("ops", "operator", "0123456789");
  const std::string base = "http://plc-gw:" + std::to_string(api.Port());
  const std::string resolve = "plc-gw:" + std::to_string(api.Port()) + ":127.0.0.1";
  const std::string jar = (dir / "jar.txt").string();
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--resolve", resolve,
                                     "-b",   jar,   "-c", jar};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tarveloquin::testing::RunProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  std::string login = curl(
      {"-X", "POST", "--data", R"({"user":"ops","password":"0123456789"})", base + "/api/login"});
  EXPECT_TRUE(login.starts_with("HTTP/1.1 200")) << login;
  EXPECT_NE(login.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << login;
  EXPECT_EQ(login.find("Strict-Transport-Security"), std::string::npos) << login;
  std::string session = curl({base + "/api/session"});
  EXPECT_NE(
      session.find(R"({"authenticated":true,"required":false,"role":"operator","user":"ops"})"),
      std::string::npos)
      << session;
}

TEST(HostTest, LoopbackAndDeviceHosts) {
  struct Case {
    const char* host;
    bool loopback;
    bool device;  // on a machine named PLC-GW
  };
  const Case cases[] = {
      {"127.0.0.1:8787", true, true},
      {"localhost", true, false},
      {"::1", true, true},
      {"[::1]", true, true},
      {"[::1]:8787", true, true},
      {"LOCALHOST", true, false},
      {"128.0.0.1", false, true},
      {"10.0.0.1:80", false, true},
      {"plc-gw", false, true},
      {"Plc-Gw.LOCAL:80", false, true},
      {"plc-gw..", false, false},
      {"plc-gw.local.:1", false, true},
      {"", false, false},
      {"127.0.0.1.nip.io", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
    EXPECT_EQ(IsDeviceHost(c.host, "PLC-GW"), c.device) << c.host;
  }
  EXPECT_FALSE(IsDeviceHost("plc-gw", ""));
}

TEST(GuardTest, RefusalsComeFromTheHeadBeforeTheBodyIsReadOrContinued) {
  struct Case {
    Mode mode;
    std::string path;
    std::string host;  // empty: the server's own address
    std::string length;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {Mode::kRemote, "/api/t/operator", "", "1073741824", 401, "sign in required"},
      {Mode::kLocal, "/api/t/operator", "gateway.example", "1073741824", 403,
       "remote management is disabled; this API only answers local requests"},
      {Mode::kLocal, "/api/login", "", "1073741824", 413,
       "request body too large: at most 4096 bytes"},
      {Mode::kRemote, "/api/login", "", "4097", 413, "request body too large: at most 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.length);
    ApiFixture api(PipelineApi(OptionsFor(c.mode)));
    const std::string url = "http://127.0.0.1:" + std::to_string(api.Port()) + c.path;
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "-i",
                                     "-X",
                                     "POST",
                                     "-H",
                                     "Expect: 100-continue",
                                     "-H",
                                     "Content-Length: " + c.length,
                                     "--data-binary",
                                     "x",
                                     url};
    if (!c.host.empty()) argv.insert(argv.end() - 1, {"-H", "Host: " + c.host});
    auto r = testing::RunProcess(argv);
    EXPECT_EQ(r.out.find("100 Continue"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fmt::format("HTTP/1.1 {} ", c.status)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"({"error":")" + c.error + "\"}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("X-Frame-Options: DENY"), std::string::npos) << r.out;
  }

  // A sign-in within the limit is read and checked as before.
  ApiFixture api(PipelineApi(OptionsFor(Mode::kRemote)));
  api.AddUser("ada", std::string(kRoleAdmin), "correct horse");
  EXPECT_FALSE(api.SignIn("ada", "correct horse").empty());
}

TEST(OptionsTest, TimeOutsBeyondLoopback) {
  Options local;
  EXPECT_EQ(HttpOptionsFor(local).writeTimeout, base::Duration::zero());
  for (Mode mode : {Mode::kLan, Mode::kRemote}) {
    auto o = HttpOptionsFor(OptionsFor(mode));
    EXPECT_EQ(o.bodyTimeout, 60s);
    EXPECT_EQ(o.writeTimeout, 60s);
    EXPECT_EQ(o.idleTimeout, 120s);
    EXPECT_EQ(o.headerTimeout, 10s);
  }
  for (Mode mode : {Mode::kLocal, Mode::kLan, Mode::kRemote}) {
    auto o = HttpOptionsFor(OptionsFor(mode));
    EXPECT_EQ(o.maxConnections, 256u);
    EXPECT_EQ(o.maxConnectionsPerAddress, 64u);
    EXPECT_EQ(o.maxStreams, 64u);
    EXPECT_EQ(o.maxStreamsPerAddress, 16u);
  }
}

}  // namespace
}  // namespace tarveloquin::api
