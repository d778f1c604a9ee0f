#include "engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapter/registry.hpp"
#include "base/json.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "engine/deps.hpp"
#include "engine/watchdog.hpp"
#include "project/normalize.hpp"
#include "routing/payload.hpp"
#include "sources/registry.hpp"
#include "storeforward/buffer.hpp"
#include "timesync/config.hpp"

namespace tarveloquin::engine {

namespace {

constexpr std::int64_t kMiB = 1048576;

// The run's watched tags with their places in the store.
WatchList WatchListOf(const Run& run) {
  const StaleThresholds thresholds = StaleThresholdsOf(run.Project());
  WatchList out;
  out.tags = run.Project().tags;
  out.places = run.Places();
  out.watched.reserve(thresholds.size());
  std::map<base::Duration, std::uint32_t> distinct;
  for (const auto& [id, threshold] : thresholds) {
    const sources::TagHandle handle = run.Resolve(id);
    if (!handle.Valid()) continue;
    auto [it, added] =
        distinct.try_emplace(threshold, static_cast<std::uint32_t>(out.thresholds.size()));
    if (added) out.thresholds.push_back(threshold);
    out.watched.push_back({handle.Index(), it->second});
  }
  // In the places' order (the project's), not the table's: each pass then walks its memory
  // front to back instead of jumping about it.
  std::ranges::sort(out.watched, std::less<>{}, &WatchList::Watched::position);
  out.watched.shrink_to_fit();
  return out;
}

// A size of 0 or below stays 0 (the logger then keeps its own); a large one is held at the top.
std::int64_t MiB(std::int64_t mb) {
  if (mb <= 0) return 0;
  if (mb > std::numeric_limits<std::int64_t>::max() / kMiB) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return mb * kMiB;
}

}  // namespace

Engine::Engine(std::filesystem::path dataDir, std::shared_ptr<diag::Logger> log, SecretFn secret,
               Deps deps)
    : dataDir_(std::move(dataDir)),
      log_(std::move(log)),
      logf_(log_->Fn()),
      secret_(std::move(secret)),
      deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : base::SystemClock()),
      tags_(clock_),
      alarmHistory_(dataDir_),
      rate_(clock_.Steady()) {
  writeDeps_ = WriteDeps{
      .begin = [this] { return BeginWrite(); },
      .store = &tags_,
      .ingest = [this](const project::Tag& tag, tags::Value v) { Ingest(tag, std::move(v)); },
      .writes = &writes_,
      .logf = logf_,
      .clock = &clock_,
  };
  trafficDeps_ = TrafficDeps{.ring = &modbusTraffic_, .nextId = [this] { return NextId(); }};
  if (deps_.modbus) {
    deps_.modbus->SetTraffic(
        [this](const modbus::TrafficEvent& ev) { OnModbusTraffic(trafficDeps_, ev); });
  }
}

Engine::~Engine() {
  Stop();
  if (deps_.modbus) deps_.modbus->SetTraffic(nullptr);
}

std::shared_ptr<const project::Project> Engine::Project() const {
  std::lock_guard lock(mu_);
  return run_ ? run_->ProjectPtr() : nullptr;
}

std::shared_ptr<Run> Engine::CurrentRun() const {
  std::lock_guard lock(mu_);
  return run_;
}

std::optional<RunningTester> Engine::TesterOf(std::string_view deviceId) const {
  auto run = CurrentRun();
  if (!run || deviceId.empty()) return std::nullopt;
  const project::Device* device = project::FindDevice(run->Project(), deviceId);
  if (device == nullptr || !device->enabled) return std::nullopt;
  for (sources::Built& b : run->sources) {
    sources::Tester* tester = sources::TesterOf(*b.driver);
    if (tester != nullptr && tester->Tests(deviceId)) {
      return RunningTester{.run = run, .tester = tester, .device = device};
    }
  }
  return std::nullopt;
}

sources::Services Engine::TestServices() const {
  sources::Services services;
  if (auto run = CurrentRun()) {
    services = run->services;
    // A test has no part in the run's local API.
    services.Put<LocalApiInbox>(std::shared_ptr<LocalApiInbox>());
  }
  // A fresh one of every object a protocol files anew for each run (an interlock, say); those
  // it files only when absent (the serial lines) stay the run's.
  sources::FileRunServices(services);
  return services;
}

