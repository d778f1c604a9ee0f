#include "api/api_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "crypto/crypto.hpp"
#include "protocols/modbus/engine_manager.hpp"
#include "sources/driver.hpp"
#include "sqlite/sqlite.hpp"

namespace tarveloquin::api::fixture {

namespace {

// Drivers of "api-fake": they read nothing (tests ingest values through the engine), count
// themselves as live from start to close, and take writes but those to the tag "slow", which
// time out as on a silent device.
class ApiFakeDriver final : public sources::Driver, public sources::Writer {
 public:
  explicit ApiFakeDriver(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {}
  ~ApiFakeDriver() override { Close(); }
  void Start(const base::Context&, sources::Emit) override {
    if (!started_.exchange(true)) (*live_)++;
  }
  void Close() override {
    if (started_.exchange(false)) (*live_)--;
  }
  std::vector<device::Status> Status() override { return {}; }
  base::Status Write(const base::Context&, const sources::WriteRequest& request) override {
    if (request.tag.tagId == "slow") {
      return base::Fail(base::Error("api-fake: no answer within 1000 ms", &base::kTimeout));
    }
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> live_;
  std::atomic<bool> started_{false};
};

}  // namespace

ApiFixture::ApiFixture(FixtureOptions options)
    : logger_(std::make_shared<diag::Logger>(dir_.Path() / "logs", false)) {
  base::Clock& dbClock = options.systemClock ? base::SystemClock() : clock_;
  auto db = store::Store::Open(dir_.Path(), dbClock);
  EXPECT_TRUE(db) << db.error().Message();
  db_ = std::move(*db);
  auto sec = secrets::Open(
      options.secretsDir.empty() ? dir_.Path() / "secrets" : options.secretsDir,
      secrets::OpenOptions{.masterKeyText = crypto::Base64Encode(std::string(32, 'k'))});
  EXPECT_TRUE(sec) << sec.error().Message();
  secrets_ = std::move(*sec);

  if (options.engine) {
    fakeProtocol_ = std::make_unique<sources::TestEntry>(
        [live = live_](const project::Project&, const std::vector<project::Device>&,
                       const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
          return std::make_unique<ApiFakeDriver>(live);
        },
        sources::Addressing::kText, std::vector<std::string>{"api-fake"}, /*eventDriven=*/true);
    modbus_ = std::make_unique<protocols::modbus::Manager>();
    engine::Deps engineDeps;
    engineDeps.modbus = std::make_shared<protocols::modbus::EngineManager>(*modbus_);
    engine_ = std::make_unique<engine::Engine>(
        dir_.Path(), logger_,
        [secrets = secrets_](std::string_view owner, std::string_view field) {
          return secrets->Get(std::string(owner) + "/" + std::string(field));
        },
        std::move(engineDeps));
  }

  auto probe = std::make_unique<DiskProbe>();
  probe_ = probe.get();
  Deps deps;
  deps.store = db_.get();
  deps.secrets = secrets_.get();
  deps.engine = engine_.get();
  deps.services = options.services;
  deps.clock = options.systemClock ? nullptr : &clock_;
  deps.sampler = std::make_shared<health::Sampler>(dir_.Path(), clock_, std::move(probe));
  deps.log = [this, forward = logger_->Fn()](std::string_view level, std::string_view message) {
    {
      std::lock_guard lock(logMu_);
      logged_.push_back(std::string(level) + ": " + std::string(message));
    }
    forward(level, message);
  };
  deps.hostName = [name = options.hostName] { return name; };
  deps.newUpdater = std::move(options.newUpdater);
  if (options.api.version.empty()) options.api.version = "1.2.3";
  if (options.api.dataDir.empty()) options.api.dataDir = dir_.Path().string();
  auto server = Server::New(std::move(deps), std::move(options.api));
  EXPECT_TRUE(server) << server.error().Message();
  server_ = std::move(*server);
  if (options.routes) options.routes(*server_);

  auto listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
  EXPECT_TRUE(listener);
  port_ = listener->Port();
  http_ = std::make_unique<platform::HttpServer>(std::move(options.http), server_->Handler());
  EXPECT_TRUE(http_->Start(std::move(*listener)));
}

ApiFixture::~ApiFixture() {
  StopApi();
  if (engine_) engine_->Stop();
}

void ApiFixture::StopApi() {
  if (http_) http_->Shutdown(std::chrono::seconds(0));
  http_.reset();
  server_.reset();
}

Answer ApiFixture::Send(const Call& call) {
  Answer a = httptest::Send(port_, call);
  if (a.status == 0) ADD_FAILURE() << "no HTTP answer to " << call.method << " " << call.path;
  return a;
}

Answer ApiFixture::SendFrom(const std::string& peer, const Call& call) {
  return CallHandler(server_->Handler(), peer, call);
}

Answer CallHandler(const platform::HttpHandler& handler, const std::string& peer,
                   const Call& call) {
  platform::HttpServerRequest req;
  req.method = call.method;
  req.target = call.path;
  req.headers = {{"Host", call.host.value_or("127.0.0.1:8787")}};
  if (!call.origin.empty()) req.headers.emplace_back("Origin", call.origin);
  if (!call.cookie.empty()) req.headers.emplace_back("Cookie", call.cookie);
  req.body = call.body;
  req.peerAddress = peer;
  platform::HttpServerResponse resp = handler(req);
  Answer a;
  a.status = resp.status;
  a.headers = std::move(resp.headers);
  a.body = std::move(resp.body);
  return a;
}

void ApiFixture::AddUser(const std::string& name, const std::string& role,
                         const std::string& password) {
  std::string salt = crypto::RandomBytes(16);
  auto unpadded = [](std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
  };
  std::string stored =
      "pbkdf2$1000$" + unpadded(crypto::Base64Encode(salt)) + "$" +
      unpadded(crypto::Base64Encode(crypto::Pbkdf2Sha256(password, salt, 1000, 32)));
  ASSERT_TRUE(db_->SaveUser({name, role, stored, {}}));
}

std::string ApiFixture::SignIn(const std::string& name, const std::string& password) {
  Answer a = Send({.method = "POST",
                   .path = "/api/login",
                   .body = R"({"user":")" + name + R"(","password":")" + password + "\"}"});
  EXPECT_EQ(a.status, 200) << a.body;
  std::string cookie = a.Header("Set-Cookie").value_or("");
  return cookie.substr(0, cookie.find(';'));
}

Answer ApiFixture::SendAs(const std::string& role, const std::string& method,
                          const std::string& path, const std::string& body) {
  std::string& cookie = cookies_[role];
  if (cookie.empty()) {
    AddUser("u-" + role, role, "secret-" + role);
    cookie = SignIn("u-" + role, "secret-" + role);
  }
  return Send({.method = method, .path = path, .cookie = cookie, .body = body});
}

std::vector<store::AuditEntry> ApiFixture::AuditLog() {
  auto log = db_->AuditLog(1000);
  EXPECT_TRUE(log);
  return log ? *log : std::vector<store::AuditEntry>{};
}

std::vector<std::string> ApiFixture::Audit() {
  std::vector<std::string> out;
  for (const auto& e : AuditLog()) {
    if (e.action != "login") out.push_back(e.user + ":" + e.action + ":" + e.detail);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

project::Project ApiFixture::SaveProject(project::Project p) {
  EXPECT_TRUE(db_->SaveProject(p));
  return p;
}

void ApiFixture::WriteProjectRow(const project::Project& p) {
  auto db = sqlite::Database::Open(dir_.Path() / store::kFileName);
  ASSERT_TRUE(db) << db.error().Message();
  auto st = (*db)->Prepare(
      "INSERT OR REPLACE INTO projects (id, name, updated_at, data) VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(st) << st.error().Message();
  std::string data = project::Marshal(p);
  st->Bind(1, p.id).Bind(2, p.name).Bind(3, std::int64_t{0}).Bind(4, data);
  EXPECT_TRUE(st->Run());
}

void ApiFixture::WriteTemplateRow(const project::Template& t) {
  auto db = sqlite::Database::Open(dir_.Path() / store::kFileName);
  ASSERT_TRUE(db) << db.error().Message();
  auto st = (*db)->Prepare(
      "INSERT OR REPLACE INTO templates (id, name, description, created_at, data) "
      "VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(st) << st.error().Message();
  std::string data = project::MarshalTemplate(t);
  st->Bind(1, t.id).Bind(2, t.name).Bind(3, t.description).Bind(4, std::int64_t{0}).Bind(5, data);
  EXPECT_TRUE(st->Run());
}

std::vector<std::string> ApiFixture::Logged() {
  std::lock_guard lock(logMu_);
  return logged_;
}

project::Project PlantProject() {
  project::Project p = project::New("plant");
  project::Device d;
  d.id = "d1";
  d.name = "Press";
  d.protocol = "api-fake";
  d.enabled = true;
  p.devices.push_back(d);
  for (const char* id : {"t1", "t2", "ro", "slow", "nan"}) p.tags.push_back(PlantTag(id));
  auto alarm = [](std::string id, std::string tag, std::string severity) {
    project::Alarm a;
    a.id = std::move(id);
    a.name = "High " + tag;
    a.enabled = true;
    a.type = "high";
    a.tagId = std::move(tag);
    a.limit = 10;
    a.severity = std::move(severity);
    a.message = "too high";
    a.requireAck = true;
    return a;
  };
  p.alarms.push_back(alarm("a1", "t1", "critical"));
  p.alarms.push_back(alarm("a2", "t2", "warning"));
  return p;
}

project::Tag PlantTag(const std::string& tagId) {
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

tags::Value PlantReading(const std::string& tagId, double value) {
  tags::Value v;
  v.tagId = tagId;
  v.value = value;
  v.quality = tags::Quality("GOOD");
  return v;
}

project::Project CountedProject(const std::string& name, int devices) {
  project::Project p = project::New(name);
  for (int i = 1; i <= devices; ++i) {
    project::Device d;
    d.id = "d" + std::to_string(i);
    d.name = "Dev" + std::to_string(i);
    d.protocol = "api-fake";
    d.enabled = true;
    p.devices.push_back(d);
    project::Tag t;
    t.tagId = "t" + std::to_string(i);
    t.name = "Tag" + std::to_string(i);
    t.source.deviceId = d.id;
    t.source.path = "x";
    t.dataType = "float64";
    t.enabled = true;
    p.tags.push_back(t);
  }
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

}  // namespace tarveloquin::api::fixture
