// The per-protocol facts that the project model and the packages near it need: the defaults a
// protocol's devices get, the credentials a device or destination of a protocol asks for, how the
// io-tag file carries its devices and how validation checks its devices, links and tag addresses.
// Each protocol's folder registers its description from a static initialiser, so no package below
// the protocols names a protocol; a protocol without a description simply has none of these facts.
//
// A name is described once: a second registration is refused (wrap it in base::MustRegister).
// Device protocols and destination types share the one name space, as in the descriptor registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/registry.hpp"
#include "project/project.hpp"
#include "project/serial_line.hpp"
#include "project/signins.hpp"

namespace tarveloquin::project {

// How the io-tag file carries a device of the protocol.
enum class IoTagLink {
  kNetwork,  // "host" and "port"
  kSerial,   // "serialPort", "baudRate", "dataBits", "stopBits", "parity"
};

// What a protocol's device check sees of the design under validation, and where it reports. The
// findings land on the device being checked, in the order they are reported.
class DeviceReport {
 public:
  virtual ~DeviceReport() = default;
  virtual void Error(std::string_view field, std::string message) = 0;
  virtual void Warning(std::string_view field, std::string message) = 0;
  // The first device of the design with identifier `id`, or null.
  virtual const Device* FindDevice(std::string_view id) const = 0;
};

// A setting of the device record that only one protocol's devices take ("rocGroup"), and what a
// stored value must be. Device::own keeps it; the protocol's folder reads it from there.
struct DeviceSetting {
  std::string key;
  OwnSettingKind kind = OwnSettingKind::kInteger;
};

struct ProtocolDescription {
  std::string name;  // a device protocol id or a destination type

  // Fills in the protocol's defaults, after the limits every device shares. May be empty.
  std::function<void(Device&)> applyDefaults;

  // The credentials an enabled device or destination of this protocol needs, in the order the
  // listing shows them. May be empty.
  std::function<std::vector<SignIn>(const Device&)> deviceSignIns;
  std::function<std::vector<SignIn>(const Destination&)> destinationSignIns;

  // io-tag interchange: how the file carries the device's link, and whether an imported device
  // keeps this protocol (otherwise it becomes a Modbus TCP device, the only protocol whose tags
  // the file's register addresses fit whatever the file says spoke them).
  IoTagLink ioTagLink = IoTagLink::kNetwork;
  bool ioTagKeepsProtocol = false;

  // The check design validation runs on a tag address of this protocol; an error text says what is
  // wrong. May be empty.
  std::function<base::Status(const Tag&)> checkAddress;

  // The connection rules design validation runs on each device of this protocol (host, port,
  // unit and the like). May be empty.
  std::function<void(const Device&, DeviceReport&)> checkDevice;
  // Devices on one serial port must agree on its line setting and framing: validation compares
  // each device of this protocol with the earlier ones on its port, after checkDevice, and warns
  // about a request interval below 5 ms.
  bool sharesSerialLine = false;
  // A device of this protocol whose "serialPort" is set opens that port, as a line it shares with
  // the devices of any protocol on it: validation refuses two such devices on one port whose line
  // settings differ where both set them.
  bool opensSerialPort = false;
  // How a device of this protocol opens its serial port (see serial_line.hpp): validation compares
  // the effective settings of devices on one port. Without a rule, only what devices set is
  // compared.
  std::optional<LineRule> line;
  // The link a device of this protocol talks over, when other devices may share it ("tcp:host:502",
  // "serial:/dev/ttyS0:modbus-rtu"): two devices on one link with one unit ID draw a warning. Empty
  // when the protocol's devices never share a link.
  std::function<std::string(const Device&)> linkKey;

  // The settings of the device record that only this protocol takes. A document's device keeps
  // them (in Device::own) whichever protocol it names, as it keeps the shared ones.
  std::vector<DeviceSetting> deviceSettings;

  // Tags on discrete inputs and input registers cannot be written on this protocol.
  bool readOnlyInputRegisters = false;

  // Whether a device of this protocol learns its tags while it runs (it publishes what arrives
  // without a configured tag), so that a route selecting it selects values though no tag of the
  // design names it. May be empty: the protocol's devices only publish their configured tags.
  std::function<bool(const Device&)> learnsTags;

  // Described ahead of its driver: designs may name the protocol and validation knows its rules,
  // but no driver of this program serves it yet. The driver's folder takes the description over.
  bool awaitingDriver = false;
};

// Link keys as the descriptions build them. An endpoint is the prefix, the host case-folded and the
// port, where port 0 stands for `defaultPort` when that is not 0 ("tcp:plc-1:502"); a serial link
// is the port and the protocol ("serial:/dev/ttyS0:modbus-rtu").
std::string EndpointLink(std::string_view prefix, const Device& device,
                         std::int64_t defaultPort = 0);
std::string SerialLink(const Device& device);

base::Status RegisterProtocol(ProtocolDescription description);
// The description of `name`, or null when none is registered.
std::shared_ptr<const ProtocolDescription> FindProtocol(std::string_view name);
// Every described name, in ascending byte order.
std::vector<std::string> DescribedProtocols();
// What the device setting `key` holds, from the first description (by name) that declares it;
// nothing when none does.
std::optional<OwnSettingKind> FindDeviceSetting(std::string_view key);

// The protocol libraries linked into this program, by name ("modbus"), in ascending byte order.
// Each library notes itself from a static initialiser the build adds to it, so a library lost to
// the linker is missing here.
base::Status NoteLinkedLibrary(std::string name);
std::vector<std::string> LinkedLibraries();

// For tests: puts `description` in place until the guard ends.
[[nodiscard]] base::Registry<std::shared_ptr<const ProtocolDescription>>::Replacement
ReplaceProtocolForTest(ProtocolDescription description);

}  // namespace tarveloquin::project
