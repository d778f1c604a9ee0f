// Tag updates per second from an "mqtt-in" device, measured beside mosquitto_sub on the same
// stream in the same run: mosquitto_pub publishes N messages (a number each, on a few topics that
// are tags of the device), and the run counts the GOOD values the driver hands over and the
// messages mosquitto_sub prints, each until it has all N. A driver program, not a Google
// Benchmark: it starts its own mosquitto on a free port of 127.0.0.1 and prints its own figures.
//
//   mqttsub_bench [messages] [qos]     (100000 and 1 by default)
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocols/mqttsub/session.hpp"
#include "support/mqtt_broker.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace {

using namespace tarveloquin;
using BenchClock = std::chrono::steady_clock;
constexpr int kTopics = 10;

double SecondsSince(BenchClock::time_point start, BenchClock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int qos = argc > 2 ? std::atoi(argv[2]) : 1;
  if (!testing::mqttbroker::BrokerAvailable()) {
    fmt::print("mosquitto is not installed\n");
    return 1;
  }
  testing::TempDir dir;
  testing::mqttbroker::Broker broker(dir.Path(), testing::mqttbroker::BrokerOptions{.quiet = true});
  if (!broker.Start()) {
    fmt::print("mosquitto did not start:\n{}\n", broker.Log());
    return 1;
  }

  project::Project design;
  project::Device in;
  in.id = "in";
  in.name = "Bench";
  in.protocol = "mqtt-in";
  in.enabled = true;
  in.host = "127.0.0.1";
  in.port = broker.Port();
  in.topic = "bench/#";
  in.qos = qos;
  design.devices = {in};
  for (int i = 0; i < kTopics; ++i) {
    project::Tag t;
    t.tagId = fmt::format("t{}", i);
    t.name = t.tagId;
    t.enabled = true;
    t.source.deviceId = "in";
    t.source.path = fmt::format("bench/t{}", i);
    t.dataType = "float64";
    design.tags.push_back(t);
  }
  std::atomic<std::uint64_t> updates{0};
  std::atomic<bool> subscribed{false};
  std::atomic<std::int64_t> lastUpdateNs{0};
  sources::Deps deps;
  deps.logf = [&](std::string_view, std::string_view message) {
    if (message.find("subscribed to") != std::string_view::npos) subscribed = true;
  };
  auto driver = protocols::mqttsub::NewDriver(design, design.devices, deps);
  if (!driver) {
    fmt::print("{}\n", driver.error().Message());
    return 1;
  }
  (*driver)->Start(base::Context(), [&](tags::Value v) {
    if (v.quality == tags::kGood) {
      updates.fetch_add(1, std::memory_order_relaxed);
      lastUpdateNs = BenchClock::now().time_since_epoch().count();
    }
  });

  // mosquitto_sub in a process of its own, counting its lines on a thread of this one.
  testing::PeerProcess sub(
      {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()),
       "-q", std::to_string(qos), "-t", "bench/#", "-F", "m", "-d"},
      false);
  for (;;) {
    auto line = sub.ReadLine(std::chrono::seconds(10));
    if (!line) {
      fmt::print("mosquitto_sub did not subscribe\n");
      return 1;
    }
    if (line->find("SUBACK") != std::string::npos) break;
  }
  if (!testing::WaitUntil([&] { return subscribed.load(); }, std::chrono::seconds(20))) {
    fmt::print("the mqtt-in device did not subscribe\n");
    return 1;
  }
  std::atomic<std::uint64_t> printed{0};
  std::atomic<std::int64_t> lastPrintNs{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop && printed < static_cast<std::uint64_t>(n)) {
      auto line = sub.ReadLine(std::chrono::milliseconds(100));
      if (line && *line == "m") {
        ++printed;
        lastPrintNs = BenchClock::now().time_since_epoch().count();
      }
    }
  });

  // One mosquitto_pub per topic, each publishing its share of the messages as lines.
  const auto start = BenchClock::now();
  std::vector<std::thread> publishers;
  for (int i = 0; i < kTopics; ++i) {
    publishers.emplace_back([&, i] {
      std::string lines;
      for (int k = i; k < n; k += kTopics) lines += fmt::format("{}.5\n", k);
      testing::RunProcess({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()),
                           "-q", std::to_string(qos), "-t", fmt::format("bench/t{}", i), "-l"},
                          testing::ProcessOptions{.input = lines});
    });
  }
  for (auto& p : publishers) p.join();
  const auto published = BenchClock::now();
  testing::WaitUntil(
      [&] {
        return updates.load() >= static_cast<std::uint64_t>(n) &&
               printed.load() >= static_cast<std::uint64_t>(n);
      },
      std::chrono::seconds(60));
  stop = true;
  reader.join();
  (*driver)->Close();
  sub.Stop();

  auto at = [&](std::int64_t ns) { return BenchClock::time_point(BenchClock::duration(ns)); };
  const double oursS = SecondsSince(start, at(lastUpdateNs.load()));
  const double subS = SecondsSince(start, at(lastPrintNs.load()));
  const double ours = static_cast<double>(updates.load()) / oursS;
  const double theirs = static_cast<double>(printed.load()) / subS;
  fmt::print("{} messages at QoS {} on {} topics, published in {:.2f} s\n", n, qos, kTopics,
             SecondsSince(start, published));
  fmt::print("  mqtt-in device: {} tag updates, {:.0f} per second\n", updates.load(), ours);
  fmt::print("  mosquitto_sub:  {} messages, {:.0f} per second\n", printed.load(), theirs);
  fmt::print("  ratio mqtt-in / mosquitto_sub: {:.2f}\n", theirs > 0 ? ours / theirs : 0.0);
  return updates.load() >= static_cast<std::uint64_t>(n) ? 0 : 1;
}
