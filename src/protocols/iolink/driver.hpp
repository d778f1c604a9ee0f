// The "iolink" driver's operations on the generic poller: a device is one IO-Link device on a port
// of a master, its connection a client of the master's JSON interface, and a tag a field of the
// input or output process data or a parameter.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "diag/log_fn.hpp"
#include "project/device.hpp"
#include "protocols/iolink/address.hpp"
#include "protocols/iolink/client.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::iolink {

// A device's settings: the client's configuration (the password filled in from the credential
// store when a user name is set), the log for the clear-text warning, and the lock every write of
// the device's output image holds from read to send (shared by all connections of the device).
struct DeviceSettings {
  Config client;
  diag::LogFn logf;
  std::shared_ptr<std::mutex> writeLock = std::make_shared<std::mutex>();
};

DeviceSettings SettingsOf(const project::Device& d);
// "http://host:port alias" or "http://host:port master M port P".
std::string LinkOf(const project::Device& d);

// A device's connection: usable from a successful port status read until Close or a transport
// failure of a request (an answer that refuses leaves it usable).
class DeviceConn final : public sources::Conn {
 public:
  explicit DeviceConn(DeviceSettings settings);

  base::Status Connect(const base::Context& ctx) override;
  bool Connected() override;
  void Close() override;

  Client& C() { return client_; }
  std::mutex& WriteLock() { return *settings_.writeLock; }
  // Passes `err` on; a transport failure makes the connection unusable first.
  base::Error Noted(base::Error err);

 private:
  DeviceSettings settings_;
  Client client_;
  std::mutex mu_;
  bool ok_ = false;  // guarded by mu_
};

base::Result<sources::Reading> ReadValue(const base::Context& ctx, DeviceConn& conn,
                                         const Ref& ref);
base::Status WriteValue(const base::Context& ctx, DeviceConn& conn, const Ref& ref,
                        const sources::WriteRequest& request);

sources::PolledSpec<DeviceSettings, Ref> IolinkSpec();
sources::DriverKind<DeviceSettings> IolinkKind();

}  // namespace tarveloquin::protocols::iolink