std::uint64_t Engine::NextId() {
  std::lock_guard lock(mu_);
  return ++seq_;
}

timesync::Status Engine::ClockStatus() const {
  std::lock_guard lock(mu_);
  return timesync::StatusOf(clockCheck_.get());
}

sources::WriteFunc Engine::WriteFuncFor(std::string origin) {
  return [this, origin = std::move(origin)](const base::Context& ctx, std::string_view tagId,
                                            const base::Json& value,
                                            std::string_view user) -> base::Status {
    return Write(ctx, tagId, value, origin, user).status;
  };
}

WriteOutcome Engine::Write(const base::Context& ctx, std::string_view tagId,
                           const base::Json& value, std::string_view origin,
                           std::string_view user) {
  return engine::Write(writeDeps_, ctx, tagId, value, origin, user);
}

WriteScope Engine::BeginWrite() {
  WriteScope scope;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    scope.id = ++seq_;
    run = run_;
  }
  if (!run) return scope;
  const Run* raw = run.get();
  scope.project = &raw->Project();
  scope.tag = [raw](std::string_view tagId) -> std::optional<project::Tag> {
    auto tag = raw->Tag(tagId);
    if (!tag) return std::nullopt;
    return *tag;
  };
  scope.writers = &raw->writers;
  scope.keep = std::move(run);
  return scope;
}

std::optional<std::vector<std::string>> Engine::Writers() const {
  auto run = CurrentRun();
  if (!run) return std::nullopt;
  return WriterProtocols(run->writers);
}

engine::Status Engine::Status() {
  return BuildStatus(StatusDeps{
      .current = [this] { return StatusView(); },
      .store = &tags_,
      .rate = &rate_,
      .clock = &clock_,
  });
}

StatusRun Engine::StatusView() const {
  StatusRun view;
  std::shared_ptr<Run> run;
  std::optional<timesync::Status> clock;
  {
    std::lock_guard lock(mu_);
    run = run_;
    // Stop takes the clock check out under this lock before it ends it.
    if (run && clockCheck_) clock = timesync::StatusOf(clockCheck_.get());
  }
  if (!run) return view;
  const Run* raw = run.get();
  view.project = &raw->Project();
  view.version = raw->Version();
  view.startedAt = raw->StartedAt();
  for (const sources::Built& b : raw->sources) view.drivers.push_back(b.driver.get());
  view.delivery = [raw](std::string_view id) { return raw->DeliveryOf(id); };
  view.routes = [raw] { return raw->router->Stats(); };
  if (clock) view.clockCheck = [clock = *clock] { return clock; };
  view.discovered = raw->DiscoveredTags();
  view.alarms = [raw] { return raw->alarms->States(); };
  view.keep = std::move(run);
  return view;
}

TestResult Engine::TestRead(const base::Context& ctx, const project::Device& device,
                            const project::Tag& tag) {
  return engine::TestRead({.manager = deps_.modbus.get(), .clock = &clock_}, ctx, device, tag);
}

std::vector<AlarmState> Engine::AlarmStates() const {
  auto run = CurrentRun();
  return run ? run->alarms->States() : std::vector<AlarmState>{};
}

int Engine::AcknowledgeAlarm(std::string_view alarmId, std::string_view user) {
  auto run = CurrentRun();
  return run ? run->alarms->Acknowledge(alarmId, user) : 0;
}

base::Status Engine::Start(project::Project project, std::int64_t version) {
  base::Status st;
  {
    std::lock_guard run(runMu_);
    st = StartLocked(std::move(project), version);
  }
  // Reading a project (its document's parse), building a run and closing the last one free far
  // more than a run keeps. Outside the run's lock: the trim walks the whole heap.
  base::ReturnFreedMemory();
  return st;
}

void Engine::Stop() {
  std::lock_guard run(runMu_);
  StopLocked();
}

