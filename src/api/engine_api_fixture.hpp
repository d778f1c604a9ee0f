// A management API over real sockets with an engine of its own behind it: a configuration
// database, a credential store, a logger and a Modbus bus manager in the test's own folder, served
// on 127.0.0.1 and a free port. For the tests of the routes that read or drive the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "platform/http_server.hpp"
#include "project/project.hpp"
#include "protocols/modbus/bus.hpp"
#include "secrets/store.hpp"
#include "sources/registry.hpp"
#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api::testing {

struct EngineAnswer {
  int status = 0;
  std::string body;
  base::Json json;  // null when the body is not JSON
  std::string Error() const;
};

struct FixtureOptions {
  engine::Deps engineDeps;  // its modbus member is replaced by the fixture's manager
  Options api;              // dataDir is set by the fixture; `remote` makes SendAs sign in
  // Builds the engine with this clock; null: the system clock.
  base::Clock* engineClock = nullptr;
};

class EngineApi {
 public:
  explicit EngineApi(FixtureOptions options = {});
  ~EngineApi();
  EngineApi(const EngineApi&) = delete;
  EngineApi& operator=(const EngineApi&) = delete;

  // One request; the body is sent as JSON.
  EngineAnswer Send(const std::string& method, const std::string& path,
                    const std::string& body = "");
  // One request as a caller signed in with `role` (remote mode only; Send then signs in as an
  // administrator).
  EngineAnswer SendAs(const std::string& role, const std::string& method, const std::string& path,
                      const std::string& body = "");

  // "user:action:detail" of the audit records but sign-ins, oldest first.
  std::vector<std::string> Audit();

  const std::filesystem::path& Dir() const { return dir_.Path(); }
  engine::Engine& Engine() { return *engine_; }
  store::Store& Db() { return *db_; }
  secrets::Store& Secrets() { return *secrets_; }
  diag::Logger& Log() { return *log_; }
  protocols::modbus::Manager& Modbus() { return *modbus_; }
  Server& Api() { return *server_; }

 private:
  tarveloquin::testing::TempDir dir_;
  std::shared_ptr<diag::Logger> log_;
  std::unique_ptr<store::Store> db_;
  std::shared_ptr<secrets::Store> secrets_;
  std::unique_ptr<protocols::modbus::Manager> modbus_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<platform::HttpServer> http_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string> cookies_;  // by role
  bool remote_ = false;
};

// A source protocol "api-fake" for the lifetime of the object: its driver reads nothing (tests
// ingest values through the engine) and takes writes, failing those to the tag "slow" with a
// time-out as a silent device would.
class FakePlant {
 public:
  FakePlant();
  // A project of one "api-fake" device "d1" with the float tags "t1" and "t2" (read-write),
  // "ro" (read-only), "slow" (read-write) and "nan", with a high alarm on t1 ("a1", critical)
  // and on t2 ("a2", warning), both at 10 and to be acknowledged.
  static project::Project Project();
  // A reading of `tagId` with quality GOOD.
  static tags::Value Reading(const std::string& tagId, double value);
  // The tag of the project by id.
  static project::Tag Tag(const std::string& tagId);

 private:
  sources::TestEntry entry_;
};

}  // namespace tarveloquin::api::testing
