// The "iec104" source on the generic poller: one station client per device, interrogated on
// connect and every minute, tags read from its point cache (the read command for an object the
// station has not reported) and written as single, double or set-point commands.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "project/device.hpp"
#include "protocols/iec104/address.hpp"
#include "protocols/iec104/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::iec104 {

inline constexpr std::string_view kProtocol = "iec104";

// The time-out of a device: its limits.timeoutMs, never less than 5 s.
base::Duration TimeoutOf(std::int64_t timeoutMs);
// A device's settings as a client Config (port 2404 and common address 1 when unset).
base::Result<Config> ConfigOf(const project::Device& d);
// "host:port CA n".
std::string LinkOf(const project::Device& d);

// A write value as a command's on/off, or as a set point's number; a value that means neither is
// refused with adapter::kBadValue.
base::Result<bool> CommandValue(const base::Json& v);
base::Result<double> NumberValue(const base::Json& v);

// One device's connection: the client and the time of its last station interrogation.
class StationConn final : public sources::Conn {
 public:
  StationConn(const Config& cfg, base::Clock& clock) : client_(cfg, clock), clock_(clock) {}

  void Close() override { client_.Close(); }
  // Connects, then interrogates the station.
  base::Status Connect(const base::Context& ctx) override;
  bool Connected() override { return client_.Connected(); }

  // The station interrogation, then the counters (whose failure is ignored).
  base::Status Interrogate(const base::Context& ctx);
  // Interrogates when the last one is older than a minute, or there was none.
  base::Status Refresh(const base::Context& ctx);
  base::Result<sources::Reading> ReadValue(const base::Context& ctx, const Ref& ref);
  base::Status Write(const base::Context& ctx, const Ref& ref,
                     const sources::WriteRequest& request);

  Client& Link() { return client_; }

 private:
  Client client_;
  base::Clock& clock_;
  std::mutex mu_;
  base::Time last_;  // zero: the next read interrogates
};

// The polled kind; its connections time their refresh on `clock`.
sources::PolledSpec<Config, Ref> PolledSpecOn(base::Clock& clock);
sources::DriverKind<Config> Iec104Kind();

}  // namespace tarveloquin::protocols::iec104
