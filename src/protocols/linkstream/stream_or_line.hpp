// The connection half of a client whose link is either a TCP stream or a serial port shared with
// other devices (a line of the run's table). Connect dials, or takes the line and opens its port;
// Run does one exchange under the client's lock, on the stream or holding the line, so stations
// on one port never interleave. A client derives from it and keeps its own protocol state under
// the same lock (Lock()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/serial.hpp"
#include "project/serial_line.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "sources/driver.hpp"
#include "sources/exchange_lock.hpp"

namespace tarveloquin::protocols::linkstream {

struct Endpoint {
  std::string mode;  // "tcp" or "serial"
  std::string host;
  std::uint16_t port = 0;
  base::Duration dialTimeout{};  // the TCP dial
  std::string serialPort;
  platform::SerialSettings serial;
  // The table whose line a serial client takes; a table of its own when null.
  std::shared_ptr<Lines> lines;
  // How the device is told from the others of its port when its exchanges give no station (an
  // M-Bus meter's secondary address); empty when they are one device.
  std::string device;
};

// The port settings of a line.
platform::SerialSettings SettingsOf(const project::SerialLine& line);

// A client's line settings under its protocol's rule (project::EffectiveLine): what the rule
// fixes, else what the device sets (0 or an empty parity: nothing), else the rule's default.
platform::SerialSettings LineSettings(const project::LineRule& rule, int baud,
                                      std::string_view parity, int dataBits = 0, int stopBits = 0);

// A device's parity setting as the letter its client takes, read by its protocol's rule
// (project::ParityOf).
inline std::string ParityLetter(const project::LineRule& rule, std::string_view parity) {
  return std::string(1, project::ParityOf(rule, parity));
}

// The endpoint of a client config with the usual fields (mode, host, port, timeout as the dial
// time-out, serialPort, baud, parity, lines), its line under `rule`.
template <typename Config>
Endpoint EndpointOf(const Config& c, const project::LineRule& rule) {
  return Endpoint{.mode = c.mode,
                  .host = c.host,
                  .port = c.port,
                  .dialTimeout = c.timeout,
                  .serialPort = c.serialPort,
                  .serial = LineSettings(rule, c.baud, c.parity),
                  .lines = c.lines};
}

class StreamOrLine : public sources::Conn {
 public:
  StreamOrLine(const StreamOrLine&) = delete;
  StreamOrLine& operator=(const StreamOrLine&) = delete;

  // Dials, or takes the line and opens its port (when no other user has), so a port that cannot
  // open fails here. Texts: "<prefix>: connecting: ...", "<prefix>: opening serial port: ...",
  // "<prefix>: unknown mode \"x\" (use tcp, serial)", "<prefix>: waiting for the link: ...".
  base::Status Connect(const base::Context& ctx) override;
  // Closes the stream, or gives the line back (the last user of a port closes it).
  void Close() override;
  bool Connected() override;

  // One exchange: connects first, then runs `exchange` on the stream, or holding the line. When
  // the exchange sets `drop` the stream closes; on serial this client gives the line back, so
  // Connected is false and its poller backs off (the port stays open for the other devices on
  // it, unless the port itself failed). On serial the line tells by itself when the exchange left
  // it out of step (see Line::Do; `station` as there).
  // A device that did not answer twice in a row on a shared line (see Line::Do) is asked again
  // only after kSilentShare times what its silence cost the others: until then an exchange (a
  // repeat too) gives the line back and fails at once with a time-out, sending nothing:
  // "<prefix>: the device did not answer; the
  // line's other devices have their turn first". The table keeps it by the client's prefix and
  // `station` (or Endpoint::device), so a new client of the device (a reconnect) finds it.
  // The exchange's status is returned; a line that cannot be held or opened again gives
  // "<prefix>: opening serial port: ..." (or the stop, when the context ended, or the line's
  // time-out while it waits for a station's late answer).
  base::Status Run(const base::Context& ctx, const Line::Exchange& exchange,
                   std::optional<int> station = std::nullopt);

  const Endpoint& Link() const { return ep_; }

 protected:
  // `prefix` starts the client's texts ("dnp3").
  StreamOrLine(std::string prefix, Endpoint endpoint);
  ~StreamOrLine() override;

  // The lock every exchange runs under; a client guards its own state with it.
  sources::ExchangeLock& Lock() { return mu_; }
  // What a lock wait that the caller's context ended gives: "<prefix>: waiting for the link".
  base::Error Stopped(const base::Context& ctx) const;
  // How a connect words a line that could not be taken or opened; by default "<prefix>: opening
  // serial port: <cause>". A client whose texts name the port its own way overrides it.
  virtual base::Error OpeningFailed(base::Error cause) const;
  // Which link is open: changes with every connect, so a client can tell a session state (a
  // log-on) of an earlier link from one of the current link. Read under Lock().
  std::uint64_t LinkNumber() const { return linkNumber_; }

 private:
  base::Status ConnectLocked(const base::Context& ctx);
  void CloseLocked();

  const std::string prefix_;
  const Endpoint ep_;
  sources::ExchangeLock mu_;
  // TCP: the stream and its reader; serial: the line, whose port the table owns.
  std::unique_ptr<Stream> s_;
  std::unique_ptr<Reader> rd_;
  std::unique_ptr<LineUser> line_;
  std::uint64_t linkNumber_ = 0;
};

}  // namespace tarveloquin::protocols::linkstream
