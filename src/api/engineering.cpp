// The engineering routes used while a device is commissioned: the serial port list, host and unit
// discovery and the register scan as background jobs, a connection test of a device, one-off tag
// reads, the interpretation of raw words and a connection test of a destination. The Modbus
// protocols are tested over the engine's shared buses; every other protocol through its own
// driver, built for the one device, so a device only ever hears its own protocol.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/registry.hpp"
#include "api/destination_trust.hpp"
#include "api/jobs.hpp"
#include "api/server.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "engine/testread.hpp"
#include "project/normalize.hpp"
#include "protocols/modbus/bus.hpp"
#include "protocols/modbus/config.hpp"
#include "protocols/modbus/link.hpp"
#include "secrets/store.hpp"
#include "sources/answered.hpp"
#include "sources/read_once.hpp"
#include "sources/registry.hpp"
#include "sources/services.hpp"
#include "store/store.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::api {

namespace {

namespace mb = protocols::modbus;

constexpr int kMaxTestTags = 500;
constexpr auto kDestinationTestTime = std::chrono::seconds(15);

base::Result<Reply> Ok(base::Json j) { return Reply(std::move(j)); }

// The device with the defaults of its protocol and limits filled, as a one-device project has it.
project::Device Normalized(const project::Device& device) {
  project::Project p;
  p.devices.push_back(device);
  project::Normalize(p);
  return p.devices.front();
}

mb::LinkConfig LinkOf(const project::Device& d) {
  return mb::LinkConfig{
      .protocol = d.protocol,
      .host = d.host,
      .port = static_cast<int>(std::clamp<std::int64_t>(d.port, 0, 65535)),
      .serialPort = d.serialPort,
      .baud = static_cast<int>(std::clamp<std::int64_t>(d.baud, 0, 100000000)),
      .dataBits = static_cast<int>(std::clamp<std::int64_t>(d.dataBits, 0, 16)),
      .stopBits = static_cast<int>(std::clamp<std::int64_t>(d.stopBits, 0, 4)),
      .parity = d.parity,
      .connectTimeout = std::chrono::milliseconds(
          std::max<std::int64_t>(std::min<std::int64_t>(d.limits.timeoutMs, 86400000), 1000)),
  };
}

// The tag with the defaults of a project's tags filled (byte order, scale), as a run reads it.
project::Tag NormalizedTag(const project::Tag& tag) {
  project::Project p;
  p.tags.push_back(tag);
  project::Normalize(p);
  return p.tags.front();
}

// Reads a record of the project model held in a member of the body.
template <typename T>
void GetRecord(base::ObjectReader& rd, std::string_view key, T& out) {
  const base::Json* j = rd.Find(key);
  if (j == nullptr || j->is_null()) return;
  if (auto st = FromJson(*j, std::string(key), out); !st) rd.SetError(st.error());
}

std::string ModbusText(const mb::Error& e) { return e.msg; }

// The protocols tested over the engine's Modbus buses; an empty protocol is Modbus TCP, as the
// link takes it. Every other protocol is tested through its own driver.
bool SpeaksModbus(std::string_view protocol) {
  return protocol.empty() || protocol == mb::kProtocolTCP || protocol == mb::kProtocolRTU ||
         protocol == mb::kProtocolASCII;
}

// How long a test through a device's own driver may take: a connection and a read, each within
// the device's time-out and retries; at least 2 s, at most a minute.
base::Duration DriverTestTime(const project::Device& d) {
  std::int64_t ms = std::clamp<std::int64_t>(d.limits.timeoutMs, 1, 60000) *
                    (std::clamp<std::int64_t>(d.limits.retries, 0, 10) + 2);
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 2000, 60000));
}

// What names a device's peer and how it signs in: every setting but its name, description,
// enabled flag, limits, pass phrases and logic-node settings.
project::Device EndpointOf(const project::Device& device) {
  project::Device d = Normalized(device);
  d.name.clear();
  d.description.clear();
  d.enabled = false;
  d.limits = {};
  d.secrets.clear();
  d.pid.reset();
  d.sequence.reset();
  d.script.reset();
  return d;
}

