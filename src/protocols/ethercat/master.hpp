// The EtherCAT master of one interface: frames broadcast around the ring one at a time, register
// access by ring position and station address, the slave scan, EEPROM reads and AL states.
// Masters are shared per interface and counted per user: MasterFor takes one, Release gives it
// back, and the last release closes the link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "protocols/ethercat/frames.hpp"
#include "protocols/rawlink/rawlink.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::ethercat {

struct Slave {
  int position = 0;
  std::uint16_t stationAddress = 0;
  std::uint16_t alias = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t productCode = 0;
  std::uint32_t revision = 0;
  std::uint32_t serial = 0;
  std::uint8_t escType = 0;
  std::uint8_t escRevision = 0;
  std::uint16_t escBuild = 0;
  std::uint8_t fmmus = 0;
  std::uint8_t syncManagers = 0;
  std::string state;
  bool mailbox = false;
  bool coe = false;
  std::uint16_t mbxRxOff = 0;
  std::uint16_t mbxRxSize = 0;
  std::uint16_t mbxTxOff = 0;
  std::uint16_t mbxTxSize = 0;
};

// The slave as a JSON object ("position", "stationAddress", "alias" when not 0, ...).
std::string SlaveJson(const Slave& slave);

// "init", "preop", "boot", "safeop", "op", else "state0x%X" of the low four bits.
std::string StateName(std::uint16_t value);
// The text of an AL status code, or "AL status code 0x%04X".
std::string AlStatusText(std::uint16_t code);

struct StateReading {
  std::string name;
  std::uint16_t code = 0;  // the AL status code; 0 unless the error bit is set
};

// A scanned slave is not where the scan put it: a datagram to its station address came back
// unanswered (it lost the address in a power cycle, or left the ring), or its position is past
// the scanned ring. The master has then dropped its scan, so the next use scans the ring again;
// a device that gets this error counts its connection as lost.
inline constexpr base::ErrorKind kSlaveLost{"ethercat: slave lost"};

class Master {
 public:
  Master(std::string iface, base::Duration timeout, std::shared_ptr<rawlink::Link> link,
         base::Clock& clock);
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  const std::string& Interface() const { return iface_; }
  base::Duration Timeout() const { return timeout_; }

  // The error that broke the link, if any.
  std::optional<base::Error> Failed() const;
  // The link is open and has not failed: frames can go round.
  bool Healthy() const;
  // Closes the link and unregisters the master (when the registry still names it).
  void Close();
  // Gives back one user's hold; the last one closes the master.
  void Release();

  // The slaves on the ring (the working counter of a broadcast read). A count other than the
  // scan's drops the scan.
  base::Result<std::uint16_t> Count();
  base::Result<Bytes> ReadPos(int position, std::uint16_t offset, std::size_t length);
  base::Status WritePos(int position, std::uint16_t offset, std::span<const std::uint8_t> data);
  base::Result<Bytes> Read(std::uint16_t station, std::uint16_t offset, std::size_t length);
  base::Status Write(std::uint16_t station, std::uint16_t offset,
                     std::span<const std::uint8_t> data);

  base::Result<std::vector<Slave>> Scan();
  // The slave at the position, scanning first when there is no scan (none yet, or dropped). A
  // position past the scanned ring is of kind kSlaveLost.
  base::Result<Slave> SlaveAt(int position);
  base::Result<StateReading> State(int position);
  base::Status RequestState(int position, std::uint16_t state);
  base::Result<std::uint32_t> SiiRead(std::uint16_t station, std::uint16_t word);

  // One mailbox message to the slave and its reply's data, the slave brought to PRE-OPERATIONAL
  // first when it is in INIT. The operation lock is held from the request to the reply. The
  // context bounds the wait for the lock and for the reply; once it has ended, no request is
  // sent.
  base::Result<Bytes> Mailbox(const Slave& slave, std::uint8_t type,
                              std::span<const std::uint8_t> data,
                              const base::Context& ctx = base::Context());
  // A CoE object read and written by SDO transfers in one mailbox message each (expedited or
  // normal; no segmented transfer). A refusal by the slave is an AbortError (kind kSdoAbort).
  base::Result<Bytes> SDOUpload(int position, std::uint16_t index, std::uint8_t subindex,
                                const base::Context& ctx = base::Context());
  base::Status SDODownload(int position, std::uint16_t index, std::uint8_t subindex,
                           std::span<const std::uint8_t> data,
                           const base::Context& ctx = base::Context());

  // One frame around the ring: every datagram gets the next index, the answer is the frame that
  // comes back with it.
  base::Result<std::vector<Datagram>> Exchange(std::vector<Datagram> datagrams);

 private:
  friend base::Result<std::shared_ptr<Master>> MasterFor(std::string_view, base::Duration,
                                                         base::Clock&);
  // One datagram that at least minWkc slaves must answer. A datagram to a station address that
  // none answered is of kind kSlaveLost, and drops the scan when a scanned slave had that address.
  base::Result<Datagram> One(std::uint16_t minWkc, Datagram d);
  base::Error Unanswered(std::uint8_t cmd, std::uint16_t station, std::uint16_t ado);
  // Without the operation lock (the caller holds it).
  base::Result<std::vector<Slave>> ScanLocked();
  base::Result<Slave> SlaveLocked(int position);
  base::Result<std::uint32_t> SiiReadLocked(std::uint16_t station, std::uint16_t word);
  base::Result<Slave> Describe(int position);
  base::Result<StateReading> StateLocked(int position);
  base::Status RequestStateLocked(int position, std::uint16_t state);
  // The mailbox transfer under the operation lock: replies that `ours` turns down (the answers of
  // an earlier transfer) are read out and the wait goes on.
  base::Result<Bytes> MailboxLocked(const Slave& slave, std::uint8_t type,
                                    std::span<const std::uint8_t> data, const base::Context& ctx,
                                    const std::function<bool(std::span<const std::uint8_t>)>& ours);
  base::Result<Bytes> SdoLocked(int position, std::span<const std::uint8_t> request,
                                const base::Context& ctx,
                                const std::function<bool(std::span<const std::uint8_t>)>& ours);
  void CloseLink();

  const std::string iface_;
  const base::Duration timeout_;
  base::Clock& clock_;
  // Held across every multi-exchange operation (scan, EEPROM read, state request, mailbox
  // transfer), before mu_. The mailbox transfers wait for it only as long as their caller's
  // context allows.
  sources::ExchangeLock op_;
  mutable std::mutex mu_;
  std::shared_ptr<rawlink::Link> link_;  // guarded by mu_; empty once closed or replaced
  std::uint8_t idx_ = 0;                 // guarded by mu_
  std::uint8_t cnt_ = 1;                 // guarded by mu_; the mailbox counter
  std::vector<Slave> slaves_;            // guarded by mu_; empty: scan before use
  std::optional<base::Error> failed_;    // guarded by mu_
};

// The master of the interface ("eth0" when empty), shared by every user and counted: each call
// must be paired with a Release. A failed master is replaced by a new one (its holders then get
// "ethercat: master closed"). A timeout of 0 means 2 s; a registered master keeps its first
// timeout and clock.
base::Result<std::shared_ptr<Master>> MasterFor(std::string_view iface, base::Duration timeout,
                                                base::Clock& clock = base::SystemClock());

}  // namespace tarveloquin::protocols::ethercat
