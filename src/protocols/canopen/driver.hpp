// The "canopen" driver's operations on the generic poller: a device is one node on a CAN
// interface, its connection a hold on the interface's shared master, and a tag an object read and
// written by SDO or a byte of a transmit PDO the node last sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "project/device.hpp"
#include "protocols/canopen/address.hpp"
#include "protocols/canopen/master.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::canopen {

// A device's settings: the interface ("can0" when none is named), the node id (checked when the
// device is dialled, so a bad one fails that device only) and the SDO time-out (2 s when unset).
struct DeviceSettings {
  std::string iface;
  std::int64_t node = 0;
  base::Duration timeout{};
};

DeviceSettings SettingsOf(const project::Device& d);
// "<interface> node <id>".
std::string LinkOf(const DeviceSettings& s);

// A device's connection: a hold on the master of its interface while connected. Connected while
// the master's receive task runs, so a failed master is replaced through a new dial; Close gives
// the hold back, and the last one closes the master.
class NodeConn final : public sources::Conn {
 public:
  NodeConn(DeviceSettings settings, base::Clock& clock);
  ~NodeConn() override;

  // Takes the interface's master and proves the node answers SDO (object 0x1000/0).
  base::Status Connect(const base::Context& ctx) override;
  bool Connected() override;
  void Close() override;

  const DeviceSettings& Settings() const { return settings_; }
  int Node() const { return static_cast<int>(settings_.node); }
  // The master held, or null.
  Master* Held() const { return master_.get(); }

 private:
  DeviceSettings settings_;
  base::Clock& clock_;
  std::shared_ptr<Master> master_;
};

// The unconnected connection of a device: refuses a node id outside 1-127.
base::Result<std::unique_ptr<NodeConn>> Dial(const DeviceSettings& s, base::Clock& clock);

base::Result<sources::Reading> ReadValue(const base::Context& ctx, NodeConn& conn, const Ref& ref);
base::Status WriteValue(const base::Context& ctx, NodeConn& conn, const Ref& ref,
                        const sources::WriteRequest& request);

// The polled kind; masters opened by its devices read `clock`.
sources::PolledSpec<DeviceSettings, Ref> PolledSpecOn(base::Clock& clock);
sources::DriverKind<DeviceSettings> CanopenKind();

}  // namespace tarveloquin::protocols::canopen
