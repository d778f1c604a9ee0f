#include "protocols/ethercat/master.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/shared_by_name.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 6> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An Ethernet payload of 1500 bytes less the 2-byte frame header.
constexpr std::size_t kMaxDatagrams = 1498;

constexpr std::uint16_t kRegStation = 0x0010;
constexpr std::uint16_t kRegAlias = 0x0012;
constexpr std::uint16_t kRegAlControl = 0x0120;
constexpr std::uint16_t kRegAlStatus = 0x0130;
constexpr std::uint16_t kRegAlCode = 0x0134;
constexpr std::uint16_t kRegEepControl = 0x0502;
constexpr std::uint16_t kRegEepAddress = 0x0504;
constexpr std::uint16_t kRegEepData = 0x0508;
constexpr std::uint16_t kRegSm0 = 0x0800;
constexpr std::uint16_t kRegSm1 = 0x0808;

struct AlText {
  std::uint16_t code;
  const char* text;
};

constexpr AlText kAlTexts[] = {
    {0x0001, "unspecified error"},
    {0x0002, "no memory"},
    {0x0011, "invalid requested state change"},
    {0x0012, "unknown requested state"},
    {0x0013, "bootstrap not supported"},
    {0x0014, "no valid firmware"},
    {0x0015, "invalid mailbox configuration (bootstrap)"},
    {0x0016, "invalid mailbox configuration (pre-op)"},
    {0x0017, "invalid sync manager configuration"},
    {0x0018, "no valid inputs available"},
    {0x0019, "no valid outputs"},
    {0x001A, "synchronization error"},
    {0x001B, "sync manager watchdog"},
    {0x001C, "invalid sync manager types"},
    {0x001D, "invalid output configuration"},
    {0x001E, "invalid input configuration"},
    {0x001F, "invalid watchdog configuration"},
    {0x0020, "slave needs cold start"},
    {0x0021, "slave needs INIT"},
    {0x0022, "slave needs PREOP"},
    {0x0023, "slave needs SAFEOP"},
    {0x0024, "invalid input mapping"},
    {0x0025, "invalid output mapping"},
    {0x0026, "inconsistent settings"},
    {0x0027, "freerun not supported"},
    {0x0028, "synchronization not supported"},
    {0x0029, "freerun needs 3-buffer mode"},
    {0x002A, "background watchdog"},
    {0x002B, "no valid inputs and outputs"},
    {0x002C, "fatal sync error"},
    {0x002D, "no sync error"},
    {0x0030, "invalid DC sync configuration"},
    {0x0031, "invalid DC latch configuration"},
    {0x0032, "PLL error"},
    {0x0033, "DC sync IO error"},
    {0x0034, "DC sync timeout"},
    {0x0035, "DC invalid sync cycle time"},
    {0x0036, "DC sync0 cycle time"},
    {0x0037, "DC sync1 cycle time"},
    {0x0041, "mailbox AoE"},
    {0x0042, "mailbox EoE"},
    {0x0043, "mailbox CoE"},
    {0x0044, "mailbox FoE"},
    {0x0045, "mailbox SoE"},
    {0x004F, "mailbox VoE"},
    {0x0050, "EEPROM no access"},
    {0x0051, "EEPROM error"},
    {0x0060, "slave restarted locally"},
    {0x0061, "device identification value updated"},
    {0x00F0, "application controller available"},
};

std::uint16_t LeU16(const Bytes& b, std::size_t at = 0) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t LeU32(const Bytes& b) {
  return LeU16(b, 0) | static_cast<std::uint32_t>(LeU16(b, 2)) << 16;
}

Bytes LeBytes16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

base::SharedByName<Master>& Masters() {
  static auto* registry =
      new base::SharedByName<Master>();  // never destroyed: masters may outlive main
  return *registry;
}

base::Error ClosedMasterError() { return base::Error("ethercat: master closed"); }

base::Error TooLargeError(std::size_t total) {
  return base::Errorf("ethercat: {} bytes of datagrams do not fit in one frame (at most {})", total,
                      kMaxDatagrams);
}

