// What the engine uses of the Modbus bus manager: shared buses for commissioning reads, the frame
// trace of every bus and the project's TCP/UDP-to-serial converters. The Modbus package implements
// these over its own manager; the engine sits below it and sees only this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"
#include "project/converter.hpp"
#include "sources/services.hpp"

namespace tarveloquin::engine::modbus {

// One traced frame, or one failed attempt.
struct TrafficEvent {
  base::Time time;         // when traced
  std::string link;        // the bus's label: "host:502", or the serial port with its settings
  bool tx = false;         // a request being sent
  int transactionId = -1;  // as framed; -1 for a failed attempt
  int unit = 0;
  int function = 0;               // first PDU byte (of the request for a failed attempt)
  int address = -1;               // of a read request (function codes 1 to 4); -1 otherwise
  int quantity = 0;               // of a read request; 0 otherwise
  std::vector<std::uint8_t> raw;  // the frame; empty for a failed attempt
  base::Duration rtt{};           // request to response, or to the failure; 0 for a request
  std::string status;             // "sent", "ok", "exception", "timeout" or "error"
  int exception = 0;              // the code of an exception response
  std::string note;               // the error's text of a failed attempt
};

// Called on the task that performs the exchange; it must not call back into the bus.
using TrafficFn = std::function<void(const TrafficEvent&)>;

// The link of a bus, as a device gives it.
struct LinkConfig {
  std::string protocol;  // "modbus-tcp", "modbus-rtu", "modbus-ascii" ...
  std::string host;
  int port = 0;
  std::string serialPort;
  int baud = 0;
  int dataBits = 0;
  int stopBits = 0;
  std::string parity;
  base::Duration connectTimeout{};

  bool operator==(const LinkConfig&) const = default;
};

struct RequestOptions {
  base::Duration timeout{};      // one attempt's answer; 1 s when 0 or less
  int retries = 0;               // further attempts after a CRC error or a time-out
  base::Duration minInterval{};  // least time between two requests to one unit

  bool operator==(const RequestOptions&) const = default;
};

// A failed request: its kind word ("invalid", "port", "closed", "timeout", "crc", "exception",
// "refused", "unreachable", "unknown"; empty when the error carries none), the exception code of
// an exception response and the sentence.
struct Error {
  std::string kind;
  int exception = 0;
  std::string text;
};

struct ReadReply {
  std::vector<std::uint16_t> values;  // one word per register, or 0/1 per coil or input
  base::Duration rtt{};               // request to response
  std::optional<Error> error;
};

// Register spaces, numbered as their read function codes.
inline constexpr int kCoils = 1;
inline constexpr int kDiscreteInputs = 2;
inline constexpr int kHoldingRegisters = 3;
inline constexpr int kInputRegisters = 4;

// One shared link. Read may be called from any task; the bus carries one request at a time.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual ReadReply Read(const base::Context& ctx, int unit, int space, int address, int count,
                         const RequestOptions& options) = 0;
};

// A Modbus TCP/UDP-to-serial converter of a project, on a bus of the manager.
class Converter {
 public:
  virtual ~Converter() = default;
  // Listens and serves until the context ends or Stop; an error when it cannot listen.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Ends the converter and releases its bus; safe after a failed Start and twice.
  virtual void Stop() = 0;
};

// The process's one bus manager, kept by the engine across runs; every operation may be called
// from any task. The Modbus source, the converters and the test reads take their buses from it.
class Manager {
 public:
  virtual ~Manager() = default;
  // The shared bus of the link's key, with one more reference.
  virtual base::Result<std::shared_ptr<Bus>> Acquire(const LinkConfig& link) = 0;
  // Drops one reference; the last one closes the link. A null bus does nothing.
  virtual void Release(const std::shared_ptr<Bus>& bus) = 0;
  // Installs `fn` as the traffic callback of every bus; an empty function removes it.
  virtual void SetTraffic(TrafficFn fn) = 0;
  // Files the object the Modbus source takes its buses from in the sources' services, under the
  // type the source asks for.
  virtual void Provide(sources::Services& services) = 0;
  // A converter of `converter` on the bus of its serial side; the validation error or "serial
  // link %s: %w" when it cannot be made.
  virtual base::Result<std::unique_ptr<Converter>> NewConverter(const project::Converter& converter,
                                                                diag::LogFn logf) = 0;
};

}  // namespace tarveloquin::engine::modbus