// A device of a known project (the running one, the active deployment, then the saved projects)
// with the first tag it polls, if any.
struct KnownDevice {
  project::Device device;
  std::optional<project::Tag> firstTag;
};

std::optional<KnownDevice> FindKnownDevice(engine::Engine* engine, store::Store* store,
                                           std::string_view id) {
  if (id.empty()) return std::nullopt;
  auto in = [&](const project::Project& p) -> std::optional<KnownDevice> {
    const project::Device* d = project::FindDevice(p, id);
    if (d == nullptr) return std::nullopt;
    KnownDevice known{.device = *d, .firstTag = std::nullopt};
    for (const project::Tag& t : p.tags) {
      if (t.source.deviceId == id && t.enabled && !t.Calculated()) {
        known.firstTag = t;
        break;
      }
    }
    return known;
  };
  if (engine != nullptr) {
    if (auto running = engine->Project(); running != nullptr) {
      if (auto k = in(*running)) return k;
    }
  }
  if (store == nullptr) return std::nullopt;
  if (auto active = store->ActiveDeployment(); active && active->has_value()) {
    if (auto p = store->DeploymentProject((*active)->version); p) {
      if (auto k = in(*p)) return k;
    }
  }
  auto saved = store->Projects();
  if (!saved) return std::nullopt;
  for (const store::ProjectSummary& s : *saved) {
    if (auto p = store->Project(s.id); p) {
      if (auto k = in(*p)) return k;
    }
  }
  return std::nullopt;
}

// The test result of a tag from the first value its driver gave, interpreted as the engine
// stores it: the driver's decoded value, then the tag's scaling and transforms.
engine::TestResult ResultOf(const project::Tag& tag, const std::optional<tags::Value>& value,
                            const device::Status& status, base::Time now) {
  engine::TestResult res;
  res.timestamp = now;
  if (!value) {
    res.quality = std::string(tags::kTimeout);
    res.error =
        status.lastError.empty() ? std::string("no reading before the deadline") : status.lastError;
    return res;
  }
  const tags::Value& v = *value;
  if (!v.sourceTimestamp.IsZero()) res.timestamp = v.sourceTimestamp;
  res.responseMs = v.responseMs;
  res.raw = v.raw;
  if (!v.quality.Usable()) {
    res.quality = v.quality.Text();
    res.error = v.error;
    return res;
  }
  res.decoded = tags::ToJson(v.value);
  engine::Judge(v.value, tag, res);
  if (res.quality == tags::kGood && v.quality == tags::kUncertain) {
    res.quality = std::string(tags::kUncertain);
  }
  return res;
}

// What a driver built for a test is given: no engine behind it, so no writes, tag store or
// discovery.
struct DriverTestEnv {
  engine::Engine* engine = nullptr;
  store::Store* store = nullptr;
  secrets::Store* secrets = nullptr;
  std::string dataDir;  // when there is no engine
  base::Clock* clock = nullptr;
};

sources::Deps DriverTestDeps(const DriverTestEnv& env, const project::Device& form) {
  // A pass phrase typed into the form wins; a stored one is lent only to the device it was
  // stored for, naming the same peer in the same way, so a changed address cannot draw it out.
  bool lend = false;
  if (env.secrets != nullptr) {
    if (auto known = FindKnownDevice(env.engine, env.store, form.id)) {
      lend = EndpointOf(known->device) == EndpointOf(form);
    }
  }
  sources::Deps deps;
  deps.secret = [typed = form.secrets, lend, secrets = env.secrets, id = form.id](
                    std::string_view owner, std::string_view field) -> std::string {
    if (owner != id) return {};
    if (auto it = typed.find(std::string(field)); it != typed.end() && !it->second.empty()) {
      return it->second;
    }
    if (!lend) return {};
    return secrets->Get(fmt::format("{}/{}", owner, field));
  };
  // A test's state changes are its answer, not lines of the gateway's log.
  deps.logf = [](std::string_view, std::string_view) {};
  deps.dataDir = env.engine != nullptr ? env.engine->DataDir().string() : env.dataDir;
  // The run's serial lines, so a port the run holds is reached through its line and never opened
  // twice; fresh ones of every other object the protocol's drivers share within a run.
  if (env.engine != nullptr) {
    deps.services = env.engine->TestServices();
  } else {
    sources::FileRunServices(deps.services);
  }
  deps.clock = env.clock;
  return deps;
}