base::Status Engine::StartLocked(project::Project p, std::int64_t version) {
  StopLocked();
  project::Normalize(p);
  auto project = std::make_shared<const project::Project>(std::move(p));
  auto run = std::make_shared<Run>(project, version, clock_.Now());
  const project::Settings& settings = project->settings;

  log_->SetLevel(settings.logLevel);
  log_->SetRotation(MiB(settings.logMaxSizeMb),
                    static_cast<int>(std::clamp<std::int64_t>(settings.logFiles, 0, 1000)));

  if (syncClock_.load()) {
    auto check = deps_.startClockCheck ? deps_.startClockCheck(logf_)
                                       : timesync::Start(timesync::Auto(), logf_);
    std::lock_guard lock(mu_);
    clockCheck_ = std::move(check);
  }

  modbusTraffic_.SetEnabled(settings.trafficDiagnostics);
  northTraffic_.SetEnabled(settings.trafficDiagnostics);

  std::unordered_map<std::string, bool> keep;
  std::unordered_set<std::string> trended;
  for (const project::Tag& t : project->tags) {
    if (!t.enabled) continue;
    keep[t.tagId] = true;
    if (t.trend) trended.insert(t.tagId);
  }
  std::unordered_map<std::string, bool> keepTrends;
  for (const std::string& id : trended) keepTrends[id] = true;
  tags_.Retain(keep);
  trends_.Retain(keepTrends);

  StartDestinations(*run);
  StartConverters(*run);

  routing::Deliveries deliveries;
  for (auto& [id, d] : run->deliveries) deliveries.emplace(id, d.get());
  run->router = routing::NewRouter(
      project, deliveries, [this](std::string_view id) { return tags_.Get(id); }, logf_, clock_);
  run->router->Start();

  run->calc = std::make_shared<Calculator>(*project, tags_, logf_, clock_);

  Run* raw = run.get();
  run->alarms = std::make_shared<AlarmEngine>(
      *project, tags_, alarmHistory_, [raw](std::string_view id) { return raw->DeliveryOf(id); },
      clock_, logf_);
  run->alarms->Start();

  // A listener may still be called once after its remover returns, so each keeps the run alive.
  run->unsub.push_back(tags_.Subscribe([run](const tags::Value& v) { run->router->OnValue(v); }));
  // The calculator, the alarm engine and the trend recorder listen only when they have an input:
  // the tags they follow are fixed for the run, and every value would otherwise pass through
  // each of them for nothing.
  if (run->calc->Listens()) {
    run->unsub.push_back(tags_.Subscribe([run](const tags::Value& v) { run->calc->OnValue(v); }));
  }
  if (run->alarms->Listens()) run->unsub.push_back(tags_.Subscribe(run->alarms->Listener()));
  if (!trended.empty()) {
    run->unsub.push_back(tags_.Subscribe(trends_.Recorder(std::move(trended))));
  }

  if (deps_.localApi) run->inbox = deps_.localApi->NewInbox();
  auto built = sources::BuildAll(*project, SourceDeps(*run));
  if (!built) {
    std::unique_ptr<timesync::Syncer> check;
    {
      std::lock_guard lock(mu_);
      check = std::move(clockCheck_);
    }
    if (check) check->Stop();
    Teardown(*run, false);
    return base::Fail(std::move(built.error()));
  }
  run->writers = WritersOf(*built);
  for (sources::Built& b : *built) {
    run->sources.push_back(std::move(b));
    // Values are taken by reference through the driver's Emit and moved only into the store.
    auto byName = [this, raw](tags::Value&& v) {
      // Both arms are lvalues, so the tag is bound, never copied, on every value.
      static const project::Tag kUnknownTag;
      const project::Tag* tag = raw->FindTag(v.tagId);
      IngestTaken(tag != nullptr ? *tag : kUnknownTag, std::move(v), nullptr, 0, false);
    };
    auto byHandle = [this, raw, byName](sources::TagHandle handle, tags::Value&& v) {
      const Run::Resolved at = raw->At(handle);
      // A driver's answer usually brings its tags in the project's order: the tag two places on
      // is fetched while this one is stored.
      if (at.tag != nullptr) raw->Prefetch(handle.Index() + 2);
      // Not a handle of this run, or not this value's tag: stored by name, never on the place of
      // another tag (a place keeps the slot it first found).
      if (at.tag == nullptr || at.tag->tagId != v.tagId) {
        byName(std::move(v));
        return;
      }
      IngestTaken(*at.tag, std::move(v), at.place, handle.Index() + 1, at.plain);
    };
    run->sources.back().driver->Start(run->cancel.Get(),
                                      sources::Emit(std::move(byName), std::move(byHandle)));
  }

  StartLocalApi(*run);

  run->watchdog.emplace(
      "stale watchdog",
      [this, watched = WatchListOf(*run)](const base::Context& ctx) {
        RunWatchdog(ctx, clock_, tags_, watched);
      },
      logf_, run->cancel.Get());

  {
    std::lock_guard lock(mu_);
    run_ = run;
  }
  diag::Logf(logf_, "info",
             "runtime started: project {} version {}, {} devices, {} tags, {} destinations, {} "
             "routes",
             base::Quote(project->name), version, project->devices.size(), keep.size(),
             run->deliveries.size(), project->routes.size());
  return {};
}

