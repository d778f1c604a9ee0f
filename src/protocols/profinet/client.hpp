// The PROFINET client of one IO device: finds the device on its Ethernet segment with DCP
// (Identify by name, by IP among all stations, or a Get to its MAC) and keeps what it learnt for
// the record reads. It is not an IO controller: no application relation, no cyclic data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/profinet/dcp.hpp"
#include "protocols/profinet/rpc.hpp"
#include "protocols/rawlink/rawlink.hpp"

namespace tarveloquin::protocols::profinet {

inline constexpr int kDefaultRpcPort = 34964;

struct Config {
  std::string interface;          // the Ethernet interface (or registered segment) name
  std::string station;            // the wanted device's name of station
  std::string mac;                // or its hardware address
  std::string ip;                 // or its IP address, compared as text
  int rpcPort = 0;                // 34964 when 0
  base::Duration timeout{};       // DCP Get/Set answer and record read; 3 s when 0
  base::Duration discoverWait{};  // how long an Identify collects answers; 1.2 s when 0
  base::Clock* clock = nullptr;   // the DCP windows' time; the system clock when none
};

Config WithDefaults(Config c);

class Client {
 public:
  explicit Client(Config config);
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& Cfg() const { return cfg_; }

  // Every station of the segment (an Identify of all), in order of answer.
  base::Result<std::vector<Device>> Discover(const base::Context& ctx);
  // The station named `name`: the first answer naming it, after the whole discover wait.
  base::Result<Device> Identify(const base::Context& ctx, const std::string& name);
  // Forgets the device found before and finds it again.
  base::Status Connect(const base::Context& ctx);
  // Whether a device is held and still answers a DCP Get.
  bool Holding(const base::Context& ctx);
  // Drops the device and closes the link.
  void Close();

  // The configured device: found once (by MAC, else name, else IP), then cached.
  base::Result<Device> Found(const base::Context& ctx);
  // A DCP Get of the station's identity, address and role, sent to `mac`.
  base::Result<Device> Get(const base::Context& ctx, const Mac& mac);
  // One Get or Set exchange with the station at `mac`: its answer, counted only from that MAC.
  base::Result<DcpFrame> GetSet(const base::Context& ctx, const Mac& mac, std::uint8_t service,
                                const std::vector<Block>& blocks, bool withQualifier);

  // One record of one subslot by a read implicit over UDP: the record data, its block header
  // included. A network failure keeps its kind (base::kTimeout, base::kLostConnection); a refusal
  // is a kPNIOError.
  base::Result<Bytes> ReadRecord(const base::Context& ctx, std::uint32_t api, std::uint16_t slot,
                                 std::uint16_t subslot, std::uint16_t index);
  base::Result<IM0> ReadIM0(const base::Context& ctx);
  base::Result<IM1> ReadIM1(const base::Context& ctx);
  base::Result<std::vector<Submodule>> Modules(const base::Context& ctx);
  base::Result<IOData> Inputs(const base::Context& ctx, std::uint16_t slot, std::uint16_t subslot);
  base::Result<IOData> Outputs(const base::Context& ctx, std::uint16_t slot, std::uint16_t subslot);

  // The Xid the next request will carry minus one (tests).
  std::uint32_t XidForTest() const { return xid_.load(); }

 private:
  base::Status OpenLink();
  // An Identify with one filter block; `name` set keeps only answers naming that station.
  base::Result<std::vector<Device>> IdentifyBy(const base::Context& ctx, std::uint8_t option,
                                               std::uint8_t sub, const Bytes& data,
                                               const std::string* name);
  base::Result<Device> LookUp(const base::Context& ctx);
  // Closes and drops the link and forgets the device (mu_ held).
  void DropLinkLocked();

  const Config cfg_;
  base::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<rawlink::Link> link_;  // guarded by mu_
  std::optional<Device> dev_;            // guarded by mu_
  bool held_ = false;                    // guarded by mu_
  std::atomic<std::uint32_t> xid_;
  std::atomic<std::uint32_t> seq_{0};
};

}  // namespace tarveloquin::protocols::profinet