// The running driver of the device a form names, when the run polls it and the form names the
// same peer in the same way and types no pass phrase of its own: a test then goes through the
// run's link and exchange lock, between two of its requests, and never opens a second
// connection or a second handle of a serial port.
std::optional<engine::RunningTester> RunningDriverOf(engine::Engine* engine,
                                                     const project::Device& form) {
  if (engine == nullptr) return std::nullopt;
  for (const auto& [field, typed] : form.secrets) {
    if (!typed.empty()) return std::nullopt;
  }
  auto running = engine->TesterOf(form.id);
  if (!running || EndpointOf(*running->device) != EndpointOf(form)) return std::nullopt;
  return running;
}

// A test read's result, with whether the device answered it (sources::HeardOf).
struct DriverRead {
  engine::TestResult result;
  bool answered = false;
};

// Reads `tags` of `dev` once each: through the running driver when the run polls the device,
// else through a driver of its own built for the read (ReadOnce). One result per tag, in order.
std::vector<DriverRead> ReadThroughDriver(const base::Context& ctx, const DriverTestEnv& env,
                                          const project::Device& dev,
                                          const std::vector<project::Tag>& tagList) {
  std::vector<project::Tag> named = tagList;
  // A driver names a tag it refuses by its name: a form's tag may have none yet.
  for (project::Tag& t : named) {
    if (t.name.empty()) t.name = t.tagId;
  }
  std::vector<std::optional<tags::Value>> values;
  std::vector<bool> answered;
  device::Status status;
  std::optional<base::Error> failed;
  const base::Context within = ctx.WithTimeout(DriverTestTime(dev));
  if (auto running = RunningDriverOf(env.engine, dev)) {
    for (sources::TestReading& r :
         sources::TestReadAnswers(*running->tester, within, dev.id, named)) {
      values.emplace_back(std::move(r.value));
      answered.push_back(r.Answered());
    }
  } else if (auto read = sources::ReadOnce(within, dev, named, DriverTestDeps(env, dev))) {
    values = std::move(read->values);
    answered = std::move(read->answered);
    status = std::move(read->status);
  } else {
    failed = std::move(read.error());
  }
  std::vector<DriverRead> out;
  out.reserve(tagList.size());
  for (std::size_t i = 0; i < tagList.size(); i++) {
    DriverRead& r = out.emplace_back();
    if (failed) {
      r.result.timestamp = env.clock->Now();
      r.result.quality = std::string(tags::kConfigError);
      r.result.error = failed->Message();
      continue;
    }
    r.result = ResultOf(NormalizedTag(tagList[i]), i < values.size() ? values[i] : std::nullopt,
                        status, env.clock->Now());
    r.answered = i < values.size() && values[i] && i < answered.size() && answered[i];
  }
  return out;
}

