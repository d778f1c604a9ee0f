// A simulated EtherCAT ring on an in-memory segment: slaves with a register space, an SII EEPROM
// and an AL state machine answer the master's frames as a real ring would (auto-increment and
// configured addressing, working counters), with switches for the faults tests need.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocols/ethercat/frames.hpp"
#include "protocols/rawlink/mem.hpp"

namespace tarveloquin::testing {

struct SimSlave {
  std::array<std::uint8_t, 0x1000> regs{};
  std::array<std::uint16_t, 0x40> sii{};
  bool eepromBusy = false;       // the EEPROM answers busy on every poll
  bool eepromAckError = false;   // every EEPROM read ends with the acknowledge error
  std::uint16_t refuseCode = 0;  // not 0: every state request is refused with this code
  bool stuck = false;            // state requests are taken but the state never changes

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

 private:
  void Run();
  void Process(protocols::ethercat::Datagram& d);

  std::shared_ptr<protocols::rawlink::MemLink> link_;
  mutable std::mutex mu_;
  std::vector<SimSlave> slaves_;  // guarded by mu_
  std::vector<SimAccess> log_;    // guarded by mu_
  bool late_ = false;             // guarded by mu_
  bool silent_ = false;           // guarded by mu_
  std::thread thread_;
};

}  // namespace tarveloquin::testing
