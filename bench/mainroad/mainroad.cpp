// The main road measured in one run: simulated Modbus TCP devices (libmodbus, on loopback),
// mosquitto, a bare libmodbus loop, the gateway program, and Node-RED 4 with
// node-red-contrib-modbus as the peer a user would pick instead. Not part of CI.
//
//   mainroad [--seconds 10] [--gateway PATH] [--nodered DIR | --nodered none]
//            [--scenarios rate,100,1000] [--soak-minutes 0] [--store-forward 0]
//
// Scenarios:
//   rate  one device with 40 000 holding registers, each a tag of its own read one register per
//         request at 50 ms (the shortest interval allowed): requests per second inside a round
//         (the pauses between rounds left out), beside a bare libmodbus loop of the same reads.
//   100   100 devices × 100 tags at 1 s, 1 000 register changes per second: processor time and
//         resident memory of the gateway and of Node-RED (one read of 100 registers per device
//         each second), and the time from a change to its message at the broker (median, p99).
//   1000  the same with 1 000 devices (100 000 tags).
// --soak-minutes M adds a run of M minutes of the gateway in scenario 100, sampling its resident
// memory every 10 s. --store-forward R gives the gateway's destination a disk buffer replayed at
// R records a second (0, the default: none, so the 2 000-message memory queue is all there is).
// The figures end in one table.
#include <fmt/format.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "mainroad/nodered.hpp"
#include "mainroad/peers.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::mainroad {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRateRegisters = 40000;
constexpr int kRegisters = 100;
constexpr int kChangesPerSecond = 1000;

struct Options {
  double seconds = 10;
  double soakMinutes = 0;
  fs::path gateway;
  fs::path nodered;            // empty: leave Node-RED out
  int storeForwardPerSec = 0;  // above 0: the destination has a disk buffer replayed at this rate
  std::vector<std::string> scenarios = {"rate", "100", "1000"};
};

// One line of the final table.
struct Row {
  std::string scenario;
  std::string measure;
  std::string bare;
  std::string gateway;
  std::string nodered;
  std::string target;
  std::string met;
};

std::string Project(const SimDevices& sim, int registers, int brokerPort, int pollMs, int blockSize,
                    int storeForwardPerSec = 0) {
  std::string devices;
  std::string tags;
  for (int d = 0; d < sim.Count(); ++d) {
    if (d > 0) devices += ",";
    devices += fmt::format(
        R"({{"id":"d{0}","name":"Dev{0}","enabled":true,"protocol":"modbus-tcp","host":"127.0.0.1",
        "port":{1},"unitId":1,"limits":{{"maxBlockSize":{2},"timeoutMs":2000,"retries":0,
        "minRequestIntervalMs":0,"maxRequestsPerSecond":0}}}})",
        d, sim.Port(d), blockSize);
    for (int a = 0; a < registers; ++a) {
      if (!tags.empty()) tags += ",";
      tags += fmt::format(
          R"({{"tagId":"d{0}t{1}","name":"T{1}","enabled":true,"dataType":"uint16","pollIntervalMs":{2},
          "source":{{"deviceId":"d{0}","registerType":"holding","address":{1},"quantity":1}}}})",
          d, a, pollMs);
    }
  }
  return fmt::format(
      R"({{"format":"tarveloquin-gateway-project","version":1,"name":"Bench",
  "devices":[{}],"tags":[{}],
  "destinations":[{{"id":"o1","name":"Broker","type":"mqtt","enabled":true,
    "config":{{"brokerUrl":"mqtt://127.0.0.1:{}","clientId":"bench-gateway","qos":1}}{}}}],
  "routes":[{{"id":"r1","name":"All","enabled":true,"destinationId":"o1","publishMode":"on-change",
    "payloadMode":"individual","topic":"bench/{{device}}/{{tag}}","selector":{{"all":true}}}}]}})",
      devices, tags, brokerPort,
      storeForwardPerSec > 0
          ? fmt::format(R"(,"storeForward":{{"enabled":true,"replayPerSec":{}}})",
                        storeForwardPerSec)
          : std::string());
}

// Resident memory, processor time and threads of a process.
struct Usage {
  double rssMb = 0;
  double cpuSeconds = 0;
  int threads = 0;
};
Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssMb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.starts_with("Threads:")) u.threads = std::atoi(line.c_str() + 8);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.rfind(')') == std::string::npos) return u;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() > 12) {
    u.cpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) /
                   static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return u;
}