// The connection test of a device whose protocol is not Modbus, through its own driver (the
// run's when the run polls it). It is ok only when the device answered a request: its first
// tag's read, or without a tag the protocol's request that needs none.
base::Result<Reply> TestThroughDriver(const base::Context& ctx, const DriverTestEnv& env,
                                      const project::Device& dev) {
  auto answer = [](bool ok, std::string message, double ms) {
    return Ok(base::Json{{"message", std::move(message)}, {"ok", ok}, {"responseMs", ms}});
  };
  // The device's first tag of a known project, when it has one: a reading proves the device
  // answers.
  if (auto known = FindKnownDevice(env.engine, env.store, dev.id); known && known->firstTag) {
    const project::Tag tag = NormalizedTag(*known->firstTag);
    DriverRead read = ReadThroughDriver(ctx, env, dev, {tag}).front();
    const engine::TestResult& res = read.result;
    std::string tagName = base::Quote(tag.name.empty() ? tag.tagId : tag.name.str());
    if (res.quality == tags::kGood || res.quality == tags::kUncertain) {
      return answer(true, fmt::format("Device answered in {:.1f} ms", res.responseMs),
                    res.responseMs);
    }
    if (read.answered) {
      return answer(true,
                    fmt::format("Device answered with {}. Communication works; tag {} is just not "
                                "readable.",
                                res.error, tagName),
                    res.responseMs);
    }
    return answer(false, res.error, res.responseMs);
  }

  auto started = std::chrono::steady_clock::now();
  std::optional<base::Result<sources::Probed>> probed;
  device::Status status;
  const base::Context within = ctx.WithTimeout(DriverTestTime(dev));
  if (auto running = RunningDriverOf(env.engine, dev)) {
    probed = running->tester->Probe(within, dev.id);
  } else {
    auto read = sources::ReadOnce(within, dev, {}, DriverTestDeps(env, dev));
    if (!read) return answer(false, read.error().Message(), 0);
    probed = std::move(read->probe);
    status = std::move(read->status);
  }
  double tookMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (probed) {
    if (!*probed) {
      if (base::Is(probed->error(), sources::kNoProbe)) {
        return answer(false,
                      fmt::format("This device cannot be checked without a tag: {}. Add a tag of "
                                  "this device and test again.",
                                  probed->error().Message()),
                      0);
      }
      if (sources::Answered(probed->error())) {
        // The device answered the request with an error of its own (a status read its model
        // does not take): it is there and talks.
        return answer(true,
                      fmt::format("Device answered with {}. Communication works; it just does "
                                  "not take the check made without a tag.",
                                  probed->error().Message()),
                      tookMs);
      }
      return answer(false, probed->error().Message(), tookMs);
    }
    double ms = std::chrono::duration<double, std::milli>((*probed)->rtt).count();
    if ((*probed)->what.empty()) {
      // The link's own handshake answered.
      return answer(true, fmt::format("Connected in {:.1f} ms; no tag of this device was read", ms),
                    ms);
    }
    return answer(true, fmt::format("Device answered {} in {:.1f} ms", (*probed)->what, ms), ms);
  }
  // A driver that cannot test (a listener of pushed values): its link's state.
  if (status.state == device::kStateConnected) {
    return answer(true,
                  fmt::format("Connected in {:.1f} ms; no tag of this device was read", tookMs),
                  tookMs);
  }
  std::string why = !status.lastError.empty() ? status.lastError
                                              : std::string("no connection before the deadline");
  return answer(false, std::move(why), tookMs);
}

}  // namespace

