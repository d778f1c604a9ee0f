// A protocol converter: Modbus TCP or UDP masters reach the slaves of an RTU or ASCII serial line
// through the shared bus of that line. Each request's PDU is forwarded unchanged to the mapped
// slave and the slave's reply (or a gateway exception) goes back to the master.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "platform/udp.hpp"
#include "project/converter.hpp"
#include "protocols/modbus/bus.hpp"
#include "protocols/modbus/mbap_server.hpp"

namespace tarveloquin::protocols::modbus {

// The exception code a master receives when forwarding failed.
std::uint8_t GatewayException(const Error& err);

// Whether `pdu` may reach the line while forwarding writes is off: reads, the status and event
// counters, report server id, FIFO queue, device identification and the diagnostics line check
// (08, sub-function 0000) only.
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
  Converter(Manager& manager, diag::LogFn logf, project::Converter cfg, ConverterOptions options,
            std::shared_ptr<Bus> bus);
  void ServePackets(const base::Context& ctx);

  // Set at construction.
  const project::Converter cfg_;
  Manager& manager_;
  const diag::LogFn logf_;
  const ConverterOptions options_;
  base::Clock& clock_;
  MbapServer tcp_;  // the TCP masters

  std::shared_ptr<Bus> bus_;  // released by Stop

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::optional<platform::TcpListener> listener_;
  std::optional<platform::UdpSocket> packet_;
  std::string local_;

  std::optional<base::CancelSource> cancel_;
  std::optional<base::Task> server_;  // the accept task or the datagram task
};

}  // namespace tarveloquin::protocols::modbus