// `v` sorted.
double Percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Requests counted while the device is being read: `reads` is sampled every millisecond, and
// only the samples in which it moved count, so the pauses between rounds are left out.
struct InRound {
  std::uint64_t reads = 0;
  Seconds busy{0};
  double Rate() const { return busy.count() > 0 ? static_cast<double>(reads) / busy.count() : 0; }
};
void MeasureInRound(const std::function<std::uint64_t()>& reads, Seconds length, InRound& total) {
  auto last = Clock::now();
  std::uint64_t lastReads = reads();
  const auto end = last + length;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto now = Clock::now();
    const std::uint64_t r = reads();
    if (r > lastReads) {
      total.reads += r - lastReads;
      total.busy += now - last;
    }
    last = now;
    lastReads = r;
  }
}

// One libmodbus client reading one register at a time, back to back, over `registers` addresses.
class BareLoop {
 public:
  BareLoop(const SimDevices& sim, int registers)
      : ctx_(modbus_new_tcp("127.0.0.1", sim.Port(0))), registers_(registers) {
    if (ctx_ != nullptr && modbus_connect(ctx_) == 0) {
      modbus_set_slave(ctx_, 1);
      connected_ = true;
    }
  }
  ~BareLoop() {
    if (ctx_ == nullptr) return;
    if (connected_) modbus_close(ctx_);
    modbus_free(ctx_);
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;

  bool Connected() const { return connected_; }
  // Reads for `length`; the answered reads and the time they took go into the totals.
  void Run(Seconds length) {
    std::uint16_t reg = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < length) {
      if (modbus_read_registers(ctx_, address_, 1, &reg) == 1) ++reads_;
      address_ = (address_ + 1) % registers_;
    }
    busy_ += Clock::now() - start;
  }
  double Rate() const {
    return busy_.count() > 0 ? static_cast<double>(reads_) / busy_.count() : 0;
  }

 private:
  modbus_t* ctx_;
  int registers_;
  bool connected_ = false;
  int address_ = 0;
  std::uint64_t reads_ = 0;
  Seconds busy_{0};
};

std::unique_ptr<Gateway> StartGateway(const Options& opts, const fs::path& dir,
                                      const std::string& name, const std::string& project) {
  const auto config = dir / (name + ".json");
  std::ofstream(config) << project;
  auto gw = std::make_unique<Gateway>(opts.gateway, dir / (name + ".out"), config.string(),
                                      (dir / (name + "-data")).string());
  testing::WaitUntil(
      [&] { return gw->Output().find("runtime started") != std::string::npos || gw->Exited(); },
      std::chrono::seconds(120));
  if (gw->Exited() || gw->Output().find("runtime started") == std::string::npos) {
    std::fprintf(stderr, "the gateway did not start:\n%s\n", gw->Output().c_str());
    return nullptr;
  }
  return gw;
}

std::string Fmt0(double v) { return fmt::format("{:.0f}", v); }
std::string Fmt1(double v) { return fmt::format("{:.1f}", v); }

// Waits until the subscriber holds the first value of every register (`all` messages), or until
// no message came for 3 s: first values the gateway dropped never come. Gives how many came.
std::size_t WaitFirstValues(Subscriber& sub, std::size_t all) {
  std::size_t last = 0;
  auto moved = Clock::now();
  testing::WaitUntil(
      [&] {
        const std::size_t n = sub.Count();
        if (n != last) {
          last = n;
          moved = Clock::now();
        }
        return n >= all || (n > 0 && Clock::now() - moved > std::chrono::seconds(3));
      },
      std::chrono::seconds(180));
  if (last < all) std::printf("  only %zu of %zu first values arrived\n", last, all);
  return last;
}

// --- Scenario "rate" ----------------------------------------------------------------------------