base::Status Server::EngineeringRoutes() {
  jobs_ = std::make_shared<Jobs>(clock_);
  auto bind = [this](base::Result<Reply> (Server::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  const std::array<std::tuple<std::string_view, std::string_view, RouteFn>, 12> routes = {{
      {"GET /api/serial-ports", kRoleOperator, bind(&Server::SerialPorts)},
      {"GET /api/discover", kRoleOperator, bind(&Server::DiscoverState)},
      {"POST /api/discover", kRoleOperator, bind(&Server::StartDiscover)},
      {"POST /api/discover/units", kRoleOperator, bind(&Server::StartDiscoverUnits)},
      {"DELETE /api/discover", kRoleOperator, bind(&Server::StopDiscover)},
      {"GET /api/scan", kRoleOperator, bind(&Server::ScanState)},
      {"POST /api/scan", kRoleOperator, bind(&Server::StartScan)},
      {"DELETE /api/scan", kRoleOperator, bind(&Server::StopScan)},
      {"POST /api/test/device", kRoleOperator, bind(&Server::TestDevice)},
      {"POST /api/test/read", kRoleOperator, bind(&Server::TestReadTags)},
      {"POST /api/test/interpret", kRoleViewer, bind(&Server::TestInterpret)},
      {"POST /api/test/destination", kRoleOperator, bind(&Server::TestDestination)},
  }};
  for (const auto& [pattern, role, fn] : routes) {
    if (auto st = Handle(pattern, role, fn); !st) return st;
  }
  return {};
}

base::Result<mb::Manager*> Server::ModbusManager() const {
  if (engine_ != nullptr && engine_->Modbus() != nullptr) {
    sources::Services services;
    engine_->Modbus()->Provide(services);
    if (auto m = services.Get<mb::Manager>()) return m.get();
  }
  return base::Fail(ApiError(400, "this runtime has no Modbus bus manager"));
}

base::Result<Reply> Server::SerialPorts(Request&) {
  auto ports = mb::ListSerialPorts();
  if (!ports) {
    return Ok(base::Json{{"error", ports.error().Message()}, {"ports", base::Json::array()}});
  }
  base::Json list = base::Json::array();
  for (const std::string& p : *ports) list.push_back(p);
  return Ok(base::Json{{"ports", std::move(list)}});
}

base::Result<Reply> Server::DiscoverState(Request&) {
  std::lock_guard lock(jobs_->mu);
  base::Json results = base::Json::array();
  for (const auto& d : jobs_->discoverResults) results.push_back(ToJson(d));
  base::Json units = base::Json::array();
  for (const auto& u : jobs_->unitResults) units.push_back(ToJson(u));
  return Ok(base::Json{{"job", ToJson(jobs_->discover)},
                       {"results", std::move(results)},
                       {"units", std::move(units)}});
}

base::Result<Reply> Server::StartDiscover(Request& r) {
  mb::DiscoverConfig cfg;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("startIp", cfg.startIp);
                               rd.Get("endIp", cfg.endIp);
                               rd.Get("port", cfg.port);
                               rd.Get("timeoutMs", cfg.timeoutMs);
                               rd.Get("concurrency", cfg.concurrency);
                               rd.Get("unitId", cfg.unitId);
                             });
      !st) {
    return base::Fail(st.error());
  }
  auto hosts = mb::ValidateDiscover(cfg);
  if (!hosts) return base::Fail(ApiError(400, ModbusText(hosts.error())));

  Jobs& jobs = *jobs_;
  auto ticket = jobs.Start(jobs.discover, *hosts, [&jobs] {
    jobs.discoverResults.clear();
    jobs.unitResults.clear();
  });
  if (!ticket) return base::Fail(ticket.error());
  Audit(r, "discover", fmt::format("{} - {} port {}", cfg.startIp, cfg.endIp, cfg.port));

  std::uint64_t gen = ticket->generation;
  jobs.Run(
      "host discovery", ticket->ctx,
      [&jobs, cfg, gen](const base::Context& ctx) {
        auto st = mb::Discover(ctx, cfg, [&jobs, gen](const mb::DiscoverResult& res) {
          jobs.IfCurrent(jobs.discover, gen, [&] {
            jobs.discover.done++;
            if (res.hostReachable || res.status == "error") jobs.discoverResults.push_back(res);
          });
        });
        jobs.Finish(jobs.discover, gen,
                    st ? std::nullopt : std::optional<std::string>(st.error().Message()));
      },
      log_);
  return Ok(base::Json{{"started", true}});
}

base::Result<Reply> Server::StartDiscoverUnits(Request& r) {
  project::Device device;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t timeoutMs = 0;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               GetRecord(rd, "device", device);
                               rd.Get("from", from);
                               rd.Get("to", to);
                               rd.Get("timeoutMs", timeoutMs);
                             });
      !st) {
    return base::Fail(st.error());
  }
  if (from < 1 || to > 247 || to < from) {
    return base::Fail(ApiError(400, "slave range must be within 1-247"));
  }
  auto manager = ModbusManager();
  if (!manager) return base::Fail(manager.error());
  auto bus = (*manager)->Acquire(LinkOf(device));
  if (!bus) return base::Fail(ApiError(400, ModbusText(bus.error())));

  Jobs& jobs = *jobs_;
  auto ticket = jobs.Start(jobs.discover, to - from + 1, [&jobs] {
    jobs.discoverResults.clear();
    jobs.unitResults.clear();
  });
  if (!ticket) {
    (*manager)->Release(*bus);
    return base::Fail(ticket.error());
  }
  std::uint64_t gen = ticket->generation;
  auto timeout = std::chrono::milliseconds(std::clamp<std::int64_t>(timeoutMs, 50, 10000));
  jobs.Run(
      "unit discovery", ticket->ctx,
      [&jobs, m = *manager, b = *bus, from, to, timeout, gen](const base::Context& ctx) {
        auto st = mb::DiscoverUnits(ctx, *b, static_cast<int>(from), static_cast<int>(to), timeout,
                                    [&jobs, gen](const mb::UnitResult& res) {
                                      jobs.IfCurrent(jobs.discover, gen, [&] {
                                        jobs.discover.done++;
                                        jobs.unitResults.push_back(res);
                                      });
                                    });
        jobs.Finish(jobs.discover, gen,
                    st ? std::nullopt : std::optional<std::string>(st.error().Message()));
        m->Release(b);
      },
      log_);
  return Ok(base::Json{{"started", true}});
}

