// The "modbus-server" destination: the gateway as a read-only Modbus slave. Routed tags are
// placed at fixed addresses (RegisterMap) and served over Modbus TCP, or RTU or ASCII on a serial
// line, from the latest update of each.
//
// One serving task runs from Start to Close, making one serving attempt after another (a TCP
// listener, or the serial port), 5 s apart on the destination's clock after a failure; a TCP
// attempt gives each admitted master a task of its own. Every read request, Configure, Update and
// status change take the one lock `mu_`; log lines are written after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "platform/serial.hpp"
#include "platform/tcp.hpp"
#include "protocols/modbus/frames.hpp"
#include "protocols/modbus/mbap_server.hpp"
#include "protocols/modbussrv/config.hpp"
#include "protocols/modbussrv/regmap.hpp"
#include "protocols/modbussrv/rtu_requests.hpp"

namespace tarveloquin::protocols::modbussrv {

inline constexpr base::Duration kRetryWait = std::chrono::seconds(5);
inline constexpr base::Duration kIdleLimit = std::chrono::seconds(300);
inline constexpr base::Duration kWarningInterval = std::chrono::seconds(60);

base::Result<std::unique_ptr<adapter::Destination>> NewDestination(Config config,
                                                                   const adapter::Deps& deps);

class Destination final : public adapter::TagServer {
 public:
  Destination(Config config, adapter::Deps deps);
  ~Destination() override;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Places the tags and writes the map file into the data directory.
  void Configure(const std::vector<adapter::TagInfo>& tags) override;
  void Update(const adapter::TagUpdate& update) override;
  // Receives no routed messages: does nothing and succeeds.
  base::Status Send(const base::Context& ctx, const adapter::Message& message) override;
  // Starts the serving task and returns at once.
  void Start(const base::Context& ctx) override;
  // Ends serving: closes the listener or the port and every master's connection, and waits for
  // the tasks. Returns at once also with idle masters connected; harmless twice.
  void Close() override;
  adapter::Status Status() override;
  adapter::TestResult Test(const base::Context& ctx) override;

  // The slots in placement order.
  std::vector<Slot> Map();
  // The answer PDU to one request for `unit`, or nothing when the master hears nothing.
  std::optional<Bytes> Handle(std::uint8_t unit, ByteView pdu);
  // The address the current TCP attempt listens on ("127.0.0.1:40123"); empty when none does.
  std::string LocalAddress();
  // The TCP masters connected now.
  int Clients();
  // The refusal reasons whose last warning is remembered.
  std::size_t RefusalKeys();

 private:
  void Serve(const base::Context& ctx);
  base::Status ServeTCP(const base::Context& ctx);
  base::Status ServeSerial(const base::Context& ctx);
  base::Status ServeRTU(const base::Context& ctx, platform::SerialPort& port);
  base::Status ServeASCII(const base::Context& ctx, platform::SerialPort& port);
  void SetStatus(std::string_view state, std::string error);
  // Logs a refused read unless its reason was logged less than a minute ago.
  void Refuse(const std::string& space, int first, int quantity, const std::string& key,
              const std::string& reason);
  void WriteMap(const std::string& document, std::size_t slots, const std::string& counts);

  // Set at construction.
  const Config cfg_;
  const adapter::Deps deps_;
  base::Clock& clock_;
  modbus::MbapServer tcp_;  // the masters of the TCP attempts

  // Guarded by mu_.
  std::mutex mu_;
  RegisterMap map_;
  adapter::Status status_;
  std::string local_;
  std::map<std::string, base::Instant> refusals_;  // reason key to when it was last logged
  base::Instant refusalsPruned_{};                 // when refusals_ last lost its stale keys

  // Owned by Start and Close.
  std::optional<base::CancelSource> cancel_;
  std::optional<base::Task> server_;
};

}  // namespace tarveloquin::protocols::modbussrv