int RateScenario(const Options& opts, std::vector<Row>& rows) {
  testing::TempDir dir;
  SimDevices sim(1, kRateRegisters);
  Broker broker(dir.Path() / "broker");
  if (!sim.Started() || !broker.Start()) {
    std::fprintf(stderr, "cannot start the simulated device or mosquitto\n");
    return 1;
  }
  const Seconds length(opts.seconds);
  std::printf("rate: the gateway, %d tags at 50 ms, beside a bare libmodbus loop...\n",
              kRateRegisters);
  Subscriber sub(broker.Port(), "bench/#", "bench-check");
  if (!sub.Connect()) {
    std::fprintf(stderr, "the subscriber did not connect\n");
    return 1;
  }
  auto gw =
      StartGateway(opts, dir.Path(), "rate", Project(sim, kRateRegisters, broker.Port(), 50, 1));
  if (!gw) return 1;
  // The first round publishes every first value; the registers do not change after, so inside
  // the measured rounds the road behind the poller is idle.
  WaitFirstValues(sub, kRateRegisters);
  // The load of a shared machine drifts from second to second: the bare loop runs at the same
  // time as the gateway, against a simulated device of its own (its own serving thread), so that
  // both see the same load.
  SimDevices bareSim(1, kRateRegisters);
  BareLoop bare(bareSim, kRateRegisters);
  if (!bareSim.Started() || !bare.Connected()) {
    std::fprintf(stderr, "bare loop: cannot connect\n");
    return 1;
  }
  InRound in;
  std::thread bareRun([&] { bare.Run(length); });
  MeasureInRound([&] { return sim.Reads(); }, length, in);
  bareRun.join();
  gw->Terminate();
  std::printf("rate: gateway %.0f requests/s inside rounds, bare libmodbus loop %.0f\n", in.Rate(),
              bare.Rate());
  const double ratio = bare.Rate() > 0 ? in.Rate() / bare.Rate() : 0;
  rows.push_back({"one device, 40 000 one-register tags at 50 ms", "requests/s inside a round",
                  Fmt0(bare.Rate()), fmt::format("{:.0f} ({:.2f} of bare)", in.Rate(), ratio), "—",
                  "≥ 0.9 × bare", ratio >= 0.9 ? "yes" : "no"});
  return 0;
}
// --- Scenarios "100" and "1000" -----------------------------------------------------------------

struct Figures {
  bool ran = false;
  double cpuPercent = 0;
  double rssMb = 0;
  int threads = 0;
  double medianMs = 0;
  double p99Ms = 0;
  std::size_t samples = 0;
  std::size_t changes = 0;
  std::vector<double> rssSamples;  // every 10 s
};

