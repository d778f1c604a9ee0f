// The one fixture of the API's tests: a management API with its own configuration database,
// credential store, logger and fake clock in a temporary folder, served on 127.0.0.1 and a free
// port. Options add what a test needs beyond that: a real engine, a mode, a service manager, HTTP
// settings or routes of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.hpp"
#include "api/test_client.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "health/sampler.hpp"
#include "platform/http_server.hpp"
#include "project/project.hpp"
#include "project/template.hpp"
#include "protocols/modbus/bus.hpp"
#include "secrets/store.hpp"
#include "sources/registry.hpp"
#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api::fixture {

using Answer = httptest::HttpAnswer;
using Call = httptest::HttpCall;

struct FixtureOptions {
  Options api;  // dataDir empty: the test's folder; version empty: "1.2.3"
  // A real engine behind the API, with a Modbus bus manager, serving the protocol "api-fake"
  // (see PlantProject).
  bool engine = false;
  // The database and the API on the system clock instead of Clock().
  bool systemClock = false;
  service::ServiceManager* services = nullptr;
  platform::HttpServerOptions http;
  std::string hostName = "gw";
  // Where the credential store is kept; empty: in the test's folder.
  std::filesystem::path secretsDir;
  // Builds the server's updater; empty: an idle one.
  std::function<std::unique_ptr<Updater>(Server&)> newUpdater;
  // Registers routes of the test's own before the server starts.
  std::function<void(Server&)> routes;
};

// The disk of the data directory as the API's sampler sees it; the rest reads as nothing.
class DiskProbe final : public health::SystemProbe {
 public:
  std::atomic<std::uint64_t> total{1'000'000'000};
  std::atomic<std::uint64_t> available{500'000'000};

  base::Duration ProcessTime() override { return {}; }
  std::optional<health::HostTimes> ReadHostTimes() override { return std::nullopt; }
  std::optional<health::HostMemory> ReadHostMemory() override { return std::nullopt; }
  health::DiskSpace ReadDisk(const std::filesystem::path&) override {
    return {available.load(), total.load()};
  }
  health::ProcessMemory ReadProcessMemory() override { return {}; }
  int Threads() override { return 1; }
  int LogicalProcessors() override { return 1; }
};

class ApiFixture {
 public:
  explicit ApiFixture(FixtureOptions options = {});
  ~ApiFixture();
  ApiFixture(const ApiFixture&) = delete;
  ApiFixture& operator=(const ApiFixture&) = delete;

  // One exchange over the socket; no answer within the call's deadline fails the test.
  Answer Send(const Call& call);
  Answer Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return Send({.method = method, .path = path, .body = body});
  }
  // Through the handler without a network, as a caller at `peer` (Host 127.0.0.1:8787).
  Answer SendFrom(const std::string& peer, const Call& call);
  // Shuts the HTTP server down and ends the API, its watches and jobs with it; the database, the
  // credential store, the engine and the clock stay.
  void StopApi();

  // An account stored with the least iteration count the check accepts, so that sign-ins stay
  // cheap; the form is otherwise the one HashPassword writes.
  void AddUser(const std::string& name, const std::string& role, const std::string& password);
  // Signs in and returns the cookie pair "qel_session=…".
  std::string SignIn(const std::string& name, const std::string& password);
  // One request as the account "u-<role>", made and signed in on first use.
  Answer SendAs(const std::string& role, const std::string& method, const std::string& path,
                const std::string& body = "");

  // The audit records as stored, newest first.
  std::vector<store::AuditEntry> AuditLog();
  // "user:action:detail" of the audit records but sign-ins, oldest first.
  std::vector<std::string> Audit();
  // Saves `p` straight to the database (no credential handling) and returns it as saved.
  project::Project SaveProject(project::Project p);
  // Writes `p` as it is into the projects table, past the store's checks: a project saved by a
  // gateway that had none.
  void WriteProjectRow(const project::Project& p);
  // The same for a template.
  void WriteTemplateRow(const project::Template& t);
  // What the API logged, as "level: message".
  std::vector<std::string> Logged();

  const std::filesystem::path& Dir() const { return dir_.Path(); }
  base::FakeClock& Clock() { return clock_; }
  store::Store& Db() { return *db_; }
  secrets::Store& Secrets() { return *secrets_; }
  diag::Logger& Log() { return *logger_; }
  DiskProbe& Probe() { return *probe_; }
  Server& Api() { return *server_; }
  platform::HttpServer& Http() { return *http_; }
  std::uint16_t Port() const { return port_; }
  // With the engine option only.
  engine::Engine& Engine() { return *engine_; }
  protocols::modbus::Manager& Modbus() { return *modbus_; }
  // Drivers of "api-fake" started and not yet closed.
  int LiveDrivers() const { return live_->load(); }

 private:
  tarveloquin::testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<diag::Logger> logger_;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<sources::TestEntry> fakeProtocol_;
  std::unique_ptr<store::Store> db_;
  std::shared_ptr<secrets::Store> secrets_;
  std::unique_ptr<protocols::modbus::Manager> modbus_;
  std::unique_ptr<engine::Engine> engine_;
  DiskProbe* probe_ = nullptr;
  std::unique_ptr<Server> server_;
  std::unique_ptr<platform::HttpServer> http_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string> cookies_;  // of SendAs, by role
  std::mutex logMu_;
  std::vector<std::string> logged_;  // guarded by logMu_
};

// `call` through `handler` without a network, as a caller at `peer` (Host 127.0.0.1:8787).
Answer CallHandler(const platform::HttpHandler& handler, const std::string& peer, const Call& call);

// A project of one "api-fake" device "d1" ("Press") with the float tags "t1" and "t2"
// (read-write), "ro" (read-only), "slow" (read-write; a write times out as to a silent device) and
// "nan", with a high alarm on t1 ("a1", critical) and on t2 ("a2", warning), both at 10 and to be
// acknowledged.
project::Project PlantProject();
// The tag of PlantProject by id.
project::Tag PlantTag(const std::string& tagId);
// A reading of `tagId` with quality GOOD.
tags::Value PlantReading(const std::string& tagId, double value);
// A project of `devices` "api-fake" devices with one tag each; device "d<i>" is named "Dev<i>" and
// has the float64 tag "t<i>" ("Tag<i>").
project::Project CountedProject(const std::string& name, int devices = 1);
// A destination of `type` with the configuration given as JSON text.
project::Destination Dest(std::string id, std::string name, std::string type, bool enabled,
                          std::string_view config);

}  // namespace tarveloquin::api::fixture
