// The main road measured: the gateway program polling N simulated Modbus TCP devices (libmodbus,
// 100 holding registers each) and publishing to mosquitto, read back by a subscriber.
//
//   mainroad [--devices 1,10,100] [--seconds 10] [--soak-minutes 0] [--gateway PATH]
//
// For each N it runs, against the same simulated devices:
//   1. the bare loop: one libmodbus client per device reading one register back to back;
//   2. the gateway with every register a tag polled one register per request (50 ms, the shortest
//      interval allowed, which no device keeps up with): poll requests per second, beside 1.;
//   3. the gateway with the 100 tags of each device polled each second in one request:
//      start-up time (start to "runtime started", and to the first value at the broker),
//      resident memory and processor time per 10 000 tags polled each second, the latency from a
//      register change to its message (median, 99th percentile), then every register changing
//      each second: values per second reaching the broker.
// --soak-minutes M adds a run of M minutes of 3. with the last N, sampling resident memory.
#include <fmt/format.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mainroad/peers.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::mainroad {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRegisters = 100;

struct Options {
  std::vector<int> devices = {1, 10, 100};
  double seconds = 10;
  double soakMinutes = 0;
  std::filesystem::path gateway;
};

std::string Project(const SimDevices& sim, int brokerPort, int pollMs, int blockSize) {
  std::string devices;
  std::string tags;
  for (int d = 0; d < sim.Count(); ++d) {
    if (d > 0) devices += ",";
    devices += fmt::format(
        R"({{"id":"d{0}","name":"Dev{0}","enabled":true,"protocol":"modbus-tcp","host":"127.0.0.1",
        "port":{1},"unitId":1,"limits":{{"maxBlockSize":{2},"timeoutMs":2000,"retries":0,
        "minRequestIntervalMs":0,"maxRequestsPerSecond":0}}}})",
        d, sim.Port(d), blockSize);
    for (int a = 0; a < kRegisters; ++a) {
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
    "config":{{"brokerUrl":"mqtt://127.0.0.1:{}","clientId":"bench-gateway","qos":1}}}}],
  "routes":[{{"id":"r1","name":"All","enabled":true,"destinationId":"o1","publishMode":"on-change",
    "payloadMode":"individual","topic":"bench/{{device}}/{{tag}}","selector":{{"all":true}}}}]}})",
      devices, tags, brokerPort);
}

// Resident memory (bytes) and processor time (seconds) of a process.
struct Usage {
  double rssMb = 0;
  double cpuSeconds = 0;
};
Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssMb = std::atof(line.c_str() + 6) / 1024.0;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() > 12) {
    u.cpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) /
                   static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return u;
}

// Back-to-back reads of one register, one client per device, each on its own thread.
double BareLoop(const SimDevices& sim, Seconds length) {
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int d = 0; d < sim.Count(); ++d) {
    threads.emplace_back([&, d] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", sim.Port(d));
      if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "bare loop: cannot connect to device %d\n", d);
        if (ctx != nullptr) modbus_free(ctx);
        return;
      }
      modbus_set_slave(ctx, 1);
      std::uint16_t reg = 0;
      std::uint64_t n = 0;
      int address = 0;
      while (Clock::now() - start < length) {
        if (modbus_read_registers(ctx, address, 1, &reg) == 1) ++n;
        address = (address + 1) % kRegisters;
      }
      total.fetch_add(n);
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(total.load()) / Seconds(Clock::now() - start).count();
}

struct Run {
  std::unique_ptr<Gateway> gw;
  Clock::time_point started;
};

Run StartGateway(const Options& opts, const std::filesystem::path& dir, const std::string& name,
                 const std::string& project) {
  const auto config = dir / (name + ".json");
  std::ofstream(config) << project;
  Run r;
  r.started = Clock::now();
  r.gw = std::make_unique<Gateway>(opts.gateway, dir / (name + ".out"), config.string(),
                                   (dir / (name + "-data")).string());
  return r;
}

