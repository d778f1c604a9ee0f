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

namespace {

Answer Exchange(std::uint16_t port, const std::string& request) {
  Answer a;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return a;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  close(fd);
  std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.status = std::stoi(in.substr(9, 3));
  std::size_t pos = in.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = in.find("\r\n", pos);
    std::string line = in.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  a.body = in.substr(end + 4);
  return a;
}

}  // namespace

std::optional<std::string> Answer::Header(std::string_view name) const {
  return platform::HeaderValue(headers, name);
}

base::Json Answer::Json() const {
  auto j = base::ParseJson(body);
  return j ? *j : base::Json();
}

std::string Answer::Error() const {
  base::Json j = Json();
  if (!j.is_object() || !j.contains("error")) return "<none>";
  return j["error"].get<std::string>();
}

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
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  request += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  return Exchange(port_, request);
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
