// The engine: runs one project at a time. Starting a project builds a run (destinations with
// their delivery workers and disk buffers, converters, router, calculator, alarms, the tag
// store's listeners, the source drivers, the local API and the stale-value watchdog); stopping
// tears it down in a fixed order and marks every tag disconnected.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "diag/logger.hpp"
#include "diag/ring.hpp"
#include "engine/alarm_history.hpp"
#include "engine/deps.hpp"
#include "engine/run.hpp"
#include "engine/trends.hpp"
#include "project/project.hpp"
#include "sources/driver.hpp"
#include "tags/store.hpp"
#include "timesync/syncer.hpp"

namespace tarveloquin::engine {

inline constexpr std::size_t kNorthTrafficSize = 2000;

// The credential lookup: the stored value of an owner's field, empty when none is stored.
using SecretFn = std::function<std::string(std::string_view owner, std::string_view field)>;

// The one door for writes, installed by the write path: writes `value` to the tag for `origin`
// ("api", "pid", "sequence", "mqtt-in", "local-api", "<type>:<name>") and `user`.
using WriteHandler = std::function<base::Status(const base::Context& ctx, std::string_view tagId,
                                                const base::Json& value, std::string_view origin,
                                                std::string_view user)>;

// One per process. Start and Stop may be called from any task; they are serialised by the
// engine's run lock, which nothing on the value path takes.
class Engine {
 public:
  // `log` must not be null; `secret` may be empty (nothing is stored).
  Engine(std::filesystem::path dataDir, std::shared_ptr<diag::Logger> log, SecretFn secret,
         Deps deps = {});
  ~Engine();  // stops
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops the current run, then normalises `project` and builds and starts the new run. Fails
  // only when the sources cannot be built; everything the failed start built is torn down
  // again (in Stop's order) and the engine is idle.
  base::Status Start(project::Project project, std::int64_t version);
  // Ends the current run; does nothing when idle.
  void Stop();

  // The project of the current run, or null when idle.
  std::shared_ptr<const project::Project> Project() const;
  // The current run, or null when idle. A run is current only once it has fully started.
  std::shared_ptr<Run> CurrentRun() const;

  // Stores a reading: the tag's transforms on a usable value, else the quality and error text
  // alone. `tag` is the empty tag for a value of a tag the run does not know.
  void Ingest(const project::Tag& tag, tags::Value value);

  // The write function bound to an origin label, as handed to destinations and sources.
  sources::WriteFunc WriteFuncFor(std::string origin);
  // Installs the write path (before the first start); until then writes are refused.
  void SetWriteHandler(WriteHandler handler);

  // Where Modbus frames go while the project's traffic diagnostics are on.
  void SetModbusTrafficSink(ModbusTrafficFn sink);
  // The next identifier of a write event or a Modbus traffic record.
  std::uint64_t NextId();

  // Whether a run starts the clock check; set before the first start.
  void SetSyncClock(bool on) { syncClock_.store(on); }
  // The clock check's status: state "off" when the run has none.
  timesync::Status ClockStatus() const;

  const std::filesystem::path& DataDir() const { return dataDir_; }
  tags::Store& Tags() { return tags_; }
  diag::Logger& Log() { return *log_; }
  const diag::Ring<adapter::TrafficEvent>& NorthTraffic() const { return northTraffic_; }
  engine::Trends& Trends() { return trends_; }
  engine::AlarmHistory& AlarmHistory() { return alarmHistory_; }
  ModbusBuses* Modbus() const { return deps_.modbus.get(); }
  base::Clock& Clock() const { return clock_; }
  const SecretFn& Secret() const { return secret_; }

 private:
  // The steps of Start and Stop; the caller holds runMu_.
  base::Status StartLocked(project::Project project, std::int64_t version);
  void StopLocked();
  // Tears a run down in Stop's order; `started` adds the watchdog's end, the DISCONNECTED marks
  // and the log line of a run that was current.
  void Teardown(Run& run, bool started);
  void StartDestinations(Run& run);
  void StartConverters(Run& run);
  void StartLocalApi(Run& run);
  sources::Deps SourceDeps(Run& run);
  void OnModbusTraffic(const ModbusTrafficEvent& ev);

  // Set at construction.
  const std::filesystem::path dataDir_;
  const std::shared_ptr<diag::Logger> log_;
  const diag::LogFn logf_;
  const SecretFn secret_;
  const Deps deps_;
  base::Clock& clock_;
  tags::Store tags_;
  diag::Ring<adapter::TrafficEvent> northTraffic_{kNorthTrafficSize};
  engine::Trends trends_;
  engine::AlarmHistory alarmHistory_;
  std::atomic<bool> syncClock_{false};
  std::atomic<bool> modbusTrafficOn_{true};
  std::atomic<std::shared_ptr<const ModbusTrafficFn>> modbusSink_;
  std::atomic<std::shared_ptr<const WriteHandler>> writeHandler_;

  std::mutex runMu_;  // serialises Start and Stop; never taken on the value path

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<Run> run_;
  std::unique_ptr<timesync::Syncer> clockCheck_;
  std::uint64_t seq_ = 0;
};

}  // namespace tarveloquin::engine