void Engine::StartDestinations(Run& run) {
  const project::Project& p = run.Project();
  for (const project::Destination& d : p.destinations) {
    if (!d.enabled) continue;
    adapter::Deps deps;
    deps.secret = [this, owner = d.id](std::string_view field) {
      return secret_ ? secret_(owner, field) : std::string();
    };
    deps.traffic = [ring = northTraffic_.AddFn()](const adapter::TrafficEvent& ev) { ring(ev); };
    deps.logf = logf_;
    deps.name = d.name;
    deps.dataDir = dataDir_.string();
    deps.write = WriteFuncFor(d.type + ":" + d.name);
    deps.clock = &clock_;
    auto dest = adapter::NewDestination(d.type, d.config, deps);
    if (!dest) {
      diag::Logf(logf_, "error", "destination {} cannot start: {}", d.name, dest.error().Message());
      continue;
    }
    std::unique_ptr<adapter::Destination> destination = std::move(*dest);
    auto* server = dynamic_cast<adapter::TagServer*>(destination.get());
    auto* writes = dynamic_cast<adapter::WriteTarget*>(destination.get());
    if (server != nullptr || writes != nullptr) {
      std::vector<adapter::TagInfo> served = routing::ServedTags(p, d.id);
      if (server != nullptr) server->Configure(served);
      if (writes != nullptr) writes->ConfigureWrites(served);
    }
    std::unique_ptr<storeforward::Queue> queue;
    if (server == nullptr && d.storeForward.enabled) {
      auto opened = storeforward::OpenBuffer(dataDir_, d.id, d.storeForward, clock_);
      if (opened) {
        queue = std::move(*opened);
      } else {
        diag::Logf(logf_, "error", "destination {}: store and forward is unavailable: {}", d.name,
                   opened.error().Message());
      }
    }
    int replay = d.storeForward.replayPerSec < 1
                     ? routing::kDefaultReplayPerSec
                     : static_cast<int>(std::min<std::int64_t>(d.storeForward.replayPerSec,
                                                               std::numeric_limits<int>::max()));
    // Room in memory for the first value of every tag routed here: a large design's start-up
    // snapshot reaches a destination that is up whole, with or without a disk buffer.
    const std::size_t memoryQueue =
        server != nullptr ? routing::kMemoryQueueSize
                          : routing::MemoryQueueSizeFor(routing::RoutedMessages(p, d.id));
    auto delivery = std::make_unique<routing::Delivery>(d.name, std::move(destination),
                                                        std::move(queue), d.storeForward.overflow,
                                                        replay, logf_, clock_, memoryQueue);
    delivery->Start(run.cancel.Get());
    // A later destination with the same identifier stops and replaces the earlier one.
    if (auto it = run.deliveries.find(d.id); it != run.deliveries.end()) it->second->Stop();
    run.deliveries[d.id] = std::move(delivery);
  }
}