// A read of `length` bytes is one datagram of 12 + length bytes; checked before the data buffer
// is made, so a wild length never reaches the allocator.
std::optional<base::Error> ReadTooLarge(std::size_t length) {
  if (length <= kMaxDatagrams - 12) return std::nullopt;
  return TooLargeError(length > SIZE_MAX - 12 ? SIZE_MAX : length + 12);
}

}  // namespace

std::string SlaveJson(const Slave& s) {
  nlohmann::ordered_json j;
  j["position"] = s.position;
  j["stationAddress"] = s.stationAddress;
  if (s.alias != 0) j["alias"] = s.alias;
  j["vendorId"] = s.vendorId;
  j["productCode"] = s.productCode;
  j["revision"] = s.revision;
  j["serial"] = s.serial;
  j["escType"] = s.escType;
  j["escRevision"] = s.escRevision;
  j["escBuild"] = s.escBuild;
  j["fmmus"] = s.fmmus;
  j["syncManagers"] = s.syncManagers;
  j["state"] = s.state;
  j["mailbox"] = s.mailbox;
  j["coe"] = s.coe;
  return j.dump();
}

std::string StateName(std::uint16_t value) {
  switch (value & 0x0F) {
    case 1:
      return "init";
    case 2:
      return "preop";
    case 3:
      return "boot";
    case 4:
      return "safeop";
    case 8:
      return "op";
    default:
      return fmt::format("state0x{:X}", value & 0x0F);
  }
}

std::string AlStatusText(std::uint16_t code) {
  for (const AlText& t : kAlTexts) {
    if (t.code == code) return t.text;
  }
  return fmt::format("AL status code 0x{:04X}", code);
}

Master::Master(std::string iface, base::Duration timeout, std::shared_ptr<rawlink::Link> link,
               base::Clock& clock)
    : iface_(std::move(iface)), timeout_(timeout), clock_(clock), link_(std::move(link)) {}

Master::~Master() { CloseLink(); }

std::optional<base::Error> Master::Failed() const {
  std::scoped_lock lock(mu_);
  return failed_;
}

bool Master::Healthy() const {
  std::scoped_lock lock(mu_);
  return link_ && !failed_;
}

void Master::CloseLink() {
  std::shared_ptr<rawlink::Link> link;
  {
    std::scoped_lock lock(mu_);
    link = std::exchange(link_, nullptr);
  }
  if (link) (void)link->Close();
}

void Master::Close() {
  CloseLink();
  Masters().Forget(iface_, this);
}

void Master::Release() {
  if (Masters().Release(iface_, this)) CloseLink();
}

base::Result<std::shared_ptr<Master>> MasterFor(std::string_view iface, base::Duration timeout,
                                                base::Clock& clock) {
  const std::string name = iface.empty() ? std::string("eth0") : std::string(iface);
  return Masters().Take(
      name,
      [&]() -> base::Result<std::shared_ptr<Master>> {
        auto link = rawlink::Open(name);
        if (!link) return base::Fail(base::Wrapf(link.error(), "ethercat"));
        return std::make_shared<Master>(name, timeout > base::Duration::zero() ? timeout : 2s,
                                        std::move(*link), clock);
      },
      [](Master& failed) { failed.CloseLink(); });
}

base::Result<std::vector<Datagram>> Master::Exchange(std::vector<Datagram> datagrams) {
  std::size_t total = 0;
  for (const Datagram& d : datagrams) total += 12 + d.data.size();
  // Checked before anything is sent: a frame the link cannot carry would fail the master.
  if (total > kMaxDatagrams) return base::Fail(TooLargeError(total));
  std::scoped_lock lock(mu_);
  if (!link_) return base::Fail(ClosedMasterError());
  ++idx_;
  for (Datagram& d : datagrams) {
    d.idx = idx_;
    d.wkc = 0;
  }
  const Bytes frame = Encode(datagrams);
  if (auto sent = link_->Send(kBroadcast, {}, kEtherType, frame); !sent) {
    failed_ = sent.error();
    return base::Fail(base::Wrapf(sent.error(), "ethercat: sending"));
  }
  const base::Instant deadline = clock_.Steady() + timeout_;
  const base::Context ctx;
  for (;;) {
    const base::Duration left = deadline - clock_.Steady();
    if (left <= base::Duration::zero()) break;
    auto got = link_->Receive(ctx, left);
    if (!got) {
      if (base::Is(got.error(), rawlink::kNoFrame)) continue;
      failed_ = got.error();
      return base::Fail(base::Wrapf(got.error(), "ethercat"));
    }
    if (got->type != kEtherType) continue;
    auto answer = Decode(got->Payload());
    // A ring hands every datagram back: a frame with fewer or more is not the answer, whatever
    // its index, and callers read one answer per datagram sent.
    if (!answer || answer->size() != datagrams.size() || (*answer)[0].idx != idx_) continue;
    return answer;
  }
  // Nothing came back in the time allowed: silence, whatever broke the ring.
  return base::Fail(base::Error(
      "ethercat: the frame did not come back around the ring (no slaves, or the ring is open)",
      &base::kTimeout));
}

