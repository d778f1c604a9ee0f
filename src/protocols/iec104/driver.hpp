// The "iec104" source on the generic poller: one station client per device, interrogated on
// connect and every minute, tags read from its point cache (the read command for an object the
// station has not reported) and written as single, double or set-point commands.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "diag/log_fn.hpp"
#include "project/device.hpp"
#include "project/project.hpp"
#include "protocols/iec104/address.hpp"
#include "protocols/iec104/client.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::iec104 {

inline constexpr std::string_view kProtocol = "iec104";

// The time-out of a device: its limits.timeoutMs, never less than 5 s.
base::Duration TimeoutOf(std::int64_t timeoutMs);
// A device's settings as a client Config (port 2404 and common address 1 when unset).
base::Result<Config> ConfigOf(const project::Device& d);
// The object addresses of the enabled tags of device `deviceId` that read values (not
// calculated), ascending: what its point cache keeps.
std::vector<std::uint32_t> CachedAddresses(const project::Project& project,
                                           std::string_view deviceId);
// "host:port CA n".
std::string LinkOf(const project::Device& d);

// A write value as a command's on/off, or as a set point's number; a value that means neither is
// refused with adapter::kBadValue.
base::Result<bool> CommandValue(const base::Json& v);
base::Result<double> NumberValue(const base::Json& v);

// One device's connection: the client and the time of its last station interrogation. The
// poller makes one per connection attempt and serialises every call on it.
//
// A link the station ends between two reads (an unanswered link test, a sequence number out of
// turn) shows only as Connected turning false, after which the poller redials: Connected logs the
// reason of the close once, as a warning "iec104 <name>: link lost: <reason>" through `logf`. A
// read on the lost link fails with that reason instead (the poller logs its error), and the loss
// is not logged again.
class StationConn final : public sources::Conn {
 public:
  // `name` is the device's, for the log.
  StationConn(const Config& cfg, base::Clock& clock, diag::LogFn logf = {}, std::string name = {})
      : client_(cfg, clock), clock_(clock), logf_(std::move(logf)), name_(std::move(name)) {}

  void Close() override;
  // Connects, then interrogates the station.
  base::Status Connect(const base::Context& ctx) override;
  bool Connected() override;

  // The station interrogation, then the counters (whose failure is ignored unless it lost the
  // link). The reported points reach the cache only.
  base::Status Interrogate(const base::Context& ctx);
  // Interrogates when the last one is older than a minute, or there was none.
  base::Status Refresh(const base::Context& ctx);
  // The cached point of the tag's address, else the read command's; on a lost link, its reason.
  base::Result<sources::Reading> ReadValue(const base::Context& ctx, const Ref& ref);
  base::Status Write(const base::Context& ctx, const Ref& ref,
                     const sources::WriteRequest& request);
  // A test's read: the read command, answered by the station now; the cache is not consulted.
  base::Result<sources::Reading> TestReadValue(const base::Context& ctx, const Ref& ref);
  // A test's request without a tag: a link test the station answers.
  base::Result<std::string> Probe(const base::Context& ctx);

  Client& Link() { return client_; }

 private:
  base::Result<sources::Reading> ReadPoint(const base::Context& ctx, const Ref& ref);
  base::Result<sources::Reading> Decoded(const Point& point, const Ref& ref) const;
  // The reason the link closed, when it has.
  std::optional<base::Error> Lost() const;

  // Set at construction.
  Client client_;
  base::Clock& clock_;
  const diag::LogFn logf_;
  const std::string name_;

  // The poller's calls only (it serialises them).
  bool lossReported_ = false;  // the link's loss was logged, or a read failed with its reason

  std::mutex mu_;
  base::Time last_;  // guarded by mu_; zero: the next read interrogates
};

// The polled kind; its connections time their refresh on `clock` and log through `logf`.
sources::PolledSpec<Config, Ref> PolledSpecOn(base::Clock& clock, diag::LogFn logf = {});
sources::DriverKind<Config> Iec104Kind();

}  // namespace tarveloquin::protocols::iec104
