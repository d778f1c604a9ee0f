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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "diag/logger.hpp"
#include "diag/ring.hpp"
#include "engine/alarm_history.hpp"
#include "engine/alarms.hpp"
#include "engine/deps.hpp"
#include "engine/run.hpp"
#include "engine/status.hpp"
#include "engine/testread.hpp"
#include "engine/traffic.hpp"
#include "engine/trends.hpp"
#include "engine/write.hpp"
#include "project/project.hpp"
#include "sources/driver.hpp"
#include "tags/store.hpp"
#include "timesync/syncer.hpp"

namespace tarveloquin::engine {

inline constexpr std::size_t kModbusTrafficSize = 3000;
inline constexpr std::size_t kNorthTrafficSize = 2000;
inline constexpr std::size_t kWritesSize = 1000;

// The credential lookup: the stored value of an owner's field, empty when none is stored.
using SecretFn = std::function<std::string(std::string_view owner, std::string_view field)>;

// The running driver that polls a device and can test it (sources::Tester), with the run that
// keeps it alive and the device as the run has it.
struct RunningTester {
  std::shared_ptr<Run> run;
  sources::Tester* tester = nullptr;
  const project::Device* device = nullptr;
};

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
  // `place`, when given, is the tag's place in the store and `tagIndex` the value's tags::Value::
  // tagIndex (a run's handle resolved both). `plain`: the tag passes its readings as read
  // (PassesAsRead), known without reading it.
  void Ingest(const project::Tag& tag, tags::Value value, tags::Store::Place* place = nullptr,
              std::uint32_t tagIndex = 0, bool plain = false);

  // The one door for writes: writes `value` to the tag for `origin` ("api", "pid", "sequence",
  // "mqtt-in", "local-api", "<type>:<name>") and `user`. The event is also kept in Writes(); the
  // status is no error for "ok", an error of kind adapter::kWriteRefused for a refusal and the
  // driver's own error for a failed write.
  WriteOutcome Write(const base::Context& ctx, std::string_view tagId, const base::Json& value,
                     std::string_view origin, std::string_view user);
  // Write bound to an origin label, as handed to destinations and sources; the event is dropped.
  sources::WriteFunc WriteFuncFor(std::string origin);
  // The protocol ids of the current run's writing drivers; none while idle.
  std::optional<std::vector<std::string>> Writers() const;

  // The status document of the current run, or of an idle engine.
  engine::Status Status();
  // One commissioning read of the tag's registers through the bus manager; failures are in the
  // result.
  TestResult TestRead(const base::Context& ctx, const project::Device& device,
                      const project::Tag& tag);
  // The driver of the current run that polls the enabled device `deviceId` and can test it; none
  // while idle or when no driver of the run both serves and tests the device.
  std::optional<RunningTester> TesterOf(std::string_view deviceId) const;
  // The objects a driver built for a test is given: the current run's (the serial lines it
  // holds, so a test reaches a port the run has open through the run's line, and the Modbus bus
  // manager), without the local API's hand-over point, and a fresh one of every object a
  // protocol files anew for each run; the protocols' fresh ones alone while idle.
  sources::Services TestServices() const;
  // The alarm states of the current run; empty while idle.
  std::vector<AlarmState> AlarmStates() const;
  // How many alarm states the current run acknowledged for `user`; 0 while idle.
  int AcknowledgeAlarm(std::string_view alarmId, std::string_view user);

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
  // Frames of the Modbus buses, switched by the project's traffic diagnostics.
  const diag::Ring<engine::ModbusTraffic>& ModbusTraffic() const { return modbusTraffic_; }
  // Every write attempt.
  const diag::Ring<WriteEvent>& Writes() const { return writes_; }
  engine::Trends& Trends() { return trends_; }
  engine::AlarmHistory& AlarmHistory() { return alarmHistory_; }
  modbus::Manager* Modbus() const { return deps_.modbus.get(); }
  base::Clock& Clock() const { return clock_; }
  const SecretFn& Secret() const { return secret_; }

 private:
  // Ingest on a value the caller gives up: the drivers' values, moved only into the store.
  void IngestTaken(const project::Tag& tag, tags::Value&& value, tags::Store::Place* place,
                   std::uint32_t tagIndex, bool plain);
  // Stores a NaN or infinite reading as BAD (kReadingNotFinite), logging it when the tag was not
  // already BAD for it.
  void RefuseNotFinite(const project::Tag& tag, const tags::Value& value);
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
  // Takes the next identifier and the current run in one step, for a write.
  WriteScope BeginWrite();
  // The current run as the status document reads it.
  StatusRun StatusView() const;

  // Set at construction.
  const std::filesystem::path dataDir_;
  const std::shared_ptr<diag::Logger> log_;
  const diag::LogFn logf_;
  const SecretFn secret_;
  const Deps deps_;
  base::Clock& clock_;
  tags::Store tags_;
  diag::Ring<engine::ModbusTraffic> modbusTraffic_{kModbusTrafficSize};
  diag::Ring<adapter::TrafficEvent> northTraffic_{kNorthTrafficSize};
  diag::Ring<WriteEvent> writes_{kWritesSize};
  engine::Trends trends_;
  engine::AlarmHistory alarmHistory_;
  std::atomic<bool> syncClock_{false};
  RequestRate rate_;
  // What the write path and the traffic records are given; set at construction.
  WriteDeps writeDeps_;
  TrafficDeps trafficDeps_;

  std::mutex runMu_;  // serialises Start and Stop; never taken on the value path

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<Run> run_;
  std::unique_ptr<timesync::Syncer> clockCheck_;
  std::uint64_t seq_ = 0;
};

}  // namespace tarveloquin::engine