base::Result<Datagram> Master::One(std::uint16_t minWkc, Datagram d) {
  const std::uint8_t cmd = d.cmd;
  const std::uint16_t ado = d.ado;
  const std::size_t size = d.data.size();
  std::vector<Datagram> request;
  request.push_back(std::move(d));
  auto answer = Exchange(std::move(request));
  if (!answer) return base::Fail(answer.error());
  Datagram& first = answer->front();
  if (minWkc > 0 && first.wkc == 0 && (cmd == kFPRD || cmd == kFPWR)) {
    return base::Fail(Unanswered(cmd, first.adp, ado));
  }
  if (minWkc > 0 && first.wkc < minWkc) {
    return base::Failf("ethercat: no slave answered {} at 0x{:04X} (working counter {})",
                       CmdName(cmd), ado, first.wkc);
  }
  // A ring hands every datagram back at its size; anything else is not our answer to read.
  if (first.data.size() != size) {
    return base::Failf("ethercat: {} at 0x{:04X} came back with {} data bytes instead of {}",
                       CmdName(cmd), ado, first.data.size(), size);
  }
  return std::move(first);
}

base::Error Master::Unanswered(std::uint8_t cmd, std::uint16_t station, std::uint16_t ado) {
  std::scoped_lock lock(mu_);
  auto it = std::ranges::find(slaves_, station, &Slave::stationAddress);
  if (it == slaves_.end()) {
    return base::Error(fmt::format("ethercat: no slave answered {} at 0x{:04X} (working counter 0)",
                                   CmdName(cmd), ado),
                       &kSlaveLost);
  }
  // The slave lost its address or left the ring; either way the positions and addresses of the
  // scan no longer hold, and the next use scans again.
  const int position = it->position;
  slaves_.clear();
  return base::Error(
      fmt::format("ethercat: slave {} no longer answers at station address 0x{:04X} ({} at "
                  "0x{:04X}, working counter 0)",
                  position, station, CmdName(cmd), ado),
      &kSlaveLost);
}

base::Result<std::uint16_t> Master::Count() {
  std::vector<Datagram> request(1);
  request[0].cmd = kBRD;
  request[0].data = Bytes(1);
  auto answer = Exchange(std::move(request));
  if (!answer) return base::Fail(answer.error());
  const std::uint16_t count = answer->front().wkc;
  std::scoped_lock lock(mu_);
  // Slaves came or went: the scan's positions no longer hold.
  if (!slaves_.empty() && slaves_.size() != count) slaves_.clear();
  return count;
}

base::Result<Bytes> Master::ReadPos(int position, std::uint16_t offset, std::size_t length) {
  if (auto e = ReadTooLarge(length)) return base::Fail(*e);
  Datagram d{.cmd = kAPRD,
             .adp = static_cast<std::uint16_t>(-position),
             .ado = offset,
             .data = Bytes(length)};
  auto answer = One(1, std::move(d));
  if (!answer) return base::Fail(answer.error());
  return std::move(answer->data);
}

