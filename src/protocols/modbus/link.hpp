// The links under a bus: a Modbus TCP connection, an RTU serial line or an ASCII serial line.
// A link is used only under its bus's lock, so it needs no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/context.hpp"
#include "base/time.hpp"
#include "platform/tcp.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/modbus/config.hpp"
#include "protocols/modbus/error.hpp"
#include "protocols/modbus/frames.hpp"

namespace tarveloquin::protocols::modbus {

// A frame a link sends or accepts, reported as it goes on or comes off the wire.
struct Frame {
  bool tx = false;
  ByteView raw;            // the complete frame
  int transactionId = -1;  // the MBAP transaction id; -1 on serial links
  std::uint8_t unit = 0;
  ByteView pdu;
};
using FrameFn = std::function<void(const Frame&)>;

class Link {
 public:
  virtual ~Link() = default;
  virtual void Close() = 0;
  // Sends `pdu` to `unit` and waits up to `timeout` for its response PDU. A stopped ctx ends the
  // wait with "cancelled" (kind "closed") and leaves the link open. A serial link checks the
  // reply against the request (CheckResponse), and after an exchange that got no good reply it
  // lets the line go quiet before the next request, so that a late reply never answers it.
  virtual Result<Bytes> Exchange(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                                 base::Duration timeout, const FrameFn& onFrame) = 0;
  virtual bool IsOpen() const = 0;
  virtual Status Open(const base::Context& ctx) = 0;
  // Whether the device ended the open link while it sat between exchanges (a TCP peer's end of
  // stream has come): a request sent on it now would meet a closed link. kWhileIdle when the end
  // came a while after its last answer (an idle timer), kWithAnswer when at once after it (a
  // device that ends every link after one answer). kNo for links that cannot tell.
  virtual platform::PeerEnd PeerEnded() const { return platform::PeerEnd::kNo; }

  // A link an event loop can watch (Modbus TCP) sends a request and takes its answer apart, so
  // one task can have requests of many links in flight. Descriptor: what turns readable when an
  // answer arrives; -1 (links that only exchange by waiting) while closed or for good.
  virtual int Descriptor() const { return -1; }
  // Sends `pdu` to `unit` without waiting for the answer. An error closes the link.
  virtual Status Send(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                      base::Duration timeout, const FrameFn& onFrame);
  // The answer to the request Send sent last, from what has arrived, without waiting: none yet
  // (an empty optional), the response PDU, or an error, which closes the link. A late answer to
  // an earlier request is dropped, as Exchange does.
  virtual std::optional<Result<Bytes>> TakeAnswer(const FrameFn& onFrame);
  // The time-out error of the request Send sent last, whose answer is no longer awaited. Like a
  // time-out in Exchange it leaves the link open, unless it cut a frame in two.
  virtual Error Expire();
};

// What the serial links need of an open serial port (a test's fake one).
using SerialLine = linkstream::Port;
using SerialOpener = std::function<Result<std::unique_ptr<SerialLine>>(const LinkConfig&)>;

std::unique_ptr<Link> NewTCPLink(const LinkConfig& cfg);
// A serial link takes its port as a line of the process's table of shared lines
// (linkstream::ProcessLines), so every driver on one port shares it; with `opener`, as a line of
// a table of its own whose port `opener` opens.
std::unique_ptr<Link> NewRTULink(const LinkConfig& cfg);
std::unique_ptr<Link> NewASCIILink(const LinkConfig& cfg);
std::unique_ptr<Link> NewRTULink(const LinkConfig& cfg, SerialOpener opener);
std::unique_ptr<Link> NewASCIILink(const LinkConfig& cfg, SerialOpener opener);
// The link for the configuration's protocol: RTU, ASCII, or TCP for anything else.
std::unique_ptr<Link> NewLink(const LinkConfig& cfg);

// The names of the machine's serial ports.
base::Result<std::vector<std::string>> ListSerialPorts();

}  // namespace tarveloquin::protocols::modbus
