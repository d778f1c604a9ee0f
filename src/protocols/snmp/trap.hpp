// The receiver of SNMP notifications: version 1 traps, version 2c and 3 traps and informs on one
// UDP port. It checks the sender's address, the community or the version 3 user (authentication,
// privacy and timeliness), keeps a bounded list of what it accepted with counters, hands each
// accepted notification to a callback and, when told to, answers informs.
//
// A rejected datagram is only counted (with its reason as the last error): nothing is logged and
// nothing answered. A community or pass phrase never reaches a reason text.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "platform/resolver.hpp"
#include "platform/udp.hpp"
#include "protocols/snmp/ber.hpp"
#include "protocols/snmp/pdu.hpp"
#include "protocols/snmp/usm.hpp"
#include "protocols/snmp/v3.hpp"

namespace tarveloquin::protocols::snmp {

// How far an authenticated version 3 message may lag behind the sender's clock as last seen.
inline constexpr std::int32_t kTimeWindowSeconds = 150;

struct TrapConfig {
  bool enabled = false;
  std::string listen;                      // "host:port"; empty means ":162"
  std::vector<std::string> communities;    // empty accepts every community
  std::map<std::string, USMConfig> users;  // version 3 users by name
  std::int64_t bufferSize = 0;             // accepted notifications kept; 200 when 0 or less
  bool answerInforms = false;
  std::string source;  // a label, not read by the receiver
  // The sender addresses accepted (numeric, without port); empty accepts every sender.
  std::vector<std::string> allowedSenders;
  // Times the reception and the version 3 time window; the system clock when null.
  base::Clock* clock = nullptr;

  // True when `communities` is empty or holds exactly `community`.
  bool Accepts(std::string_view community) const;
};

// One accepted notification.
struct Trap {
  base::Time receivedAt;
  std::string source;   // the sender, "host:port"
  std::string version;  // "v1", "v2c", "v3"
  bool inform = false;
  std::string community;  // never logged or served
  std::string user;
  std::string securityLevel;  // the level configured for the user
  std::string enterprise;     // version 1
  std::string agentAddress;   // version 1, "a.b.c.d"
  std::int64_t genericTrap = 0;
  std::string genericTrapName;
  std::int64_t specificTrap = 0;
  std::uint64_t upTime = 0;
  std::string trapOid;  // versions 2c and 3
  std::vector<VarBind> varBinds;
};

struct TrapStats {
  std::int64_t received = 0;  // traps and informs accepted
  std::int64_t informs = 0;
  std::int64_t rejected = 0;
  // Version 3 discovery requests answered with the receiver's engine; neither accepted nor
  // rejected.
  std::int64_t discoveries = 0;
  base::Time lastAt;      // of the last accepted notification
  std::string lastError;  // the reason of the last rejection
};

using TrapCallback = std::function<void(const Trap&)>;

class TrapListener {
 public:
  // Opens the socket and starts the reading task; fails, with nothing open, when the
  // configuration is disabled, the address does not resolve or cannot be bound.
  static base::Result<std::unique_ptr<TrapListener>> Listen(
      TrapConfig cfg, TrapCallback onTrap,
      const platform::Resolver& resolver = platform::SystemResolver());
  ~TrapListener();
  TrapListener(const TrapListener&) = delete;
  TrapListener& operator=(const TrapListener&) = delete;

  std::string Addr() const;
  // The engine id version 3 inform senders discover and localize their keys with.
  const Bytes& EngineID() const { return engineID_; }
  const TrapConfig& Config() const { return cfg_; }
  std::vector<Trap> Recent() const;
  TrapStats Stats() const;
  // Stops the reading task and closes the socket; later calls do nothing.
  void Close();

  // Handles one datagram as the reading task does (for benchmarks that feed datagrams straight
  // in); an inform's answer goes out from the receiver's socket.
  void Handle(ByteView datagram, const platform::UdpPeer& from);

 private:
  TrapListener(TrapConfig cfg, TrapCallback onTrap, platform::UdpSocket sock);
  void Serve(const base::Context& ctx);
  void HandleCommunity(ByteView datagram, const platform::UdpPeer& from);
  void HandleV3(ByteView datagram, const platform::UdpPeer& from);
  void Record(Trap trap);
  void Reject(std::string reason);
  // The RFC 3414 time window for an authenticated message of `engineID`; notes its values.
  bool InTimeWindow(ByteView engineID, std::int32_t boots, std::int32_t time);
  // This receiver's engine time: whole seconds since it started.
  std::int32_t EngineTime() const;
  // Answers a message addressed to this receiver's engine with a Report of one usmStats
  // counter, carrying the engine id, boots and time; authenticated when `keys` has a key.
  void SendReport(const V3Message& msg, std::string_view counterOid, std::uint32_t count,
                  const USMConfig& user, const UsmKeys& keys, const platform::UdpPeer& from);

  struct EngineSeen {
    std::int32_t boots = 0;
    std::int32_t time = 0;
    base::Instant notedAt;
  };

  // Set at construction.
  const TrapConfig cfg_;
  const TrapCallback onTrap_;
  base::Clock& clock_;
  // The engine a version 3 inform sender discovers (the receiver is authoritative for informs):
  // an id drawn at start, boots 1 and the time since start.
  const Bytes engineID_;
  const base::Instant startedAt_;

  platform::UdpSocket sock_;  // read and answered from the reading task only
  std::optional<base::Task> task_;
  std::once_flag closeOnce_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::deque<Trap> recent_;
  TrapStats stats_;

  std::mutex enginesMu_;
  // Guarded by enginesMu_.
  std::map<std::string, EngineSeen, std::less<>> engines_;  // by engine id octets

  // The usmStats counters the receiver's Reports carry.
  std::atomic<std::uint32_t> unknownEngineIDs_{0};
  std::atomic<std::uint32_t> notInTimeWindows_{0};
};

}  // namespace tarveloquin::protocols::snmp