base::Status Master::WritePos(int position, std::uint16_t offset,
                              std::span<const std::uint8_t> data) {
  Datagram d{.cmd = kAPWR,
             .adp = static_cast<std::uint16_t>(-position),
             .ado = offset,
             .data = Bytes(data.begin(), data.end())};
  auto answer = One(1, std::move(d));
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<Bytes> Master::Read(std::uint16_t station, std::uint16_t offset, std::size_t length) {
  if (auto e = ReadTooLarge(length)) return base::Fail(*e);
  Datagram d{.cmd = kFPRD, .adp = station, .ado = offset, .data = Bytes(length)};
  auto answer = One(1, std::move(d));
  if (!answer) return base::Fail(answer.error());
  return std::move(answer->data);
}

base::Status Master::Write(std::uint16_t station, std::uint16_t offset,
                           std::span<const std::uint8_t> data) {
  Datagram d{.cmd = kFPWR, .adp = station, .ado = offset, .data = Bytes(data.begin(), data.end())};
  auto answer = One(1, std::move(d));
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<std::uint32_t> Master::SiiRead(std::uint16_t station, std::uint16_t word) {
  sources::ExchangeGuard op(op_);
  return SiiReadLocked(station, word);
}

base::Result<std::uint32_t> Master::SiiReadLocked(std::uint16_t station, std::uint16_t word) {
  const Bytes address{static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8), 0, 0};
  if (auto w = Write(station, kRegEepAddress, address); !w) return base::Fail(w.error());
  const Bytes command{0x00, 0x01};
  if (auto w = Write(station, kRegEepControl, command); !w) return base::Fail(w.error());
  const base::Instant deadline = clock_.Steady() + timeout_;
  for (;;) {
    auto status = Read(station, kRegEepControl, 2);
    if (!status) return base::Fail(status.error());
    const std::uint16_t v = LeU16(*status);
    if ((v & 0x8000) == 0) {
      if ((v & 0x2000) != 0) return base::Fail("ethercat: EEPROM read error (acknowledge error)");
      auto data = Read(station, kRegEepData, 4);
      if (!data) return base::Fail(data.error());
      return LeU32(*data);
    }
    if (clock_.Steady() >= deadline) return base::Fail("ethercat: the EEPROM stayed busy");
    clock_.Sleep(base::Context(), 1ms);
  }
}

base::Result<Slave> Master::Describe(int position) {
  Slave s;
  s.position = position;
  s.stationAddress = static_cast<std::uint16_t>(0x1001 + position);
  const std::uint16_t station = s.stationAddress;
  auto fail = [position](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "slave {}", position));
  };
  if (auto w = WritePos(position, kRegStation, LeBytes16(station)); !w) return fail(w.error());
  auto esc = Read(station, 0x0000, 16);
  if (!esc) return fail(esc.error());
  s.escType = (*esc)[0];
  s.escRevision = (*esc)[1];
  s.escBuild = LeU16(*esc, 2);
  s.fmmus = (*esc)[4];
  s.syncManagers = (*esc)[5];
  if (auto alias = Read(station, kRegAlias, 2)) s.alias = LeU16(*alias);
  const std::pair<std::uint16_t, std::uint32_t*> identity[] = {
      {0x0008, &s.vendorId}, {0x000A, &s.productCode}, {0x000C, &s.revision}, {0x000E, &s.serial}};
  for (const auto& [word, field] : identity) {
    auto v = SiiReadLocked(station, word);
    if (!v) return fail(v.error());
    *field = *v;
  }
  if (auto rx = SiiReadLocked(station, 0x0018)) {
    s.mbxRxOff = static_cast<std::uint16_t>(*rx);
    s.mbxRxSize = static_cast<std::uint16_t>(*rx >> 16);
  }
  if (auto tx = SiiReadLocked(station, 0x001A)) {
    s.mbxTxOff = static_cast<std::uint16_t>(*tx);
    s.mbxTxSize = static_cast<std::uint16_t>(*tx >> 16);
  }
  if (auto protocols = SiiReadLocked(station, 0x001C)) {
    s.mailbox = s.mbxRxSize != 0 && s.mbxTxSize != 0;
    s.coe = s.mailbox && (*protocols & 0x04) != 0;
  }
  if (auto status = Read(station, kRegAlStatus, 2)) s.state = StateName(LeU16(*status));
  return s;
}

base::Result<std::vector<Slave>> Master::Scan() {
  sources::ExchangeGuard op(op_);
  return ScanLocked();
}