// Changes `kChangesPerSecond` registers a second, each to a value of its own, on registers with no
// change on its way, and times each change to its message at the subscriber; samples the usage of
// `pid` over the run.
Figures Probe(SimDevices& sim, Subscriber& sub, const std::string& prefix, pid_t pid,
              Seconds length) {
  Figures f;
  f.ran = true;
  struct Pending {
    int value;
    Clock::time_point set;
  };
  std::unordered_map<std::string, Pending> pending;
  std::vector<double> latencies;
  std::mt19937 rng(42);
  int next = 2;
  std::size_t seen = sub.Count();
  const int n = sim.Count();
  // Takes what arrived: a message with the value a pending change set ends its wait.
  auto take = [&] {
    for (const Received& m : sub.Since(seen)) {
      ++seen;
      auto it = pending.find(m.topic);
      if (it == pending.end()) continue;
      auto j = base::ParseJson(m.payload);
      if (j && j->is_object() && j->contains("value") && (*j)["value"] == it->second.value) {
        latencies.push_back(Seconds(m.at - it->second.set).count() * 1000);
        pending.erase(it);
      }
    }
  };
  const Usage u0 = UsageOf(pid);
  const auto begin = Clock::now();
  auto lastSample = begin;
  const auto tick = std::chrono::milliseconds(10);
  const int perTick = kChangesPerSecond / 100;
  auto due = begin;
  while (Clock::now() - begin < length) {
    for (int k = 0; k < perTick; ++k) {
      for (int tries = 0; tries < 20; ++tries) {
        const int d = static_cast<int>(rng() % static_cast<unsigned>(n));
        const int a = static_cast<int>(rng() % kRegisters);
        std::string topic = fmt::format("{}/Dev{}/T{}", prefix, d, a);
        if (pending.contains(topic)) continue;
        sim.Set(d, a, static_cast<std::uint16_t>(next));
        pending.emplace(std::move(topic), Pending{next, Clock::now()});
        next = next == 65000 ? 2 : next + 1;
        ++f.changes;
        break;
      }
    }
    due += tick;
    while (Clock::now() < due) {
      take();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (Clock::now() - lastSample >= std::chrono::seconds(10)) {
      lastSample = Clock::now();
      f.rssSamples.push_back(UsageOf(pid).rssMb);
    }
  }
  const Usage u1 = UsageOf(pid);
  f.cpuPercent = 100 * (u1.cpuSeconds - u0.cpuSeconds) / Seconds(Clock::now() - begin).count();
  // The last changes are still on their way: up to 3 s more for them.
  const auto drainEnd = Clock::now() + std::chrono::seconds(3);
  while (!pending.empty() && Clock::now() < drainEnd) {
    take();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  f.rssMb = u1.rssMb;
  f.threads = u1.threads;
  std::ranges::sort(latencies);
  f.samples = latencies.size();
  f.medianMs = Percentile(latencies, 0.5);
  f.p99Ms = Percentile(latencies, 0.99);
  return f;
}

void Print(const char* who, const Figures& f) {
  std::printf(
      "  %s: processor %.1f %% of one core, resident %.1f MiB, %d threads; change to message "
      "%zu of %zu changes, median %.0f ms, p99 %.0f ms\n",
      who, f.cpuPercent, f.rssMb, f.threads, f.samples, f.changes, f.medianMs, f.p99Ms);
}

int FleetScenario(const Options& opts, int devices, std::vector<Row>& rows) {
  testing::TempDir dir;
  SimDevices sim(devices, kRegisters);
  Broker broker(dir.Path() / "broker");
  if (!sim.Started() || !broker.Start()) {
    std::fprintf(stderr, "cannot start the simulated devices or mosquitto\n");
    return 1;
  }
  const Seconds length(opts.seconds);
  const std::size_t all = static_cast<std::size_t>(devices) * kRegisters;
  const std::string label = fmt::format("{} devices × {} tags at 1 s", devices, kRegisters);
  std::printf("%s, %d changes/s\n", label.c_str(), kChangesPerSecond);

  Figures gwf;
  Figures soak;
  std::size_t gwFirst = 0;
  std::size_t nrFirst = 0;
  {
    Subscriber sub(broker.Port(), "bench/#", "bench-check");
    if (!sub.Connect()) {
      std::fprintf(stderr, "the subscriber did not connect\n");
      return 1;
    }
    for (int d = 0; d < devices; ++d) sim.SetAll(d, 1);
    auto gw = StartGateway(
        opts, dir.Path(), fmt::format("fleet{}", devices),
        Project(sim, kRegisters, broker.Port(), 1000, kRegisters, opts.storeForwardPerSec));
    if (!gw) return 1;
    gwFirst = WaitFirstValues(sub, all);
    gwf = Probe(sim, sub, "bench", gw->Pid(), length);
    Print("gateway", gwf);
    if (opts.soakMinutes > 0 && devices == 100) {
      soak = Probe(sim, sub, "bench", gw->Pid(), Seconds(opts.soakMinutes * 60));
      std::printf("  soak %.0f min: resident memory (MiB) every 10 s:", opts.soakMinutes);
      for (double r : soak.rssSamples) std::printf(" %.1f", r);
      std::printf("\n");
    }
    gw->Terminate(std::chrono::seconds(60));
  }

  Figures nrf;
  std::string nrNote;
  if (!opts.nodered.empty()) {
    const std::string why = InstallNodeRed(opts.nodered);
    if (!why.empty()) {
      nrNote = "not installed: " + why;
    } else {
      Subscriber sub(broker.Port(), "nr/#", "bench-check-nr");
      if (!sub.Connect()) {
        std::fprintf(stderr, "the subscriber did not connect\n");
        return 1;
      }
      for (int d = 0; d < devices; ++d) sim.SetAll(d, 1);
      std::vector<int> ports;
      for (int d = 0; d < devices; ++d) ports.push_back(sim.Port(d));
      NodeRed nr(opts.nodered, dir.Path() / fmt::format("nodered{}", devices), ports, kRegisters,
                 1000, broker.Port(), "nr");
      if (!nr.WaitStarted()) {
        nrNote = "did not start";
        std::fprintf(stderr, "Node-RED did not start:\n%s\n", nr.Output().c_str());
      } else {
        nrFirst = WaitFirstValues(sub, all);
        nrf = Probe(sim, sub, "nr", nr.Pid(), length);
        Print("Node-RED", nrf);
        nr.Stop();
      }
    }
  } else {
    nrNote = "left out (--nodered none)";
  }
  if (!nrNote.empty()) std::printf("  Node-RED: %s\n", nrNote.c_str());

  auto nr = [&](const std::string& text) { return nrf.ran ? text : "—"; };
  const double interval = 1000;
  if (devices == 100) {
    const bool cpuMet = nrf.ran && gwf.cpuPercent <= nrf.cpuPercent / 2;
    rows.push_back({label, "processor, % of one core", "—",
                    fmt::format("{:.1f} ({} threads)", gwf.cpuPercent, gwf.threads),
                    nr(fmt::format("{:.1f}", nrf.cpuPercent)), "≤ ½ Node-RED",
                    nrf.ran ? (cpuMet ? "yes" : "no") : "—"});
    rows.push_back({label, "resident memory, MiB", "—", Fmt1(gwf.rssMb), nr(Fmt1(nrf.rssMb)),
                    "< 64", gwf.rssMb < 64 ? "yes" : "no"});
  } else {
    rows.push_back({label, "processor, % of one core", "—",
                    fmt::format("{:.1f} ({} threads)", gwf.cpuPercent, gwf.threads),
                    nr(fmt::format("{:.1f}", nrf.cpuPercent)), "< 10",
                    gwf.cpuPercent < 10 ? "yes" : "no"});
    rows.push_back({label, "resident memory, MiB", "—", Fmt1(gwf.rssMb), nr(Fmt1(nrf.rssMb)),
                    "< 100", gwf.rssMb < 100 ? "yes" : "no"});
  }
  rows.push_back({label, "change → broker, median / p99 ms", "—",
                  fmt::format("{:.0f} / {:.0f}", gwf.medianMs, gwf.p99Ms),
                  nr(fmt::format("{:.0f} / {:.0f}", nrf.medianMs, nrf.p99Ms)), "p99 ≤ 1 020",
                  gwf.p99Ms <= interval + 20 ? "yes" : "no"});
  auto arrived = [&](std::size_t first, const Figures& f) {
    return fmt::format("{} of {}; {} of {}", first, all, f.samples, f.changes);
  };
  rows.push_back({label, "first values; changes at the broker", "—", arrived(gwFirst, gwf),
                  nr(arrived(nrFirst, nrf)), "all",
                  gwFirst == all && gwf.samples == gwf.changes ? "yes" : "no"});
  if (!soak.rssSamples.empty()) {
    const auto [lo, hi] = std::ranges::minmax(soak.rssSamples);
    rows.push_back(
        {label, fmt::format("resident memory over a {:.0f} min soak, MiB", opts.soakMinutes), "—",
         fmt::format("{:.1f} … {:.1f}", lo, hi), "—", "flat ± 2", hi - lo <= 4 ? "yes" : "no"});
  }
  return 0;
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf(
      "\n| scenario | measure | bare libmodbus loop | gateway | Node-RED | target | met |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.scenario.c_str(), r.measure.c_str(),
                r.bare.c_str(), r.gateway.c_str(), r.nodered.c_str(), r.target.c_str(),
                r.met.c_str());
  }
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
  return out;
}

}  // namespace
}  // namespace tarveloquin::mainroad