base::Result<Reply> Server::StopDiscover(Request&) { return Ok(jobs_->Stop(jobs_->discover)); }

base::Result<Reply> Server::ScanState(Request&) {
  std::lock_guard lock(jobs_->mu);
  base::Json blocks = base::Json::array();
  for (const auto& b : jobs_->scanBlocks) blocks.push_back(ToJson(b));
  return Ok(base::Json{{"blocks", std::move(blocks)},
                       {"config", ToJson(jobs_->scanConfig)},
                       {"job", ToJson(jobs_->scan)},
                       {"progress", ToJson(jobs_->scanProgress)}});
}

base::Result<Reply> Server::StartScan(Request& r) {
  project::Device device;
  mb::ScanConfig scan;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               GetRecord(rd, "device", device);
                               GetRecord(rd, "scan", scan);
                             });
      !st) {
    return base::Fail(st.error());
  }
  static constexpr std::array<std::string_view, 4> kTypes = {"coil", "input", "holding",
                                                             "discrete"};
  if (std::find(kTypes.begin(), kTypes.end(), scan.registerType) == kTypes.end()) {
    return base::Fail(ApiError(400, "unknown register type"));
  }
  if (scan.start < 0 || scan.end > 65535 || scan.end < scan.start) {
    return base::Fail(ApiError(400, "address range must be within 0-65535"));
  }
  scan.unitId = static_cast<int>(std::clamp<std::int64_t>(device.unitId, INT32_MIN, INT32_MAX));
  project::Device dev = Normalized(device);

  auto manager = ModbusManager();
  if (!manager) return base::Fail(manager.error());
  auto bus = (*manager)->Acquire(LinkOf(dev));
  if (!bus) return base::Fail(ApiError(400, ModbusText(bus.error())));

  Jobs& jobs = *jobs_;
  auto ticket = jobs.Start(jobs.scan, scan.end - scan.start + 1, [&jobs, &scan] {
    jobs.scanConfig = scan;
    jobs.scanBlocks.clear();
    jobs.scanProgress = {};
  });
  if (!ticket) {
    (*manager)->Release(*bus);
    return base::Fail(ticket.error());
  }
  Audit(r, "scan",
        fmt::format("{} {} {}-{} ({})", dev.name, scan.registerType, scan.start, scan.end,
                    scan.mode));

  // The device's pacing: its least interval, raised to match its highest request rate.
  base::Duration minInterval = std::chrono::milliseconds(
      std::clamp<std::int64_t>(dev.limits.minRequestIntervalMs, 0, 3600000));
  if (dev.limits.maxRequestsPerSecond > 0) {
    minInterval = std::max<base::Duration>(
        minInterval, base::Duration(std::chrono::seconds(1)) / dev.limits.maxRequestsPerSecond);
  }
  std::uint64_t gen = ticket->generation;
  jobs.Run(
      "register scan", ticket->ctx,
      [&jobs, m = *manager, b = *bus, scan, minInterval, gen](const base::Context& ctx) {
        mb::ScanResult res = mb::Scan(
            ctx, *b, scan, minInterval,
            [&jobs, gen](int, int, std::string_view, int, const std::vector<std::uint16_t>&,
                         const mb::ScanProgress& progress) {
              jobs.IfCurrent(jobs.scan, gen, [&] {
                jobs.scanProgress = progress;
                jobs.scan.done = progress.done;
              });
            });
        jobs.IfCurrent(jobs.scan, gen, [&] {
          jobs.scanBlocks = std::move(res.blocks);
          jobs.scanProgress = res.progress;
        });
        jobs.Finish(jobs.scan, gen,
                    res.error ? std::optional<std::string>(res.error->msg) : std::nullopt);
        m->Release(b);
      },
      log_);
  return Ok(base::Json{{"started", true}});
}

