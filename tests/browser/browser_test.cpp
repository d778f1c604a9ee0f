// A real browser as the API's client in local-network mode: headless chromium loads a page of the
// served UI whose script calls the API with the browser's own requests (Origin, cookies). The
// browser stands for a machine on the local network, so without sign-in it may only view; after
// signing in as an operator it may act, and after signing out it may only view again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "api/ui.hpp"
#include "crypto/crypto.hpp"
#include "platform/http_server.hpp"
#include "store/store.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
const UiTree* BrowserFixtureUi();

namespace {

using testing::TempDir;

// A documentation address: the caller as the API sees a browser on another machine of the
// network.
constexpr const char* kLanPeer = "192.0.2.10";

// Accounts stored with the least iteration count the check accepts, so that the sign-in is
// cheap; the form is otherwise the stored password form.
std::string CheapHash(const std::string& password) {
  auto unpadded = [](std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
  };
  std::string salt = crypto::RandomBytes(16);
  return "pbkdf2$1000$" + unpadded(crypto::Base64Encode(salt)) + "$" +
         unpadded(crypto::Base64Encode(crypto::Pbkdf2Sha256(password, salt, 1000, 32)));
}

// The lines "step status body" the page wrote, by step.
std::map<std::string, std::string> Outcome(const std::string& dom) {
  std::map<std::string, std::string> out;
  const std::string open = "<pre id=\"outcome\">";
  std::size_t at = dom.find(open);
  if (at == std::string::npos) return out;
  at += open.size();
  std::stringstream lines(dom.substr(at, dom.find("</pre>", at) - at));
  for (std::string line; std::getline(lines, line);) {
    std::size_t space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

TEST(BrowserTest, LanPageSignsInAndCallsAnOperatorRoute) {
  const std::string chromium = testing::FindOnPath("chromium");
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (Debian package chromium; scripts/setup.sh)";
  }
  TempDir dir;
  auto db = store::Store::Open(dir.Path());
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->SaveUser({"ops", "operator", CheapHash("operator-password"), {}}));

  Options options;
  options.lan = true;
  options.dataDir = dir.Path().string();
  options.ui = BrowserFixtureUi();
  Deps deps;
  deps.store = db->get();
  auto api = Server::New(std::move(deps), options);
  ASSERT_TRUE(api) << api.error().Message();
  // An operator route: answers the caller it acted for.
  ASSERT_TRUE((*api)->Handle("POST /api/plant/start", kRoleOperator, [](Request& r) {
    Identity who = IdentityOf(r);
    return base::Result<Reply>(base::Json{{"started", true}, {"by", who.name}});
  }));

  platform::HttpHandler handler = [inner =
                                       (*api)->Handler()](const platform::HttpServerRequest& r) {
    platform::HttpServerRequest lan = r;
    lan.peerAddress = kLanPeer;
    return inner(lan);
  };
  auto listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->Port()) + "/";
  platform::HttpServer http(HttpOptionsFor(options), handler);
  ASSERT_TRUE(http.Start(std::move(*listener)));

  // A cold start of chromium alone takes over ten seconds on this machine; the limit only ends a
  // browser that hangs.
  auto browser = testing::RunProcess(
      {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-extensions",
       "--user-data-dir=" + (dir / "profile").string(), "--dump-dom", url},
      {.timeout = std::chrono::seconds(120)});
  http.Shutdown(std::chrono::seconds(0));
  ASSERT_EQ(browser.status, 0) << browser.err;

  auto outcome = Outcome(browser.out);
  const std::map<std::string, std::string> want = {
      {"session-before",
       R"(200 {"authenticated":false,"required":false,"role":"viewer","user":"anonymous"})"},
      {"operate-before", R"(403 {"error":"your role does not allow this action"})"},
      {"login", R"(200 {"role":"operator","user":"ops"})"},
      {"session-after",
       R"(200 {"authenticated":true,"required":false,"role":"operator","user":"ops"})"},
      {"operate-after", R"(200 {"started":true,"by":"ops"})"},
      {"logout", R"(200 {"ok":true})"},
      {"operate-logged-out", R"(403 {"error":"your role does not allow this action"})"},
  };
  for (const auto& [step, line] : want) {
    EXPECT_EQ(outcome[step], line) << step << "\n" << browser.out;
  }
  EXPECT_FALSE(outcome.contains("failed")) << browser.out;
}

}  // namespace
}  // namespace tarveloquin::api
