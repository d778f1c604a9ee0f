// A protocol converter: Modbus TCP or UDP masters reach the slaves of an RTU or ASCII serial line
// through the shared bus of that line. Each request's PDU is forwarded unchanged to the mapped
// slave and the slave's reply (or a gateway exception) goes back to the master.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "platform/udp.hpp"
#include "project/converter.hpp"
#include "protocols/modbus/bus.hpp"

namespace tarveloquin::protocols::modbus {

// One request as a master framed it: transaction id, unit id and PDU (at least one byte).
struct MbapRequest {
  std::uint16_t transaction = 0;
  std::uint8_t unit = 0;
  Bytes pdu;
};

// Reads exactly buf.size() bytes, or fails.
using ReadFullFn = std::function<base::Status(std::span<std::uint8_t> buf)>;

// Reads one request from a stream: the 7-byte header, then length - 1 bytes of PDU.
base::Result<MbapRequest> ReadMBAP(const ReadFullFn& read);
// Parses one datagram; bytes beyond the frame's length are ignored.
base::Result<MbapRequest> ParseMBAP(ByteView datagram);

// The exception code a master receives when forwarding failed.
std::uint8_t GatewayException(const Error& err);

// Whether `pdu` may reach the line while forwarding writes is off: reads, the status and event
// counters, report server id, FIFO queue and device identification only.
bool ForwardedWhenReadOnly(ByteView pdu);

struct ConverterOptions {
  base::Clock* clock = nullptr;  // the system clock when absent
  // Listens here instead of the settings' address (tests use "127.0.0.1:0").
  std::string listenAddress;
};

class Converter {
 public:
  // Validates the settings and takes the serial bus from the manager.
  static base::Result<std::unique_ptr<Converter>> New(Manager& manager, diag::LogFn logf,
                                                      const project::Converter& cfg,
                                                      ConverterOptions options = {});
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Listens and starts serving under a context derived from `ctx`.
  base::Status Start(const base::Context& ctx);
  // Ends the run, closes the listener and every master's connection, waits for the tasks and
  // releases the bus. Returns at once even with idle masters connected; may be called twice and
  // after a failed Start.
  void Stop();

  // The address listened on while running ("127.0.0.1:40123").
  std::string LocalAddress() const;
  // The masters connected now.
  int Clients();

  // The answer PDU to one request, or nothing when no answer goes back (a broadcast).
  std::optional<Bytes> Handle(const base::Context& ctx, std::uint8_t unit, ByteView pdu);

 private:
  struct Connection;

  Converter(Manager& manager, diag::LogFn logf, project::Converter cfg, ConverterOptions options,
            std::shared_ptr<Bus> bus);
  base::Status ListenTCP(const std::string& address);
  void AcceptLoop(const base::Context& ctx);
  // Serves one master; its first request may take the idle limit from `accepted`.
  void ServeConn(const base::Context& ctx, int fd, base::Instant accepted);
  void ServePackets(const base::Context& ctx);
  // Waits until `fd` is ready for `events`, the stop is signalled, or `limit` passes on the
  // clock from `since`.
  base::Status WaitFd(const base::Context& ctx, int fd, short events, base::Instant since,
                      base::Duration limit, std::string_view op);

  // Set at construction.
  const project::Converter cfg_;
  Manager& manager_;
  const diag::LogFn logf_;
  const ConverterOptions options_;
  base::Clock& clock_;

  std::shared_ptr<Bus> bus_;  // released by Stop

  // Guarded by mu_.
  mutable std::mutex mu_;
  int listenFd_ = -1;
  std::optional<platform::UdpSocket> packet_;
  int clients_ = 0;
  std::list<std::unique_ptr<Connection>> conns_;
  std::string local_;

  int stopFd_ = -1;  // eventfd written by Stop; every wait watches it
  std::optional<base::CancelSource> cancel_;
  std::optional<base::Task> server_;  // the accept task or the datagram task
};

}  // namespace tarveloquin::protocols::modbus
