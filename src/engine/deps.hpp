// What the engine is given by the program that creates it: the services of packages above it
// (the Modbus bus manager and converters of engine/modbus_services.hpp, the local API, the
// sequence nodes' interlock) behind small interfaces, so the engine never includes them. The
// program wires the real ones; tests give fakes. Every member may be absent: the engine then runs
// without that service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"
#include "engine/modbus_services.hpp"
#include "project/project.hpp"
#include "sources/services.hpp"
#include "tags/value.hpp"
#include "timesync/syncer.hpp"

namespace tarveloquin::engine {

// The hand-over point between the local API's publish route and the "local-api" source. One per
// run; the engine files it under this type in the sources' services.
class LocalApiInbox {
 public:
  virtual ~LocalApiInbox() = default;
  // True while a "local-api" source listener is attached.
  virtual bool Open() = 0;
  // Hands a named value to the attached listener; fails when none is attached or the name is
  // not acceptable.
  virtual base::Status Publish(std::string_view name, const base::Json& value) = 0;
};

// A running local API server.
class LocalApiServer {
 public:
  virtual ~LocalApiServer() = default;
  // Shuts the server down; once, whatever the number of calls.
  virtual void Close() = 0;
};

// What the local API is given for one run.
struct LocalApiDeps {
  std::shared_ptr<const project::Project> project;
  std::function<std::optional<tags::Value>(std::string_view tagId)> get;
  // Bound to the origin "local-api".
  std::function<base::Status(const base::Context& ctx, std::string_view tagId,
                             const base::Json& value, std::string_view user)>
      write;
  std::function<std::string()> token;  // the stored access token; empty when there is none
  diag::LogFn logf;
  std::function<base::Status(std::string_view name, const base::Json& value)> publish;
  std::function<bool()> canPublish;  // does publishing reach a source
};

class LocalApiService {
 public:
  virtual ~LocalApiService() = default;
  // A new, empty inbox for a run.
  virtual std::unique_ptr<LocalApiInbox> NewInbox() = 0;
  // Opens the local API with the project's settings; it closes itself when `ctx` ends.
  virtual base::Result<std::unique_ptr<LocalApiServer>> Start(const base::Context& ctx,
                                                              const project::LocalAPIHTTP& http,
                                                              LocalApiDeps deps) = 0;
};

// The engine's dependency record.
struct Deps {
  // The bus manager, created once by the program with the engine; none: no Modbus services
  // (converters are then skipped with a logged reason, test reads answer "CONFIG_ERROR").
  std::shared_ptr<modbus::Manager> modbus;
  // None: a project's local API section is logged as not open.
  std::shared_ptr<LocalApiService> localApi;
  // Files further objects of a run in the run's sources services, after those the protocols
  // registered (`sources::AddRunService`), a new one per run; tests put their own in place here.
  std::function<void(sources::Services&)> addRunServices;
  // Starts the clock check of a run when the engine's SyncClock is on (default: the automatic
  // configuration of this machine).
  std::function<std::unique_ptr<timesync::Syncer>(diag::LogFn logf)> startClockCheck;
  // Times the run's tasks (delivery workers, router, alarms, watchdog, generic drivers); the
  // system clock when absent. Must outlive the engine.
  base::Clock* clock = nullptr;
};

}  // namespace tarveloquin::engine