base::Result<Reply> Server::StopScan(Request&) { return Ok(jobs_->Stop(jobs_->scan)); }

base::Result<Reply> Server::TestDevice(Request& r) {
  project::Device device;
  if (auto st = ReadBodyRecord(r, device); !st) return base::Fail(st.error());
  project::Device dev = Normalized(device);
  if (!SpeaksModbus(dev.protocol)) {
    return TestThroughDriver(r.http.ctx, {engine_, store_, secrets_, opt_.dataDir, &clock_}, dev);
  }
  project::Tag probe;
  probe.source.registerType = "holding";
  probe.source.address = 0;
  probe.source.quantity = 1;
  probe.dataType = "uint16";
  probe.byteOrder = "ABCD";
  probe.scale = 1;
  if (engine_ == nullptr) return base::Fail("this runtime has no engine");
  engine::TestResult res = engine_->TestRead(r.http.ctx, dev, probe);
  bool ok = false;
  std::string message;
  if (res.quality == "GOOD") {
    ok = true;
    message = fmt::format("Device answered in {:.1f} ms", res.responseMs);
  } else if (res.quality == "BAD" && res.error.find("exception") != std::string::npos) {
    ok = true;
    message = "Device answered with " + res.error +
              ". Communication works; holding register 0 is just not readable.";
  } else {
    message = res.error;
  }
  return Ok(base::Json{{"message", message}, {"ok", ok}, {"responseMs", res.responseMs}});
}

base::Result<Reply> Server::TestReadTags(Request& r) {
  project::Device device;
  std::vector<project::Tag> tagList;
  bool tooMany = false;
  // The member a body lacks, named in the refusal: a body that names no tag is no test.
  std::string_view missing;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               const base::Json* dev = rd.Find("device");
                               if (dev == nullptr || dev->is_null()) {
                                 missing = "device";
                                 return;
                               }
                               GetRecord(rd, "device", device);
                               const base::Json* tags = rd.Find("tags");
                               if (tags == nullptr || tags->is_null()) {
                                 missing = "tags";
                                 return;
                               }
                               if (!tags->is_array()) {
                                 rd.Mismatch("tags", "a list", *tags);
                                 return;
                               }
                               if (tags->size() > static_cast<std::size_t>(kMaxTestTags)) {
                                 tooMany = true;
                                 return;
                               }
                               for (std::size_t i = 0; i < tags->size(); i++) {
                                 project::Tag t;
                                 auto one = FromJson((*tags)[i], fmt::format("tags[{}]", i), t);
                                 if (!one) {
                                   rd.SetError(one.error());
                                   return;
                                 }
                                 tagList.push_back(std::move(t));
                               }
                             });
      !st) {
    return base::Fail(st.error());
  }
  if (!missing.empty()) return base::Fail(ApiError(400, fmt::format("{} is required", missing)));
  if (tooMany) return base::Fail(ApiError(400, "test at most 500 tags at once"));
  project::Device dev = Normalized(device);
  base::Json out = base::Json::object();
  std::map<std::string, base::Json> results;
  if (!SpeaksModbus(dev.protocol) && !tagList.empty()) {
    // One driver for all the tags, as a run polls them: one connection, each tag read once.
    const DriverTestEnv env{engine_, store_, secrets_, opt_.dataDir, &clock_};
    std::vector<DriverRead> read = ReadThroughDriver(r.http.ctx, env, dev, tagList);
    for (std::size_t i = 0; i < tagList.size(); i++) {
      results[tagList[i].tagId] = ToJson(read[i].result);
    }
    for (auto& [id, res] : results) out[id] = std::move(res);
    return Ok(std::move(out));
  }
  if (!SpeaksModbus(dev.protocol)) return Ok(std::move(out));
  if (engine_ == nullptr) return base::Fail("this runtime has no engine");
  for (const project::Tag& t : tagList) {
    if (r.http.ctx.Done()) break;
    results[t.tagId] = ToJson(engine_->TestRead(r.http.ctx, dev, t));
  }
  for (auto& [id, res] : results) out[id] = std::move(res);
  return Ok(std::move(out));
}

