// The CANopen master of one CAN interface: one receive task files every incoming frame
// (heartbeats, emergencies, transmit PDOs, SDO answers) and the SDO client reads and writes the
// nodes' object dictionaries, one transfer at a time. Masters are shared per interface and
// counted per user: MasterFor takes one, Release gives it back, and the last release closes the
// master, its receive task and its bus port.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "protocols/canopen/bus.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::canopen {

// One emergency message of a node.
struct Emergency {
  std::uint8_t node = 0;
  std::uint16_t errorCode = 0;
  std::uint8_t errorRegister = 0;
  Bytes manufacturer;  // data bytes 3 onward; empty for a 3-byte message
  base::Time at;
};

struct PdoReading {
  Bytes data;
  base::Time at;
};

struct HeartbeatReading {
  std::uint8_t state = 0;  // the low 7 bits of the heartbeat's first byte (5: operational)
  base::Time at;
  base::Instant steadyAt{};   // the master clock's steady reading at arrival
  base::Duration interval{};  // from the heartbeat before it, on the steady reading; zero after
                              // the first
};

class Master {
 public:
  // Emergencies kept per node (the newest).
  static constexpr std::size_t kEmergencies = 32;
  // The most data a segmented upload collects before the last segment.
  static constexpr std::size_t kMaxUpload = 1'048'576;

  // Takes the bus and starts the receive task. A timeout of 0 means 2 s. SDO time-outs and the
  // arrival times run on `clock`.
  Master(std::string iface, std::shared_ptr<Bus> bus, base::Duration timeout,
         base::Clock& clock = base::SystemClock());
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  const std::string& Interface() const { return iface_; }
  base::Duration Timeout() const { return timeout_; }
  // The clock arrival times are read on (the first user's).
  base::Clock& Clock() const { return clock_; }

  // The error that ended the receive task ("canopen: master closed" after Close), if any.
  std::optional<base::Error> Failed() const;
  // Ends the master for all its holders: stops the receive task, closes the bus and unregisters
  // the master (when the registry still names it). May be called twice.
  void Close();
  // Gives back one user's hold; the last one closes the master.
  void Release();

  // Reads an object by SDO (expedited or segmented).
  base::Result<Bytes> Upload(int node, std::uint16_t index, std::uint8_t subindex);
  // Writes an object by SDO: 1-4 bytes expedited, else segmented.
  base::Status Download(int node, std::uint16_t index, std::uint8_t subindex,
                        std::span<const std::uint8_t> data);
  // As above, waiting for the transfers of other callers no longer than `ctx` allows (its error,
  // with nothing sent, when it ends first). A transfer that started runs to its end.
  base::Result<Bytes> Upload(const base::Context& ctx, int node, std::uint16_t index,
                             std::uint8_t subindex);
  base::Status Download(const base::Context& ctx, int node, std::uint16_t index,
                        std::uint8_t subindex, std::span<const std::uint8_t> data);

  // The last transmit PDO `number` (1-4) of the node, if one arrived.
  std::optional<PdoReading> PDO(int node, int number) const;
  // The node's last heartbeat state, if one arrived.
  std::optional<HeartbeatReading> Heartbeat(int node) const;
  // A copy of the node's emergencies, oldest first.
  std::vector<Emergency> Emergencies(int node) const;

  // Sends the NMT command to the node (0: all nodes; ids above 127 are refused).
  base::Status NMT(int node, std::uint8_t command);
  base::Status Sync();
  // Sends receive PDO `number` (1-4, at most 8 bytes) to the node and remembers the data.
  base::Status SendRPDO(int node, int number, std::span<const std::uint8_t> data);
  // The data last sent with SendRPDO (empty when none).
  Bytes LastRPDO(int node, int number) const;

 private:
  friend base::Result<std::shared_ptr<Master>> MasterFor(std::string_view, base::Duration,
                                                         base::Clock&);
  struct NodeInfo {
    std::uint8_t state = 0;
    std::optional<base::Time> stateAt;
    base::Instant stateSteady{};
    base::Duration interval{};  // between the last two heartbeats
    std::map<int, PdoReading> pdos;
    std::deque<Emergency> emergencies;
  };
  // The answer queue of the SDO transfer in progress.
  struct SdoWait {
    int node = 0;
    std::deque<Frame> answers;  // at most 8
    base::Signal arrived;       // an answer was queued or the master closed
  };
  class Transfer;

  // Stops the receive task and closes the bus, leaving the registry alone.
  void Shutdown();
  void ReadLoop(const base::Context& ctx);
  void File(const Frame& frame);
  base::Status SendFrame(std::uint32_t id, std::span<const std::uint8_t> data);
  base::Result<Bytes> UploadLocked(Transfer& t, std::uint16_t index, std::uint8_t subindex);
  base::Status DownloadLocked(Transfer& t, std::uint16_t index, std::uint8_t subindex,
                              std::span<const std::uint8_t> data);

  const std::string iface_;
  const base::Duration timeout_;
  base::Clock& clock_;
  std::shared_ptr<Bus> bus_;     // set at construction; closed by Close
  sources::ExchangeLock sdoMu_;  // held for the whole of one SDO transfer, before mu_
  mutable std::mutex mu_;
  std::map<int, NodeInfo> nodes_;             // guarded by mu_
  SdoWait* sdoWait_ = nullptr;                // guarded by mu_
  std::map<int, std::map<int, Bytes>> rpdo_;  // guarded by mu_
  bool done_ = false;                         // guarded by mu_
  std::optional<base::Error> err_;            // guarded by mu_
  int users_ = 0;                             // guarded by the registry lock
  std::optional<base::Task> reader_;          // started by the constructor
};

// A master on `bus` that no registry knows (for callers that open their own bus).
std::shared_ptr<Master> NewMaster(std::string iface, std::shared_ptr<Bus> bus,
                                  base::Duration timeout, base::Clock& clock = base::SystemClock());

// The master of the interface, shared by every user and counted: each call must be paired with
// a Release. A registered master that has not failed is returned as it is (its first time-out
// and clock kept); otherwise the bus is opened (its error returned unchanged) and a new master
// takes the name. A timeout of 0 means 2 s.
base::Result<std::shared_ptr<Master>> MasterFor(std::string_view iface, base::Duration timeout,
                                                base::Clock& clock = base::SystemClock());

}  // namespace tarveloquin::protocols::canopen
