#include "api/engine_api_fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "api/test_client.hpp"
#include "crypto/crypto.hpp"
#include "protocols/modbus/engine_manager.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::api::testing {

std::string EngineAnswer::Error() const {
  if (!json.is_object() || !json.contains("error")) return "<none>";
  return json["error"].is_string() ? json["error"].get<std::string>() : json["error"].dump();
}

EngineApi::EngineApi(FixtureOptions options) {
  log_ = std::make_shared<diag::Logger>(dir_.Path() / "logs", false);
  auto db = store::Store::Open(dir_.Path(), base::SystemClock());
  EXPECT_TRUE(db) << db.error().Message();
  db_ = std::move(*db);
  auto sec =
      secrets::Open(dir_.Path(), {.masterKeyText = crypto::Base64Encode(crypto::RandomBytes(32))});
  EXPECT_TRUE(sec) << sec.error().Message();
  secrets_ = *sec;
  modbus_ = std::make_unique<protocols::modbus::Manager>();
  engine::Deps deps = std::move(options.engineDeps);
  deps.modbus = std::make_shared<protocols::modbus::EngineManager>(*modbus_);
  if (options.engineClock != nullptr) deps.clock = options.engineClock;
  auto secrets = secrets_;
  engine_ = std::make_unique<engine::Engine>(
      dir_.Path(), log_,
      [secrets](std::string_view owner, std::string_view field) {
        return secrets->Get(std::string(owner) + "/" + std::string(field));
      },
      std::move(deps));

  remote_ = options.api.remote;
  options.api.dataDir = dir_.Path().string();
  Deps apiDeps;
  apiDeps.store = db_.get();
  apiDeps.secrets = secrets_.get();
  apiDeps.engine = engine_.get();
  auto server = Server::New(std::move(apiDeps), std::move(options.api));
  EXPECT_TRUE(server) << server.error().Message();
  server_ = std::move(*server);
  auto listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
  EXPECT_TRUE(listener);
  port_ = listener->Port();
  http_ = std::make_unique<platform::HttpServer>(platform::HttpServerOptions{}, server_->Handler());
  EXPECT_TRUE(http_->Start(std::move(*listener)));
}

EngineApi::~EngineApi() {
  http_->Shutdown(std::chrono::seconds(0));
  server_.reset();
  engine_->Stop();
}

namespace {

// One exchange; the session cookie an answer sets is kept in `setCookie`.
EngineAnswer Exchange(std::uint16_t port, const std::string& method, const std::string& path,
                      const std::string& body, const std::string& cookie, std::string* setCookie) {
  httptest::HttpAnswer got = httptest::Send(port, {.method = method,
                                                   .path = path,
                                                   .cookie = cookie,
                                                   .body = body,
                                                   .contentType = "application/json"});
  EngineAnswer a;
  if (got.status == 0) {
    ADD_FAILURE() << "no HTTP answer";
    return a;
  }
  a.status = got.status;
  a.body = std::move(got.body);
  if (setCookie != nullptr) {
    std::string value = got.Header("Set-Cookie").value_or("");
    if (!value.empty()) *setCookie = value.substr(0, value.find(';'));
  }
  if (auto j = base::ParseJson(a.body)) a.json = *j;
  return a;
}

}  // namespace

EngineAnswer EngineApi::Send(const std::string& method, const std::string& path,
                             const std::string& body) {
  if (remote_) return SendAs("admin", method, path, body);
  return Exchange(port_, method, path, body, "", nullptr);
}

EngineAnswer EngineApi::SendAs(const std::string& role, const std::string& method,
                               const std::string& path, const std::string& body) {
  EXPECT_TRUE(remote_) << "SendAs needs the remote mode";
  std::string& cookie = cookies_[role];
  if (cookie.empty()) {
    // Stored with the least iteration count the check accepts, so that sign-ins stay cheap.
    std::string salt = crypto::RandomBytes(16);
    auto unpadded = [](std::string text) {
      while (!text.empty() && text.back() == '=') text.pop_back();
      return text;
    };
    std::string stored =
        "pbkdf2$1000$" + unpadded(crypto::Base64Encode(salt)) + "$" +
        unpadded(crypto::Base64Encode(crypto::Pbkdf2Sha256("secret-" + role, salt, 1000, 32)));
    EXPECT_TRUE(db_->SaveUser({"u-" + role, role, stored, {}}));
    std::string login = R"({"user":"u-)" + role + R"(","password":"secret-)" + role + "\"}";
    EngineAnswer a = Exchange(port_, "POST", "/api/login", login, "", &cookie);
    EXPECT_EQ(a.status, 200) << a.body;
  }
  return Exchange(port_, method, path, body, cookie, nullptr);
}

std::vector<std::string> EngineApi::Audit() {
  std::vector<std::string> out;
  auto log = db_->AuditLog(1000);
  EXPECT_TRUE(log);
  if (!log) return out;
  for (const auto& e : *log) {
    if (e.action != "login") out.push_back(e.user + ":" + e.action + ":" + e.detail);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

class FakeDriver : public sources::Driver, public sources::Writer {
 public:
  void Close() override {}
  void Start(const base::Context&, sources::Emit) override {}
  std::vector<device::Status> Status() override { return {}; }
  base::Status Write(const base::Context&, const sources::WriteRequest& request) override {
    if (request.tag.tagId == "slow") {
      return base::Fail(base::Error("api-fake: no answer within 1000 ms", &base::kTimeout));
    }
    return {};
  }
};

}  // namespace

FakePlant::FakePlant()
    : entry_(
          [](const project::Project&, const std::vector<project::Device>&,
             const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
            return std::make_unique<FakeDriver>();
          },
          sources::Addressing::kText, {"api-fake"}) {}

project::Project FakePlant::Project() {
  project::Project p = project::New("plant");
  project::Device d;
  d.id = "d1";
  d.name = "Press";
  d.protocol = "api-fake";
  d.enabled = true;
  p.devices.push_back(d);
  for (const char* id : {"t1", "t2", "ro", "slow", "nan"}) p.tags.push_back(Tag(id));
  auto alarm = [](std::string id, std::string tag, std::string severity, bool ack) {
    project::Alarm a;
    a.id = id;
    a.name = "High " + tag;
    a.enabled = true;
    a.type = "high";
    a.tagId = std::move(tag);
    a.limit = 10;
    a.severity = std::move(severity);
    a.message = "too high";
    a.requireAck = ack;
    return a;
  };
  p.alarms.push_back(alarm("a1", "t1", "critical", true));
  p.alarms.push_back(alarm("a2", "t2", "warning", true));
  return p;
}

project::Tag FakePlant::Tag(const std::string& tagId) {
  project::Tag t;
  t.tagId = tagId;
  t.name = "tag-" + tagId;
  t.enabled = true;
  t.source.deviceId = "d1";
  t.source.path = tagId;
  t.dataType = "float32";
  t.access = tagId == "ro" ? "r" : "rw";
  t.trend = true;
  return t;
}

tags::Value FakePlant::Reading(const std::string& tagId, double value) {
  tags::Value v;
  v.tagId = tagId;
  v.value = value;
  v.quality = tags::Quality("GOOD");
  return v;
}

}  // namespace tarveloquin::api::testing
