// A management API with its own configuration database, credential store and fake clock, called
// through its handler without a network, for the tests of the route files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "api/server.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "secrets/store.hpp"
#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {

struct RouteAnswer {
  int status = 0;
  platform::HeaderList headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    return platform::HeaderValue(headers, name);
  }
  base::Json Json() const {
    auto j = base::ParseJson(body);
    return j ? *j : base::Json();
  }
  std::string Error() const { return Json().value("error", std::string("<none>")); }
};

struct RouteDeps {
  Options options;
  service::ServiceManager* services = nullptr;
};

class RouteFixture {
 public:
  explicit RouteFixture(RouteDeps rd = {}) {
    auto db = store::Store::Open(dir_.Path(), clock_);
    EXPECT_TRUE(db) << db.error().Message();
    store_ = std::move(*db);
    auto sec = secrets::Open(
        dir_.Path() / "secrets",
        secrets::OpenOptions{.masterKeyText = crypto::Base64Encode(std::string(32, 'k'))});
    EXPECT_TRUE(sec) << sec.error().Message();
    secrets_ = std::move(*sec);
    Deps deps;
    deps.store = store_.get();
    deps.secrets = secrets_.get();
    deps.services = rd.services;
    deps.clock = &clock_;
    deps.log = [this](std::string_view level, std::string_view message) {
      logged_ += std::string(level) + ": " + std::string(message) + "\n";
    };
    deps.hostName = [] { return std::string("gw"); };
    if (rd.options.dataDir.empty()) rd.options.dataDir = dir_.Path().string();
    auto s = Server::New(std::move(deps), std::move(rd.options));
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    handler_ = server_->Handler();
  }

  RouteAnswer Send(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    platform::HttpServerRequest req;
    req.method = method;
    req.target = target;
    req.headers = {{"Host", "127.0.0.1:8787"}};
    req.body = body;
    req.peerAddress = "127.0.0.1";
    platform::HttpServerResponse resp = handler_(req);
    return {resp.status, resp.headers, resp.body};
  }

  std::vector<store::AuditEntry> AuditLog() {
    auto log = store_->AuditLog(1000);
    EXPECT_TRUE(log);
    return log ? *log : std::vector<store::AuditEntry>{};
  }

  base::FakeClock& Clock() { return clock_; }
  store::Store& Db() { return *store_; }
  secrets::Store& Secrets() { return *secrets_; }
  Server& Api() { return *server_; }
  const std::string& Logged() const { return logged_; }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  testing::TempDir dir_;
  base::FakeClock clock_;
  std::string logged_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<secrets::Store> secrets_;
  std::unique_ptr<Server> server_;
  platform::HttpHandler handler_;
};

}  // namespace tarveloquin::api