base::Result<Reply> Server::TestInterpret(Request& r) {
  project::Tag tag;
  std::vector<std::uint16_t> raw;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               GetRecord(rd, "tag", tag);
                               const base::Json* words = rd.Find("raw");
                               if (words == nullptr || words->is_null()) return;
                               if (!words->is_array()) {
                                 rd.Mismatch("raw", "a list", *words);
                                 return;
                               }
                               for (std::size_t i = 0; i < words->size(); i++) {
                                 std::uint16_t w = 0;
                                 rd.GetInt(fmt::format("raw[{}]", i), (*words)[i], w);
                                 raw.push_back(w);
                               }
                             });
      !st) {
    return base::Fail(st.error());
  }
  engine::TestResult seed;
  seed.timestamp = clock_.Now();
  return Ok(ToJson(engine::Interpret(raw, tag, std::move(seed))));
}

bool Server::StoredSecretsFor(const project::Destination& dest) {
  if (dest.id.empty()) return false;
  auto matches = [&](const project::Project& p) {
    for (const project::Destination& d : p.destinations) {
      if (d.id == dest.id && MayLendStoredSecrets(d, dest)) return true;
    }
    return false;
  };
  if (engine_ != nullptr) {
    if (auto running = engine_->Project(); running != nullptr && matches(*running)) return true;
  }
  if (store_ == nullptr) return false;
  if (auto active = store_->ActiveDeployment(); active && active->has_value()) {
    if (auto p = store_->DeploymentProject((*active)->version); p && matches(*p)) return true;
  }
  auto saved = store_->Projects();
  if (!saved) return false;
  for (const store::ProjectSummary& s : *saved) {
    if (auto p = store_->Project(s.id); p && matches(*p)) return true;
  }
  return false;
}

base::Result<Reply> Server::TestDestination(Request& r) {
  project::Destination dest;
  if (auto st = ReadBodyRecord(r, dest); !st) return base::Fail(st.error());
  // A test opens the files the form names (and tells whether they exist): naming files on this
  // machine is for administrators, as on the certificate routes.
  if (NamesLocalFiles(dest) && !Allowed(IdentityOf(r).role, kRoleAdmin)) {
    return base::Fail(ApiError(403, "your role does not allow this action"));
  }
  base::Json config = dest.config->is_object() ? *dest.config : base::Json::object();
  // A credential typed into the form wins; a stored one is used only for the endpoint it was
  // stored for, checked at least as strictly, so a changed address or a switched-off
  // verification cannot draw it out.
  bool stored = secrets_ != nullptr && StoredSecretsFor(dest);
  adapter::Deps deps;
  deps.secret = [config, stored, secrets = secrets_,
                 owner = dest.id](std::string_view field) -> std::string {
    if (const base::Json* typed = base::FindKey(config, field);
        typed != nullptr && typed->is_string() && !typed->get_ref<const std::string&>().empty()) {
      return typed->get<std::string>();
    }
    if (!stored) return {};
    return secrets->Get(owner + "/" + std::string(field));
  };
  if (engine_ != nullptr) {
    auto sink = engine_->NorthTraffic().AddFn();
    deps.traffic = [sink](const adapter::TrafficEvent& e) { sink(e); };
    deps.dataDir = engine_->DataDir().string();
  } else {
    deps.dataDir = opt_.dataDir;
  }
  deps.logf = [](std::string_view, std::string_view) {};
  deps.name = dest.name + " (test)";
  auto made = adapter::NewDestination(dest.type, dest.config, deps);
  if (!made) {
    return Ok(base::Json{{"ok", false}, {"message", made.error().Message()}, {"durationMs", 0}});
  }
  adapter::TestResult res = (*made)->Test(r.http.ctx.WithTimeout(kDestinationTestTime));
  (*made)->Close();
  return Ok(ToJson(res));
}

}  // namespace tarveloquin::api
