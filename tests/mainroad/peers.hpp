// The peers of the main-road suite and its benchmark: simulated Modbus TCP devices on libmodbus,
// a mosquitto broker that keeps sessions over a restart, an MQTT subscriber that records what
// arrives, and the gateway program as a child process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.hpp"

namespace tarveloquin::mainroad {

using SteadyTime = std::chrono::steady_clock::time_point;

// A free TCP port of 127.0.0.1 (bound, read and released).
int FreePort();

// `count` Modbus TCP servers on free ports of 127.0.0.1, each with `registers` holding registers
// (0 at the start) answering any unit id, served by one thread. Reads of addresses beyond the map
// answer exception 02.
class SimDevices {
 public:
  SimDevices(int count, int registers);
  ~SimDevices();
  SimDevices(const SimDevices&) = delete;
  SimDevices& operator=(const SimDevices&) = delete;

  bool Started() const { return started_; }
  int Port(int device) const;
  int Count() const { return static_cast<int>(devices_.size()); }
  void Set(int device, int address, std::uint16_t value);
  // Sets every register of a device; returns when the table holds them all.
  void SetAll(int device, std::uint16_t value);
  // Read requests answered so far (by every device together, or by one).
  std::uint64_t Reads() const { return reads_.load(); }
  std::uint64_t Reads(int device) const;

 private:
  struct Device;
  void Serve();

  std::vector<std::unique_ptr<Device>> devices_;
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};
  bool started_ = false;
  std::thread thread_;
};

// mosquitto with one plain listener and persistence in its folder, so a subscriber's session and
// the messages queued for it survive a stop and start. Stop ends it with SIGTERM (it saves first).
class Broker {
 public:
  explicit Broker(std::filesystem::path dir);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts on the port chosen the first time; false when it does not come up.
  bool Start();
  void Stop();
  int Port() const { return port_; }
  std::string Log() const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::PeerProcess> proc_;
};

struct Received {
  std::string topic;
  std::string payload;
  SteadyTime at;
};

// A Paho subscriber with a session that outlives its connection (clean session off, QoS 1) and
// automatic reconnection: messages queued by the broker while it was away arrive when it is back.
class Subscriber {
 public:
  Subscriber(int port, std::string filter, std::string clientId);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Connects and subscribes; false when the broker did not acknowledge in time.
  bool Connect();
  bool Connected() const;
  std::size_t Count() const;
  std::vector<Received> Messages() const;
  // Messages from index `from` on.
  std::vector<Received> Since(std::size_t from) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `tarveloquin-gateway run --config FILE --data-dir DIR` as a child, its output (standard output
// and error) in a file of the folder.
class Gateway {
 public:
  Gateway(const std::filesystem::path& program, const std::filesystem::path& outFile,
          const std::string& config, const std::string& dataDir);
  ~Gateway();  // SIGKILL when still running
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Output() const;
  bool Exited();
  // SIGTERM, then waits; the exit status or -1 when it did not end in time.
  int Terminate(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // SIGKILL and waits.
  void Kill();

 private:
  std::filesystem::path outFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The program's path in this build.
std::filesystem::path GatewayProgram();

}  // namespace tarveloquin::mainroad