bool WaitForOutput(Gateway& gw, const std::string& text, std::chrono::seconds timeout) {
  return testing::WaitUntil(
      [&] { return gw.Output().find(text) != std::string::npos || gw.Exited(); }, timeout);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int Measure(const Options& opts, int n, bool soak) {
  testing::TempDir dir;
  SimDevices sim(n, kRegisters);
  if (!sim.Started()) {
    std::fprintf(stderr, "cannot start the simulated devices\n");
    return 1;
  }
  Broker broker(dir / "broker");
  if (!broker.Start()) {
    std::fprintf(stderr, "cannot start mosquitto: %s\n", broker.Log().c_str());
    return 1;
  }
  const Seconds length(opts.seconds);
  std::printf("\n== %d device(s), %d tags ==\n", n, n * kRegisters);

  if (!soak) {
    // 1 and 2: poll requests per second.
    const double bare = BareLoop(sim, length);
    Run fast = StartGateway(opts, dir.Path(), "fast", Project(sim, broker.Port(), 50, 1));
    if (!WaitForOutput(*fast.gw, "runtime started", std::chrono::seconds(60))) {
      std::fprintf(stderr, "the gateway did not start:\n%s\n", fast.gw->Output().c_str());
      return 1;
    }
    testing::WaitUntil([&] { return sim.Reads() > static_cast<std::uint64_t>(n) * kRegisters; },
                       std::chrono::seconds(60));
    const std::uint64_t r0 = sim.Reads();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(length);
    const double polled =
        static_cast<double>(sim.Reads() - r0) / Seconds(Clock::now() - t0).count();
    fast.gw->Terminate();
    std::printf("poll requests/s: gateway %.0f, bare libmodbus loop %.0f (ratio %.2f)\n", polled,
                bare, bare > 0 ? polled / bare : 0);
  }

  // 3: the tags polled each second.
  Subscriber sub(broker.Port(), "bench/#", "bench-check");
  if (!sub.Connect()) {
    std::fprintf(stderr, "the subscriber did not connect\n");
    return 1;
  }
  for (int d = 0; d < n; ++d) sim.SetAll(d, 1);
  Run slow = StartGateway(opts, dir.Path(), "slow", Project(sim, broker.Port(), 1000, kRegisters));
  const bool started = WaitForOutput(*slow.gw, "runtime started", std::chrono::seconds(60));
  const double startMs = Seconds(Clock::now() - slow.started).count() * 1000;
  if (!started) {
    std::fprintf(stderr, "the gateway did not start:\n%s\n", slow.gw->Output().c_str());
    return 1;
  }
  testing::WaitUntil([&] { return sub.Count() > 0; }, std::chrono::seconds(60));
  const double firstMs = Seconds(Clock::now() - slow.started).count() * 1000;
  // Every first value published before the measurements start.
  const std::size_t all = static_cast<std::size_t>(n) * kRegisters;
  testing::WaitUntil([&] { return sub.Count() >= all; }, std::chrono::seconds(120));
  const double allMs = Seconds(Clock::now() - slow.started).count() * 1000;
  std::printf(
      "start-up: runtime started %.0f ms, first value at the broker %.0f ms, %zu of %zu "
      "first values at the broker after %.0f ms\n",
      startMs, firstMs, sub.Count(), all, allMs);

  // Latency probes: a few changes per second on random registers, each to a unique value; the
  // gateway's usage is sampled meanwhile.
  auto probe = [&](Seconds len, std::vector<double>& latencies, std::vector<double>* rss) {
    std::mt19937 rng(42);
    std::map<std::string, std::pair<int, Clock::time_point>> pending;  // topic -> value, set time
    std::uint16_t next = 2;
    std::size_t seen = sub.Count();
    const auto begin = Clock::now();
    auto lastSample = begin;
    while (Clock::now() - begin < len) {
      const int d = static_cast<int>(rng() % static_cast<unsigned>(n));
      const int a = static_cast<int>(rng() % kRegisters);
      const std::string topic = fmt::format("bench/Dev{}/T{}", d, a);
      if (!pending.contains(topic)) {
        sim.Set(d, a, next);
        pending[topic] = {next, Clock::now()};
        next = static_cast<std::uint16_t>(next == 65000 ? 2 : next + 1);
      }
      const auto until = Clock::now() + std::chrono::milliseconds(100);
      while (Clock::now() < until) {
        for (const Received& m : sub.Since(seen)) {
          ++seen;
          auto it = pending.find(m.topic);
          if (it == pending.end()) continue;
          auto j = base::ParseJson(m.payload);
          if (j && j->contains("value") && (*j)["value"] == it->second.first) {
            latencies.push_back(Seconds(m.at - it->second.second).count() * 1000);
            pending.erase(it);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (rss != nullptr && Clock::now() - lastSample >= std::chrono::seconds(10)) {
        lastSample = Clock::now();
        rss->push_back(UsageOf(slow.gw->Pid()).rssMb);
      }
    }
  };

  const Usage u0 = UsageOf(slow.gw->Pid());
  const auto t0 = Clock::now();
  std::vector<double> latencies;
  if (soak) {
    std::vector<double> rss;
    probe(std::chrono::duration<double, std::ratio<60>>(opts.soakMinutes), latencies, &rss);
    std::printf("soak %.0f min: resident memory (MB) every 10 s:", opts.soakMinutes);
    for (double r : rss) std::printf(" %.1f", r);
    std::printf("\n");
    if (!rss.empty()) {
      std::printf("soak: first %.1f MB, last %.1f MB, highest %.1f MB\n", rss.front(), rss.back(),
                  *std::ranges::max_element(rss));
    }
  } else {
    probe(length, latencies, nullptr);
  }
  const Usage u1 = UsageOf(slow.gw->Pid());
  const double cpuShare = (u1.cpuSeconds - u0.cpuSeconds) / Seconds(Clock::now() - t0).count();
  const double per10k = 10000.0 / static_cast<double>(all);
  std::printf(
      "tags polled each second: %zu; resident %.1f MB (%.1f MB per 10 000 tags/s); "
      "processor %.1f %% of one core (%.1f %% per 10 000 tags/s)\n",
      all, u1.rssMb, u1.rssMb * per10k, cpuShare * 100, cpuShare * 100 * per10k);
  std::printf(
      "change to message latency (poll interval 1000 ms): %zu samples, median %.0f ms, "
      "p99 %.0f ms\n",
      latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99));

  if (!soak) {
    // Every register changes each second.
    const std::size_t before = sub.Count();
    const auto c0 = Clock::now();
    std::uint16_t value = 30000;
    while (Clock::now() - c0 < length) {
      ++value;
      for (int d = 0; d < n; ++d) sim.SetAll(d, value);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double took = Seconds(Clock::now() - c0).count();
    const double rate = static_cast<double>(sub.Count() - before) / took;
    const Usage u2 = UsageOf(slow.gw->Pid());
    std::printf(
        "every register changing each second: %.0f values/s offered, %.0f values/s reached "
        "the broker; resident %.1f MB\n",
        static_cast<double>(all), rate, u2.rssMb);
  }
  slow.gw->Terminate(std::chrono::seconds(60));
  return 0;
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace
}  // namespace tarveloquin::mainroad

int main(int argc, char** argv) {
  using tarveloquin::mainroad::Options;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options opts;
  char self[4096] = {};
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len > 0) {
    opts.gateway = std::filesystem::path(std::string(self, static_cast<std::size_t>(len)))
                       .parent_path()
                       .parent_path() /
                   "src/cmd/gateway/tarveloquin-gateway";
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--devices") {
      opts.devices = tarveloquin::mainroad::ParseList(value);
    } else if (flag == "--seconds") {
      opts.seconds = std::atof(value.c_str());
    } else if (flag == "--soak-minutes") {
      opts.soakMinutes = std::atof(value.c_str());
    } else if (flag == "--gateway") {
      opts.gateway = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  std::printf("gateway: %s\n", opts.gateway.c_str());
  for (int n : opts.devices) {
    if (int rc = tarveloquin::mainroad::Measure(opts, n, false); rc != 0) return rc;
  }
  if (opts.soakMinutes > 0 && !opts.devices.empty()) {
    return tarveloquin::mainroad::Measure(opts, opts.devices.back(), true);
  }
  return 0;
}
