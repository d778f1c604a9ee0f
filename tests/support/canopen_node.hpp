// A simulated CANopen node on an in-memory CAN bus, for the master's and the driver's tests (no
// CANopen node is packaged for Debian or npm): an SDO server with expedited and segmented
// transfers over an object dictionary, plus heartbeats, emergencies and transmit PDOs sent on
// request. Switches make it misbehave: silence, held (late) answers, broken toggle bits, wrong
// announced sizes, aborts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "protocols/canopen/bus.hpp"
#include "protocols/canopen/membus.hpp"

namespace tarveloquin::testing {

class CanopenNode {
 public:
  using Bytes = protocols::canopen::Bytes;
  using Frame = protocols::canopen::Frame;

  enum class Access { kReadWrite, kReadOnly, kWriteOnly };

  // Attaches to `bus` as node `id` (1-127) and starts serving.
  CanopenNode(protocols::canopen::MemBus& bus, int id);
  ~CanopenNode();
  CanopenNode(const CanopenNode&) = delete;
  CanopenNode& operator=(const CanopenNode&) = delete;

  int Id() const { return id_; }

  // The object dictionary. An object that is not there is refused with 0x06020000.
  void Set(std::uint16_t index, std::uint8_t subindex, Bytes value,
           Access access = Access::kReadWrite);
  std::optional<Bytes> Get(std::uint16_t index, std::uint8_t subindex) const;
  // Every request naming the object is refused with `code`.
  void AbortWith(std::uint16_t index, std::uint8_t subindex, std::uint32_t code);

  // Requests are heard but not answered.
  void Silent(bool on);
  // Answers are kept back until ReleaseHeld sends them, in order.
  void HoldAnswers(bool on);
  void ReleaseHeld();
  // The size a segmented upload of the object announces (nothing: no size indicated), in place
  // of its real length.
  void AnnounceSize(std::uint16_t index, std::uint8_t subindex, std::optional<std::uint32_t> size);
  // Expedited uploads answer without the size indication (always 4 data bytes).
  void ExpeditedWithoutSize(bool on);
  // The segment answer number `n` (counted from 1 within each transfer) carries the wrong
  // toggle bit.
  void BreakToggleAt(int n);
  // An endless segmented upload: segments never marked last (for the size cap).
  void Endless(std::uint16_t index, std::uint8_t subindex);

  // Frames the node sends on its own.
  void Heartbeat(std::uint8_t state);
  void SendEmergency(std::uint16_t code, std::uint8_t reg, std::span<const std::uint8_t> extra);
  void SendTPDO(int number, std::span<const std::uint8_t> data);
  // Any frame, as it is (for malformed ones).
  void SendRaw(std::uint32_t id, std::span<const std::uint8_t> data);

  // The SDO requests the node heard (COB-ID 0x600 + id), in order.
  std::vector<Bytes> Requests() const;
  // Every frame the node heard, in order.
  std::vector<Frame> Heard() const;
  // Waits (in real time, up to 10 s) until the node has heard `n` frames in all.
  bool WaitHeard(std::size_t n) const;

 private:
  struct Object {
    Bytes value;
    Access access = Access::kReadWrite;
    std::optional<std::uint32_t> abort;
    std::optional<std::optional<std::uint32_t>> announce;
    bool endless = false;
  };
  struct Segmented {
    bool upload = false;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    Bytes data;
    std::size_t offset = 0;
    std::uint8_t toggle = 0;
    std::optional<std::uint32_t> size;  // announced by a download
    int answered = 0;                   // segment answers so far
    bool endless = false;
  };

  void Serve(const base::Context& ctx);
  // The answer to one SDO request (under mu_), if any.
  std::optional<Bytes> Answer(std::span<const std::uint8_t> req);
  void Reply(const Bytes& answer);

  const int id_;
  std::shared_ptr<protocols::canopen::MemPort> port_;
  mutable std::mutex mu_;
  mutable std::condition_variable heardCv_;
  std::map<std::pair<std::uint16_t, std::uint8_t>, Object> objects_;  // guarded by mu_
  std::vector<Frame> heard_;                                          // guarded by mu_
  std::vector<Bytes> held_;                                           // guarded by mu_
  std::optional<Segmented> transfer_;                                 // guarded by mu_
  bool silent_ = false;                                               // guarded by mu_
  bool hold_ = false;                                                 // guarded by mu_
  bool noSize_ = false;                                               // guarded by mu_
  int breakToggleAt_ = 0;                                             // guarded by mu_
  std::optional<base::Task> task_;
};

}  // namespace tarveloquin::testing
