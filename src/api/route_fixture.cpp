#include "api/route_fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "crypto/crypto.hpp"

namespace tarveloquin::api::testing {

RouteFixture::RouteFixture() {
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
  deps.clock = &clock_;
  deps.hostName = [] { return std::string("gw"); };
  Options options;
  options.version = "1.0.0";
  options.dataDir = dir_.Path().string();
  auto s = Server::New(std::move(deps), std::move(options));
  EXPECT_TRUE(s) << s.error().Message();
  server_ = std::move(*s);
  auto listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
  EXPECT_TRUE(listener);
  port_ = listener->Port();
  http_ = std::make_unique<platform::HttpServer>(platform::HttpServerOptions{}, server_->Handler());
  EXPECT_TRUE(http_->Start(std::move(*listener)));
}

RouteFixture::~RouteFixture() { http_->Shutdown(std::chrono::seconds(0)); }

Answer RouteFixture::Send(std::string_view method, std::string_view path, std::string_view body) {
  return httptest::Send(
      port_, {.method = std::string(method), .path = std::string(path), .body = std::string(body)});
}

std::vector<std::string> RouteFixture::AuditTrail() {
  std::vector<std::string> out;
  auto log = store_->AuditLog(1000);
  EXPECT_TRUE(log);
  if (!log) return out;
  for (const auto& e : *log) out.push_back(e.action + ":" + e.detail);
  std::reverse(out.begin(), out.end());
  return out;
}

project::Project RouteFixture::Save(project::Project p) {
  EXPECT_TRUE(store_->SaveProject(p));
  return p;
}

project::Destination Dest(std::string id, std::string name, std::string type, bool enabled,
                          std::string_view config) {
  project::Destination d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.type = std::move(type);
  d.enabled = enabled;
  auto j = base::ParseJson(config);
  EXPECT_TRUE(j) << config;
  if (j) d.config = *j;
  return d;
}

}  // namespace tarveloquin::api::testing
