// A simulated EtherCAT ring on an in-memory segment: slaves with a register space, an SII EEPROM,
// an AL state machine and a CoE SDO server behind their mailbox answer the master's frames as a
// real ring would (auto-increment and configured addressing, working counters), with switches for
// the faults tests need.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "protocols/ethercat/frames.hpp"
#include "protocols/rawlink/mem.hpp"

namespace tarveloquin::testing {

struct SimSlave {
  std::array<std::uint8_t, 0x2000> regs{};
  std::array<std::uint16_t, 0x40> sii{};
  bool eepromBusy = false;       // the EEPROM answers busy on every poll
  bool eepromAckError = false;   // every EEPROM read ends with the acknowledge error
  std::uint16_t refuseCode = 0;  // not 0: every state request is refused with this code
  bool stuck = false;            // state requests are taken but the state never changes

  // The CoE object dictionary, by index << 8 | subindex. Uploads of an object of more than 4
  // bytes are normal transfers carrying as much as the send mailbox holds.
  std::map<std::uint32_t, protocols::ethercat::Bytes> objects;
  std::map<std::uint32_t, bool> readOnly;  // downloads are refused (0x06010002)
  int replyDelay = 0;  // polls of the send mailbox's status before each reply shows
  // Mailbox messages written to the receive mailbox (header and data, without the padding), and
  // whole messages waiting to show in the send mailbox.
  std::vector<protocols::ethercat::Bytes> received;
  std::deque<protocols::ethercat::Bytes> outbox;
  int delayLeft = 0;

  void SetObject(std::uint16_t index, std::uint8_t sub, protocols::ethercat::Bytes value) {
    objects[static_cast<std::uint32_t>(index) << 8 | sub] = std::move(value);
  }
  const protocols::ethercat::Bytes* Object(std::uint16_t index, std::uint8_t sub) const {
    auto it = objects.find(static_cast<std::uint32_t>(index) << 8 | sub);
    return it == objects.end() ? nullptr : &it->second;
  }

  // A slave in INIT with the identity words and the mailbox layout in its EEPROM.
  static SimSlave Make(std::uint32_t vendor, std::uint32_t product, std::uint16_t rxSize,
                       std::uint16_t txSize, bool coe);
  std::uint16_t Reg16(std::uint16_t at) const {
    return static_cast<std::uint16_t>(regs[at] | regs[at + 1] << 8);
  }
  void SetReg16(std::uint16_t at, std::uint16_t v) {
    regs[at] = static_cast<std::uint8_t>(v);
    regs[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
};

// One datagram as the ring saw it.
struct SimAccess {
  std::uint8_t cmd = 0;
  std::uint8_t idx = 0;
  std::uint16_t adp = 0;
  std::uint16_t ado = 0;
  protocols::ethercat::Bytes data;
};

class SimRing {
 public:
  SimRing(protocols::rawlink::MemSwitch& sw, std::vector<SimSlave> slaves);
  ~SimRing();
  SimRing(const SimRing&) = delete;
  SimRing& operator=(const SimRing&) = delete;

  std::vector<SimAccess> Log() const;
  std::vector<SimSlave> Slaves() const;
  void SetSlaves(std::vector<SimSlave> slaves);
  // Before each answer, send the same answer with the previous index (a late frame).
  void SendLateCopies(bool on);
  // Frames are dropped (an open ring).
  void SetSilent(bool on);
  // Puts a CoE reply in the slave's outbox, as an earlier transfer's late answer would be.
  void LeaveReply(std::size_t slave, protocols::ethercat::Bytes coe);
  // Changes one slave under the ring's lock.
  template <typename F>
  void Edit(std::size_t slave, F fn) {
    std::scoped_lock lock(mu_);
    fn(slaves_.at(slave));
  }

 private:
  void Run();
  void Process(protocols::ethercat::Datagram& d);
  // A message written to the receive mailbox: the SDO server's answer goes to the outbox.
  static void Serve(SimSlave& s, std::span<const std::uint8_t> message);
  // Before a read of the send mailbox's status: the next reply shows when the mailbox is empty.
  static void ShowReply(SimSlave& s);

  std::shared_ptr<protocols::rawlink::MemLink> link_;
  mutable std::mutex mu_;
  std::vector<SimSlave> slaves_;  // guarded by mu_
  std::vector<SimAccess> log_;    // guarded by mu_
  bool late_ = false;             // guarded by mu_
  bool silent_ = false;           // guarded by mu_
  std::thread thread_;
};

}  // namespace tarveloquin::testing
