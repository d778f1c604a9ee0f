// The per-protocol facts that the project model and the packages near it need: the defaults a
// protocol's devices get, the credentials a device or destination of a protocol asks for, how the
// io-tag file carries its devices and how validation checks its tag addresses. Each protocol's
// folder registers its description from a static initialiser, so no package below the protocols
// names a protocol; a protocol without a description simply has none of these facts.
//
// A name is described once: a second registration is refused (wrap it in base::MustRegister).
// Device protocols and destination types share the one name space, as in the descriptor registry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/registry.hpp"
#include "project/project.hpp"
#include "project/signins.hpp"

namespace tarveloquin::project {

// How the io-tag file carries a device of the protocol.
enum class IoTagLink {
  kNetwork,  // "host" and "port"
  kSerial,   // "serialPort", "baudRate", "dataBits", "stopBits", "parity"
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
};

base::Status RegisterProtocol(ProtocolDescription description);
// The description of `name`, or null when none is registered.
std::shared_ptr<const ProtocolDescription> FindProtocol(std::string_view name);
// Every described name, in ascending byte order.
std::vector<std::string> DescribedProtocols();

// For tests: puts `description` in place until the guard ends.
[[nodiscard]] base::Registry<std::shared_ptr<const ProtocolDescription>>::Replacement
ReplaceProtocolForTest(ProtocolDescription description);

}  // namespace tarveloquin::project
