// What the engine is given by the program that creates it: the services of packages above it
// (the Modbus bus manager and converters, the local API, the sequence nodes' interlock) behind
// small interfaces, so the engine never includes them. The program wires the real ones; tests
// give fakes. Every member may be absent: the engine then runs without that service.
#pragma once

#include <any>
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
#include "project/converter.hpp"
#include "project/project.hpp"
#include "tags/value.hpp"
#include "timesync/syncer.hpp"

namespace tarveloquin::engine {

// One traced frame of a Modbus bus, as the bus manager reports it: a request sent, a response
// received, or a failed attempt.
struct ModbusTrafficEvent {
  base::Time time;
  std::string link;        // the bus's label ("10.0.0.5:502", "/dev/ttyUSB0 9600/N/8/1")
  bool tx = false;         // a request being sent
  int transactionId = -1;  // -1 for serial frames and failed attempts
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  int address = -1;  // of a read request (function 1 to 4); -1 otherwise
  int quantity = 0;  // of a read request; 0 otherwise
  std::vector<std::uint8_t> raw;
  base::Duration rtt{};
  std::string status;  // "sent", "ok", "exception", "timeout" or "error"
  std::uint8_t exception = 0;
  std::string note;  // a failed attempt's error text
};

// Called on the task that performed the exchange, under the bus's lock: it must not call back
// into the bus manager.
using ModbusTrafficFn = std::function<void(const ModbusTrafficEvent&)>;

// The link a test read addresses.
struct ModbusLink {
  std::string protocol;  // "modbus-tcp", "modbus-rtu" or "modbus-ascii"
  std::string host;
  int port = 0;
  std::string serialPort;
  int baud = 0;
  int dataBits = 0;
  int stopBits = 0;
  std::string parity;
  base::Duration connectTimeout{};
};

struct ModbusReadOptions {
  base::Duration timeout{};  // 1 s when 0 or less
  int retries = 0;
  base::Duration minInterval{};
};

struct ModbusReading {
  std::vector<std::uint16_t> words;  // one per register, or 0/1 per coil or discrete input
  base::Duration rtt{};
};

// A Modbus TCP/UDP-to-serial converter of a project, made by the bus manager's side.
class ModbusConverter {
 public:
  virtual ~ModbusConverter() = default;
  // Listens and serves until the context ends or Stop; an error when it cannot listen.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Ends the converter and releases its bus; safe after a failed Start and twice.
  virtual void Stop() = 0;
};

// The one Modbus bus manager of the process, kept by the engine across runs. The Modbus source,
// the converters and the test reads take their buses from it.
class ModbusBuses {
 public:
  virtual ~ModbusBuses() = default;
  // Installs `fn` as the traffic callback of every bus (none removes it); never fails.
  virtual void SetTraffic(ModbusTrafficFn fn) = 0;
  // The object shared with the sources under "modbus.manager", in the form the Modbus source
  // takes it.
  virtual std::any Shared() = 0;
  // Makes a converter of `converter` on this manager's buses; the validation error or the serial
  // link's error when it cannot.
  virtual base::Result<std::unique_ptr<ModbusConverter>> NewConverter(
      const project::Converter& converter, diag::LogFn logf) = 0;
  // One read of `count` items from `address` of register space `space` (1 coils, 2 discrete
  // inputs, 3 holding, 4 input registers) on the shared bus of `link`: takes the bus, reads, and
  // gives the bus back.
  virtual base::Result<ModbusReading> Read(const base::Context& ctx, const ModbusLink& link,
                                           int unit, int space, int address, int count,
                                           const ModbusReadOptions& options) = 0;
};

// The hand-over point between the local API's publish route and the "local-api" source. One per
// run.
class LocalApiInbox {
 public:
  virtual ~LocalApiInbox() = default;
  // True while a "local-api" source listener is attached.
  virtual bool Open() = 0;
  // Hands a named value to the attached listener; fails when none is attached or the name is
  // not acceptable.
  virtual base::Status Publish(std::string_view name, const base::Json& value) = 0;
  // The object shared with the sources under "local-api".
  virtual std::any Shared() = 0;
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
  // (converters are then skipped with a logged reason).
  std::shared_ptr<ModbusBuses> modbus;
  // None: a project's local API section is logged as not open.
  std::shared_ptr<LocalApiService> localApi;
  // Makes the sequence nodes' interlock of a run, shared under "sequence:lock"; none: the key
  // is left out.
  std::function<std::any()> newInterlock;
  // Starts the clock check of a run when the engine's SyncClock is on (default: the automatic
  // configuration of this machine).
  std::function<std::unique_ptr<timesync::Syncer>(diag::LogFn logf)> startClockCheck;
  // Times the run's tasks (delivery workers, router, alarms, watchdog, generic drivers); the
  // system clock when absent. Must outlive the engine.
  base::Clock* clock = nullptr;
};

}  // namespace tarveloquin::engine
