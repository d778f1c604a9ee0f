// The links under a bus: a Modbus TCP connection, an RTU serial line or an ASCII serial line.
// A link is used only under its bus's lock, so it needs no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.hpp"
#include "base/time.hpp"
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
  // wait with "cancelled" (kind "closed") and leaves the link open.
  virtual Result<Bytes> Exchange(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                                 base::Duration timeout, const FrameFn& onFrame) = 0;
  virtual bool IsOpen() const = 0;
  virtual Status Open(const base::Context& ctx) = 0;
};

// What the serial links need of an open serial port.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  virtual void Close() = 0;
  // What has arrived, waiting up to the read time-out; 0 when nothing came.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  virtual base::Status ResetInputBuffer() = 0;
  virtual void SetReadTimeout(std::chrono::milliseconds timeout) = 0;
  virtual base::Status Write(ByteView data) = 0;
};
using SerialOpener = std::function<Result<std::unique_ptr<SerialLine>>(const LinkConfig&)>;

// The package's one serial opener: parity, then the platform's port with the line settings.
Result<std::unique_ptr<SerialLine>> OpenSerial(const LinkConfig& cfg);

std::unique_ptr<Link> NewTCPLink(const LinkConfig& cfg);
std::unique_ptr<Link> NewRTULink(const LinkConfig& cfg, SerialOpener opener = OpenSerial);
std::unique_ptr<Link> NewASCIILink(const LinkConfig& cfg, SerialOpener opener = OpenSerial);
// The link for the configuration's protocol: RTU, ASCII, or TCP for anything else.
std::unique_ptr<Link> NewLink(const LinkConfig& cfg);

// The names of the machine's serial ports.
base::Result<std::vector<std::string>> ListSerialPorts();

}  // namespace tarveloquin::protocols::modbus