base::Result<std::vector<Slave>> Master::ScanLocked() {
  auto count = Count();
  if (!count) return base::Fail(count.error());
  std::vector<Slave> slaves;
  for (int p = 0; p < *count; ++p) {
    auto s = Describe(p);
    if (!s) return base::Fail(s.error());
    slaves.push_back(std::move(*s));
  }
  std::scoped_lock lock(mu_);
  slaves_ = slaves;
  return slaves;
}

base::Result<Slave> Master::SlaveAt(int position) {
  sources::ExchangeGuard op(op_);
  return SlaveLocked(position);
}

base::Result<Slave> Master::SlaveLocked(int position) {
  std::vector<Slave> slaves;
  {
    std::scoped_lock lock(mu_);
    slaves = slaves_;
  }
  if (slaves.empty()) {
    auto scanned = ScanLocked();
    if (!scanned) return base::Fail(scanned.error());
    slaves = std::move(*scanned);
  }
  if (position < 0 || static_cast<std::size_t>(position) >= slaves.size()) {
    return base::Fail(base::Error(
        fmt::format("ethercat: no slave at position {} ({} on the ring)", position, slaves.size()),
        &kSlaveLost));
  }
  return slaves[static_cast<std::size_t>(position)];
}

base::Result<StateReading> Master::State(int position) {
  sources::ExchangeGuard op(op_);
  return StateLocked(position);
}

base::Result<StateReading> Master::StateLocked(int position) {
  auto slave = SlaveLocked(position);
  if (!slave) return base::Fail(slave.error());
  auto status = Read(slave->stationAddress, kRegAlStatus, 2);
  if (!status) return base::Fail(status.error());
  StateReading out{.name = StateName(LeU16(*status))};
  if ((LeU16(*status) & 0x10) != 0) {
    if (auto code = Read(slave->stationAddress, kRegAlCode, 2)) out.code = LeU16(*code);
  }
  return out;
}

base::Status Master::RequestState(int position, std::uint16_t state) {
  sources::ExchangeGuard op(op_);
  return RequestStateLocked(position, state);
}

base::Status Master::RequestStateLocked(int position, std::uint16_t state) {
  auto slave = SlaveLocked(position);
  if (!slave) return base::Fail(slave.error());
  const std::uint16_t station = slave->stationAddress;
  if (state == 2 && slave->mailbox) {
    auto sm = [](std::uint16_t off, std::uint16_t size, std::uint8_t control) {
      return Bytes{static_cast<std::uint8_t>(off),
                   static_cast<std::uint8_t>(off >> 8),
                   static_cast<std::uint8_t>(size),
                   static_cast<std::uint8_t>(size >> 8),
                   control,
                   0x00,
                   0x01,
                   0x00};
    };
    if (auto w = Write(station, kRegSm0, sm(slave->mbxRxOff, slave->mbxRxSize, 0x26)); !w) {
      return w;
    }
    if (auto w = Write(station, kRegSm1, sm(slave->mbxTxOff, slave->mbxTxSize, 0x22)); !w) {
      return w;
    }
  }
  if (auto w = Write(station, kRegAlControl, LeBytes16(static_cast<std::uint16_t>(state | 0x10)));
      !w) {
    return w;
  }
  const base::Instant deadline = clock_.Steady() + timeout_;
  for (;;) {
    auto status = Read(station, kRegAlStatus, 2);
    if (!status) return base::Fail(status.error());
    const std::uint16_t v = LeU16(*status);
    if ((v & 0x0F) == (state & 0x0F) && (v & 0x10) == 0) {
      std::scoped_lock lock(mu_);
      if (static_cast<std::size_t>(position) < slaves_.size()) {
        slaves_[static_cast<std::size_t>(position)].state = StateName(state);
      }
      return {};
    }
    if ((v & 0x10) != 0) {
      std::uint16_t code = 0;
      if (auto c = Read(station, kRegAlCode, 2)) code = LeU16(*c);
      return base::Failf("ethercat: slave {} refused {} and stays in {}: {}", position,
                         StateName(state), StateName(v), AlStatusText(code));
    }
    if (clock_.Steady() >= deadline) {
      return base::Failf("ethercat: slave {} did not reach {} (it is in {})", position,
                         StateName(state), StateName(v));
    }
    clock_.Sleep(base::Context(), 2ms);
  }
}

}  // namespace tarveloquin::protocols::ethercat