void Engine::StartConverters(Run& run) {
  for (const project::Converter& c : run.Project().converters) {
    if (!c.enabled) continue;
    if (!deps_.modbus) {
      diag::Logf(logf_, "error", "converter {} cannot start: {}", c.name,
                 "this runtime has no Modbus bus manager");
      continue;
    }
    auto made = deps_.modbus->NewConverter(c, logf_);
    if (!made) {
      diag::Logf(logf_, "error", "converter {} cannot start: {}", c.name, made.error().Message());
      continue;
    }
    std::unique_ptr<modbus::Converter> converter = std::move(*made);
    if (auto st = converter->Start(run.cancel.Get()); !st) {
      diag::Logf(logf_, "error", "converter {} cannot listen: {}", c.name, st.error().Message());
      converter->Stop();
      continue;
    }
    run.converters.push_back(std::move(converter));
  }
}

sources::Deps Engine::SourceDeps(Run& run) {
  sources::Deps deps;
  deps.logf = logf_;
  deps.dataDir = dataDir_.string();
  deps.secret = secret_;
  deps.write = WriteFuncFor("mqtt-in");
  deps.writeAs = [this](std::string_view source) { return WriteFuncFor(std::string(source)); };
  deps.tags = &tags_;
  if (deps_.modbus) deps_.modbus->Provide(deps.services);
  if (run.inbox) deps.services.Put<LocalApiInbox>(run.inbox);
  sources::FileRunServices(deps.services);
  if (deps_.addRunServices) deps_.addRunServices(deps.services);
  run.services = deps.services;
  Run* raw = &run;
  deps.discover = [raw](const project::Tag& tag) { return raw->Discover(tag); };
  deps.clock = &clock_;
  deps.resolve = [raw](std::string_view tagId) { return raw->Resolve(tagId); };
  return deps;
}

void Engine::StartLocalApi(Run& run) {
  const auto& section = run.Project().localApi;
  if (!section) return;
  if (!deps_.localApi) {
    diag::Logf(logf_, "error", "local API is not open: {}", "this runtime has no local API");
    return;
  }
  LocalApiDeps deps;
  deps.project = run.ProjectPtr();
  deps.get = [this](std::string_view id) { return tags_.Get(id); };
  deps.write = WriteFuncFor("local-api");
  deps.token = [this] { return secret_ ? secret_("local-api", "token") : std::string(); };
  deps.logf = logf_;
  if (run.inbox) {
    // A request the server still answers after its Close may publish: it keeps the inbox alive.
    std::shared_ptr<LocalApiInbox> inbox = run.inbox;
    deps.publish = [inbox](std::string_view name, const base::Json& value) {
      return inbox->Publish(name, value);
    };
    deps.canPublish = [inbox] { return inbox->Open(); };
  }
  auto server = deps_.localApi->Start(run.cancel.Get(), section->http, std::move(deps));
  if (!server) {
    diag::Logf(logf_, "error", "local API is not open: {}", server.error().Message());
    return;
  }
  run.localApi = std::move(*server);
}

void Engine::StopLocked() {
  std::shared_ptr<Run> run;
  std::unique_ptr<timesync::Syncer> check;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
    run_ = nullptr;
    check = std::move(clockCheck_);
  }
  if (check) check->Stop();
  if (!run) return;
  Teardown(*run, true);
}

void Engine::Teardown(Run& run, bool started) {
  run.cancel.Cancel();
  for (sources::Built& b : run.sources) b.driver->Close();
  for (base::Remover& remove : run.unsub) remove();
  for (auto& converter : run.converters) converter->Stop();
  if (run.localApi) run.localApi->Close();
  if (run.alarms) run.alarms->Close();
  if (run.router) run.router->Stop();
  for (auto& [id, delivery] : run.deliveries) delivery->Stop();
  if (run.watchdog) run.watchdog->Stop();
  if (!started) return;
  for (const project::Tag& t : run.Project().tags) {
    tags_.SetQuality(t.tagId, tags::kDisconnected, "runtime stopped");
  }
  for (const project::Tag& t : run.DiscoveredTags()) {
    tags_.SetQuality(t.tagId, tags::kDisconnected, "runtime stopped");
  }
  diag::Logf(logf_, "info", "runtime stopped");
}

}  // namespace tarveloquin::engine
