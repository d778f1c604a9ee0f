#include "protocols/mbus/commission.hpp"

#include <chrono>
#include <utility>

#include "protocols/mbus/client.hpp"

namespace tarveloquin::protocols::mbus {

Bytes AddressChangeData(std::uint8_t address) { return {kDifInt8, kVifBusAddress, address}; }

base::Status AddressChangeAcknowledged(const Frame& reply) {
  if (reply.kind != FrameKind::kAck) {
    return base::Fail("mbus: the meter did not acknowledge the address change");
  }
  return {};
}

base::Status AddressChangeAcknowledged(ByteView reply) {
  auto f = ParseFrame(reply);
  if (!f) return base::Fail(std::move(f.error()));
  return AddressChangeAcknowledged(*f);
}

std::uint8_t Client::Address() {
  sources::ExchangeGuard lock(op_);
  return address_;
}

base::Status Client::SetPrimaryAddress(const base::Context& ctx, std::uint8_t address) {
  if (address == 0 || address > kMaxPrimary) {
    return base::Failf("mbus: primary address must be 1-{}, got {}", kMaxPrimary, address);
  }
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  if (auto st = Validate(cfg_); !st) return st;
  if (auto st = StreamOrLine::Connect(ctx); !st) return st;
  if (auto st = SelectLocked(ctx); !st) return st;
  auto frame = BuildLongFrame(kSndUd, Target(), kCiDataSend, AddressChangeData(address));
  if (!frame) return base::Fail(std::move(frame.error()));
  auto reply = Exchange(ctx, *frame);
  if (!reply) return base::Fail(std::move(reply.error()));
  if (auto st = AddressChangeAcknowledged(*reply); !st) return st;
  // Later requests reach the meter under its new address (with a secondary address they still
  // go to FDh).
  address_ = address;
  return {};
}

base::Result<std::vector<std::uint8_t>> Client::Scan(const base::Context& ctx, std::uint8_t first,
                                                     std::uint8_t last, const ScanFound& found,
                                                     base::Duration probeTimeout) {
  if (last < first) return base::Failf("mbus: scan range {}-{} is reversed", first, last);
  // The transport of this client, without its own addressing. The probes share this client's
  // lines table, so on a serial line each probe exchange holds the line like any other meter's.
  Config base{.mode = cfg_.mode,
              .serialPort = cfg_.serialPort,
              .baud = cfg_.baud,
              .host = cfg_.host,
              .port = cfg_.port,
              .timeout = probeTimeout,
              .lines = cfg_.lines,
              .clock = cfg_.clock};
  base = WithDefaults(std::move(base));
  std::vector<std::uint8_t> present;
  for (unsigned a = first; a <= last && a <= kMaxPrimary; ++a) {
    if (ctx.Done()) return base::Fail(Stopped(ctx));
    Config c = base;
    c.address = static_cast<std::uint8_t>(a);  // 0 too: a probe is not defaulted to 1
    Client probe(Defaulted{std::move(c)});
    // A port or gateway that does not open is no answer of a meter: the scan ends with it
    // rather than listing a line it never reached as empty.
    if (auto st = probe.StreamOrLine::Connect(ctx); !st) return base::Fail(std::move(st.error()));
    auto tel = probe.ReadData(ctx);
    probe.Close();
    if (!tel) continue;  // no meter there, or none that sends variable data
    present.push_back(static_cast<std::uint8_t>(a));
    if (found) found(static_cast<std::uint8_t>(a), *tel);
  }
  return present;
}

}  // namespace tarveloquin::protocols::mbus