int main(int argc, char** argv) {
  namespace mr = tarveloquin::mainroad;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  mr::Options opts;
  char self[4096] = {};
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len > 0) {
    // <build>/bench/mainroad/mainroad
    const auto build = std::filesystem::path(std::string(self, static_cast<std::size_t>(len)))
                           .parent_path()
                           .parent_path()
                           .parent_path();
    opts.gateway = build / "src/cmd/gateway/tarveloquin-gateway";
    opts.nodered = build / "nodered";
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--seconds") {
      opts.seconds = std::atof(value.c_str());
    } else if (flag == "--store-forward") {
      opts.storeForwardPerSec = std::atoi(value.c_str());
    } else if (flag == "--soak-minutes") {
      opts.soakMinutes = std::atof(value.c_str());
    } else if (flag == "--gateway") {
      opts.gateway = value;
    } else if (flag == "--nodered") {
      opts.nodered = value == "none" ? std::filesystem::path() : std::filesystem::path(value);
    } else if (flag == "--scenarios") {
      opts.scenarios = mr::SplitList(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  std::printf("gateway: %s\nNode-RED: %s\n", opts.gateway.c_str(),
              opts.nodered.empty() ? "left out" : opts.nodered.c_str());
  std::vector<mr::Row> rows;
  for (const std::string& s : opts.scenarios) {
    int rc = 0;
    if (s == "rate") {
      rc = mr::RateScenario(opts, rows);
    } else if (s == "100" || s == "1000") {
      rc = mr::FleetScenario(opts, std::atoi(s.c_str()), rows);
    } else {
      std::fprintf(stderr, "unknown scenario %s\n", s.c_str());
      return 2;
    }
    if (rc != 0) return rc;
  }
  mr::PrintTable(rows);
  return 0;
}
